// The account summary of the logged-in service user, with the counts of the mailbox, contacts
// and notification modules.
#pragma once
#include <nlohmann/json_fwd.hpp>

#include "service/api_records.h"

namespace kez::api {

// The summary the login answers: "total_notification" counts the read notifications.
nlohmann::ordered_json LoginAccountSummary(const service::model::KezUser& user);

}  // namespace kez::api
