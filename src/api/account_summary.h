// The account views of the logged-in service user: the summary the login and GET /api/account
// answer (with the counts of the mailbox, contacts and notification modules) and the
// application settings view.
#pragma once
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "contacts/listings.h"
#include "service/api_records.h"
#include "store/account_settings.h"
#include "store/kez_user.h"

namespace kez::api {

// The summary the login answers: "total_notification" counts the read notifications.
nlohmann::ordered_json LoginAccountSummary(const service::model::KezUser& user);

// The summary of GET /api/account for the service's record of the user. `current_user` is the
// service id of the current login, whose unread notifications are counted; `contact_filter` (the
// request's list values) narrows the trust counters, which are left out while the user has no
// local record.
nlohmann::ordered_json AccountSummary(const service::model::KezUser& user, int64_t current_user,
                                      const contacts::FilterMap& contact_filter);

// The settings view: the stored values with the defaults of empty ones filled in (the row is not
// changed), the global signature's pictures and the state of the user's set-up.
nlohmann::ordered_json AccountSettingsView(const store::AccountSettings& s, const store::KezUser& user,
                                           const std::string& default_global_font);

}  // namespace kez::api
