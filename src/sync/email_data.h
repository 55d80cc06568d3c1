// The message-data record of a message whose header has been fetched: what the header alone
// says about it (sender, recipients, time sent, subject, thread identifiers).
#pragma once
#include <cstdint>
#include <string>

#include "mime/incoming.h"
#include "store/kez_email_data.h"
#include "store/kez_user.h"

namespace kez::sync {

// A new record (not stored) for the account's copy of the message with that Message-ID
// (already cleaned of angle brackets); file names, flags and counts stay at zero.
store::KezEmailData NewKezEmailDataWithEmailHeader(const store::KezUser& user, int64_t account_id,
                                                   const mime::IncomingMessage& message,
                                                   const std::string& message_id);

}  // namespace kez::sync
