// The account's diagnostic IMAP search: a connection of its own, the inbox opened read-only and
// the messages since a fixed date searched and logged; nothing changes anywhere.
#pragma once
#include <cstdint>
#include <vector>

#include "store/email_account.h"
#include "util/result.h"

namespace kez::sync {

// "Invalid Email Settings" when the account's settings are missing or not authenticated; the
// dial or login error when the connection fails. A failed SELECT is returned; a failed search
// is only logged. The UIDs found (empty after a failed search) are returned for the caller's
// checks.
Result<std::vector<uint32_t>> Search(const store::EmailAccount& account);

}  // namespace kez::sync
