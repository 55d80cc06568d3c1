// Account IMAP pools: the process-wide map, dialling and logging in, reuse checks, and the
// failed-login count with its push.
#include "accounts/imap_connections.h"

#include <optional>

#include "accounts/autoconfig.h"

#include <map>
#include <set>
#include <mutex>
#include <vector>
#include <nlohmann/json.hpp>

#include "accounts/imap_dial.h"
#include "accounts/oauth.h"
#include "crypto/pgp_key.h"
#include "push/catalogue.h"
#include "store/email_folder.h"
#include "util/log.h"

namespace kez::accounts {

namespace {

std::mutex g_options_mu;
ImapConnectionOptions g_options;

ImapConnectionOptions Options() {
  std::lock_guard lk(g_options_mu);
  return g_options;
}

std::mutex imapConnectionPoolMutex;
std::map<int64_t, std::shared_ptr<ImapPool>> imapConnectionPool;
bool g_logged_out = false;  // under imapConnectionPoolMutex

// One lock per account around a token refresh, so two dials never refresh the same pair and a
// rotated refresh token is never lost to a refresh that started with the old one.
std::mutex g_refresh_locks_mu;
std::map<int64_t, std::shared_ptr<std::mutex>> g_refresh_locks;

std::shared_ptr<std::mutex> RefreshLock(int64_t account_id) {
  std::lock_guard lk(g_refresh_locks_mu);
  auto& m = g_refresh_locks[account_id];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

// Accounts whose server the latest dial could not reach, and who is told when it answers again.
std::mutex g_unreached_mu;
std::set<int64_t> g_unreached;
ReachableAgainHook g_reachable_again;

std::string PoolPrefix(const store::EmailAccount& account) { return "GetImapConnection " + account.EmailAccountEmail; }

// Counts a failed login and, from the third in a row, tells the web application.
void CountFailedLogin(const ImapConnectionOptions& o, const store::EmailAccount& account, const std::string& prefix,
                      bool use_oauth) {
  auto count = store::CountFailedLogin(account.Id);
  if (!count) {
    log::Error(prefix, "failed login not counted:", count.error().message);
    return;
  }
  if (*count <= 2 || !o.hub) return;
  push::PublishEvent(*o.hub, push::kEmailAuthenticationFailed,
                     push::Dictionary({{"success", false},
                                       {"email_account_id", account.Id},
                                       {"email_address", account.EmailAccountEmail},
                                       {"use_oauth", use_oauth}}));
}

void LoginSucceeded(const store::EmailAccount& account, const std::string& prefix) {
  if (auto st = store::ResetFailedLogins(account.Id); !st) log::Error(prefix, "failed logins not reset:", st.error().message);
}

Status LoginWithOauth(const ImapConnectionOptions& o, const store::EmailAccount& account, const store::EmailSettings& s,
                      const std::string& prefix, imap::Client& client) {
  auto tokens = store::GetEmailSettingsOAuthTokens(s);
  if (!tokens) return Fail(tokens.error());
  Status first = client.AuthenticateXoauth2(s.IncomingUsername, tokens->AccessToken);
  if (first) return Ok();
  log::Error(prefix, "Oauth failed: for ", s.IncomingUsername, "access token[protected] ", first.error().message);

  std::string next_access;
  std::optional<OauthTokenPair> refreshed;
  {
    auto lock = RefreshLock(account.Id);
    std::lock_guard refreshing(*lock);
    // Another dial may have refreshed while this one waited: its stored pair is the one to use.
    auto now = store::GetEmailSettingsById(s.Id);
    auto stored = now ? store::GetEmailSettingsOAuthTokens(*now) : Result<store::EmailSettingsOAuthTokens>(Fail(now.error()));
    if (stored && !stored->AccessToken.empty() && stored->AccessToken != tokens->AccessToken) {
      next_access = stored->AccessToken;
    } else {
      const std::string provider = store::GetOauthProvider(s);
      const std::string refresh_token = stored ? stored->RefreshToken : tokens->RefreshToken;
      auto fresh = GetClientAccessTokenByRefreshToken(provider, refresh_token);
      if (!fresh) {
        log::Error(prefix, "errRefreshToken", fresh.error().message);
        CountFailedLogin(o, account, prefix, true);
        return first;
      }
      // Saved before it is tried: a refresh token the provider rotated is kept even when the
      // second login fails or the process ends now.
      Status saved = store::UpdateEmailSettingsOAuthTokens(s.Id, fresh->AccessToken, fresh->RefreshToken, fresh->Expiry);
      if (!saved) log::Error(prefix, "refreshed tokens not saved:", saved.error().message);
      next_access = fresh->AccessToken;
      refreshed = OauthTokenPair{fresh->AccessToken, fresh->RefreshToken, fresh->Expiry};
    }
  }
  // A refreshed grant configures the account's servers from the provider's catalogue entry, as
  // the send roads do; its lookup asks the service, so it runs after the refresh lock.
  if (refreshed) {
    auto configured = AutoConfigureOauthEmailSettings(store::GetOauthProvider(s), *refreshed, s.IncomingUsername, account);
    if (!configured) log::Error(prefix, "AutoConfigureOauthEmailSettings", configured.error().message);
  }
  Status second = client.AuthenticateXoauth2(s.IncomingUsername, next_access);
  if (!second) {
    log::Error(prefix, "Oauth failed with refresh token: for ", s.IncomingUsername, second.error().message);
    CountFailedLogin(o, account, prefix, true);
    return second;
  }
  return Ok();
}

Status LoginWithPassword(const ImapConnectionOptions& o, const store::EmailAccount& account, const store::EmailSettings& s,
                         const std::string& prefix, imap::Client& client) {
  auto password = crypto::DecryptEmailPassword(account.EmailAccountKezUserId, s.IncomingPassword);
  if (!password) {
    log::Error(prefix, "Netpgp decrypt email failed:", password.error().message);
    return Fail(password.error());
  }
  Status st = client.Login(s.IncomingUsername, *password);
  if (!st) {
    log::Error(prefix, "Imap login err by username,password", st.error().message);
    CountFailedLogin(o, account, prefix, false);
  }
  return st;
}

}  // namespace

void SetImapReachableAgain(ReachableAgainHook hook) {
  std::lock_guard lk(g_unreached_mu);
  g_reachable_again = std::move(hook);
}

void SetImapConnectionOptions(ImapConnectionOptions options) {
  std::lock_guard lk(g_options_mu);
  g_options = std::move(options);
}

Result<std::shared_ptr<imap::Client>> DialImapAccount(const store::EmailAccount& account, const std::string& prefix) {
  const ImapConnectionOptions o = Options();
  // Every dial reads the settings afresh: servers and tokens may have changed since the pool began.
  auto s = store::GetEmailSettingsByEmailAccountId(account.Id);
  if (!s) return Fail(s.error());
  auto dialled = DialImap(s->IncomingServerHost, s->IncomingServerPort, s->IncomingSecurityType, SecurityOrigin::User,
                          store::ForceTLS12(*s));
  if (!dialled) {
    log::Info(prefix, "imapClientDialErr", dialled.error().message);
    std::lock_guard lk(g_unreached_mu);
    g_unreached.insert(account.Id);
    return Fail(dialled.error());
  }
  std::shared_ptr<imap::Client> client(std::move(*dialled));
  log::Info(prefix, "imap client Connected, now authenticating");
  Status st = s->UseOauth == 1 ? LoginWithOauth(o, account, *s, prefix, *client) : LoginWithPassword(o, account, *s, prefix, *client);
  if (!st) {
    (void)client->Logout();
    return Fail(st.error());
  }
  LoginSucceeded(account, prefix);
  ReachableAgainHook told;
  {
    std::lock_guard lk(g_unreached_mu);
    if (g_unreached.erase(account.Id) > 0) told = g_reachable_again;
  }
  if (told) {
    log::Info(prefix, "the server answers again");
    told(account.Id);
  }
  return client;
}

Status TestImapConnectionOnBorrow(int64_t account_id, const std::string& prefix, imap::Client& client,
                                  std::chrono::system_clock::time_point given_back) {
  if (std::chrono::system_clock::now() - given_back >= std::chrono::seconds(60)) log::Info(prefix, "Idle connection Expired");
  if (!client.LoggedIn()) {
    log::Info(prefix, "Idle connection Not logged in");
    return Fail(ErrorKind::Auth, "Idle connection Not logged in.");
  }
  auto folders = store::GetImapIdleFolders(account_id);
  if (folders && !folders->empty()) {
    auto sel = client.Select(folders->front().FullName, true);
    if (!sel) {
      log::Info(prefix, "TestOnBorrow imap status check error", sel.error().message);
      return Fail(sel.error());
    }
  }
  return Ok();
}

Status TestImapConnectionState(const store::EmailSettings& settings, const std::string& prefix, imap::Client& client) {
  if (store::IsYahoo(settings)) return Fail(ErrorKind::Generic, "Skip reusing imap connection for " + settings.IncomingServerHost);
  if (!client.LoggedIn()) {
    log::Info(prefix, "Not logged in");
    return Fail(ErrorKind::Generic, "Not logged in");
  }
  log::Info(prefix, "Connection OK");
  return Ok();
}

Result<std::shared_ptr<ImapPool>> GetImapConnection(int64_t account_id) {
  auto account = store::GetEmailAccountById(account_id);
  auto settings = store::GetEmailSettingsByEmailAccountId(account_id);
  if (settings && settings->IsAuthenticated != 1) return Fail(ErrorKind::Auth, kInvalidEmailSettings);
  if (!account) return Fail(ErrorKind::NotFound, "no mail account " + std::to_string(account_id));
  if (!settings) return Fail(ErrorKind::NotFound, "no server settings for mail account " + std::to_string(account_id));
  const std::string prefix = PoolPrefix(*account);
  const ImapConnectionOptions o = Options();

  std::lock_guard lk(imapConnectionPoolMutex);
  if (g_logged_out) return Fail(ErrorKind::Generic, "no mail connections after the logout");
  if (auto it = imapConnectionPool.find(account_id); it != imapConnectionPool.end()) {
    log::Info(prefix, "returning already initialized pool");
    return it->second;
  }
  auto pool = std::make_shared<ImapPool>();
  pool->MaxIdle = 5;
  pool->MaxActive = 5;
  pool->Wait = true;
  pool->WaitTimeout = o.borrow_wait;
  pool->IdleTimeout = std::chrono::seconds(3600);
  pool->EmailAddress = account->EmailAccountEmail;
  pool->Dial = [acc = *account, prefix] { return DialImapAccount(acc, prefix); };
  pool->TestOnBorrow = [account_id, prefix](imap::Client& c, ImapPool::TimePoint t) {
    return TestImapConnectionOnBorrow(account_id, prefix, c, t);
  };
  pool->TestState = [s = *settings, prefix](imap::Client& c) { return TestImapConnectionState(s, prefix, c); };
  imapConnectionPool.emplace(account_id, pool);
  return pool;
}

void DeleteImapConnectionPool(int64_t account_id) {
  std::shared_ptr<ImapPool> gone;
  {
    std::lock_guard lk(imapConnectionPoolMutex);
    auto it = imapConnectionPool.find(account_id);
    if (it == imapConnectionPool.end()) return;
    gone = std::move(it->second);
    imapConnectionPool.erase(it);
  }
  // Closed outside the map's lock; a connection still borrowed is dropped when it comes back.
  log::Info("DeleteImapConnectionPool.Exec for ", account_id);
  (void)gone->Close();
}

void DeleteAllImapConnectionPools() {
  // Logged per pool only: the quit calls this again as the application goes, with none left.
  // A pool dropped here may be the last reference: its idle clients close their connections as
  // they go, which is not done under the map's lock.
  std::vector<std::shared_ptr<ImapPool>> gone;
  std::lock_guard lk(imapConnectionPoolMutex);
  for (auto it = imapConnectionPool.begin(); it != imapConnectionPool.end();) {
    log::Info("DeleteAllImapConnectionPool.Exec for ", it->first);
    gone.push_back(std::move(it->second));
    it = imapConnectionPool.erase(it);
  }
}

void CloseImapConnectionsForLogout() {
  std::vector<std::shared_ptr<ImapPool>> gone;
  {
    std::lock_guard lk(imapConnectionPoolMutex);
    g_logged_out = true;
    for (auto& [id, pool] : imapConnectionPool) gone.push_back(std::move(pool));
    imapConnectionPool.clear();
  }
  log::Info("Closing every IMAP connection pool for the logout:", gone.size());
  for (auto& pool : gone) (void)pool->Close();
}

void OpenImapConnectionsForLogin() {
  std::lock_guard lk(imapConnectionPoolMutex);
  g_logged_out = false;
}

Result<ImapPool::PooledConnection> BorrowImapConnection(int64_t account_id, std::string_view prefix) {
  log::Info("Invoking GetImapConnection");
  auto pool = GetImapConnection(account_id);
  if (!pool) {
    log::Info("GetImapConnection error", pool.error().message);
    return Fail(pool.error());
  }
  log::Info("Invoking imapConnectionPool.Get()");
  auto conn = (*pool)->Get();
  if (!conn) {
    log::Info("imapConnectionPool.Get error", conn.error().message);
    return Fail(conn.error());
  }
  const int64_t active = (*pool)->ActiveCount();
  const int64_t idle = (*pool)->IdleCount();
  log::Info(std::string(prefix) + "Imap Pool Connection: Total(" + std::to_string(active) + ") Active(" +
            std::to_string(active - idle) + ") Idle(" + std::to_string(idle) + ")");
  return conn;
}

}  // namespace kez::accounts
