// Passphrase memory shared by the key handlers and the login.
#include "api/passphrase_memory.h"

#include "http/request.h"
#include "http/session.h"
#include "store/account_settings.h"

namespace kez::api {

// Writes a typed passphrase to two places: the account settings first, then the session under a
// per-user key, where an empty string deletes the entry instead of storing one.
void SavePassphraseInSession(const std::shared_ptr<http::Session>& session, int64_t user, const std::string& passphrase) {
  if (!session) return;
  if (passphrase.empty()) {
    session->Delete(http::PassphraseSessionKey(user));
  } else {
    session->Set(http::PassphraseSessionKey(user), passphrase);
  }
}

void RememberPassphrase(http::Request& req, int64_t user, const std::string& passphrase) {
  auto settings = store::GetAccountSettingsByKezUserId(user);
  if (!settings) return;
  store::SetPassphraseValue(*settings, passphrase);
  // Checked after the settings write, so "never" skips only the session copy.
  if (settings->RememberPassphraseDuration == "never") return;
  SavePassphraseInSession(req.StartSession(), user, passphrase);
}

}  // namespace kez::api
