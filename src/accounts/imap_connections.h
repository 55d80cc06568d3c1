// The IMAP connection pools of the mail accounts: one pool per account in a process-wide map,
// how an account's connection is opened and logged in (password or XOAUTH2 with one token
// refresh), the checks before reuse, and the count of failed logins with its push.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "imap/client.h"
#include "imap/pool.h"
#include "store/email_account.h"
#include "store/email_settings.h"
#include "util/result.h"

namespace kez::push {
class Hub;
}

namespace kez::accounts {

using ImapPool = imap::Pool<imap::Client>;

inline constexpr const char* kInvalidEmailSettings = "Invalid Email Settings";

struct ImapConnectionOptions {
  push::Hub* hub = nullptr;  // where "EMAIL_AUTHENTICATION_FAILED" goes; none: not pushed
  // How long a borrower waits for a free connection of a full pool.
  std::chrono::milliseconds borrow_wait{120000};
};
void SetImapConnectionOptions(ImapConnectionOptions options);

// Told when the account's server, which a dial could not reach, took a dial and a login again;
// called on the dialling thread, under no lock of this module. Empty: nobody is told.
using ReachableAgainHook = std::function<void(int64_t account_id)>;
void SetImapReachableAgain(ReachableAgainHook hook);

// The account's pool, created on first use. "Invalid Email Settings" when its settings are not
// authenticated (also when a pool exists); an error when the account or its settings are missing.
Result<std::shared_ptr<ImapPool>> GetImapConnection(int64_t account_id);
// Forgets the account's pool: its idle connections close once nothing borrows them.
void DeleteImapConnectionPool(int64_t account_id);
// Forgets every pool; connections handed out go back to their old pools when closed.
void DeleteAllImapConnectionPools();
// The logout: every pool is closed (a connection still borrowed is dropped when it comes back)
// and no pool is made again until the next login opens them, so work still finishing a step
// after the logout cannot dial the server again.
void CloseImapConnectionsForLogout();
void OpenImapConnectionsForLogin();

// The borrowing sequence of every IMAP operation: the pool, a connection from it and the
// pool's counts logged after `prefix`. The connection goes back when closed or destroyed.
Result<ImapPool::PooledConnection> BorrowImapConnection(int64_t account_id, std::string_view prefix);

// The pool's three functions for an account, as GetImapConnection installs them.
Result<std::shared_ptr<imap::Client>> DialImapAccount(const store::EmailAccount& account, const std::string& prefix);
Status TestImapConnectionOnBorrow(int64_t account_id, const std::string& prefix, imap::Client& client,
                                  std::chrono::system_clock::time_point given_back);
Status TestImapConnectionState(const store::EmailSettings& settings, const std::string& prefix, imap::Client& client);

}  // namespace kez::accounts
