// The unread count of one mail account: distinct (sent time, sender) pairs among the unread,
// not deleted copies addressed to the account's own address, in any folder.
#pragma once
#include <cstdint>

#include "util/result.h"

namespace kez::store {

// 0 when the account has no such message, is disabled, or is not the user's.
Result<int64_t> GetUnreadEmailTotal(int64_t email_account_id, int64_t kez_user_id);

}  // namespace kez::store
