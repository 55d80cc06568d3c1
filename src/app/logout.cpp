// The logout of the service user: the background work, the logins, keys and connections go.
#include "app/logout.h"

#include "accounts/imap_connections.h"
#include "app/tray.h"
#include "jobs/background.h"
#include "pgp/key_cache.h"
#include "store/oauth_access_token.h"
#include "util/log.h"

namespace kez::app {

void LogoutUser(jobs::Background& background, int64_t user) {
  log::Info("Logout for ", user);
  // Tokens first: a job or watcher still finishing its step then finds no login to act for.
  if (auto st = store::DeleteAllOautAccessTokens(); !st) log::Error("[Logout]", st.error().message);
  store::ClearOauthAccessToken();
  background.EndLoginWork();
  pgp::ForgetUnlockedKeys();
  accounts::CloseImapConnectionsForLogout();
  HideMenuItems();
}

}  // namespace kez::app
