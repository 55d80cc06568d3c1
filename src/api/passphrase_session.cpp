// Writer and reader of the session's passphrase key; the key's form is the session module's.
#include "api/passphrase_session.h"

#include "http/request.h"
#include "http/session.h"
#include "store/account_settings.h"
#include "util/log.h"

namespace kez::api {

void SavePassphraseInSession(http::Request& req, int64_t kez_user_id, const std::string& passphrase) {
  SavePassphraseInSession(req.StartSession(), kez_user_id, passphrase);
}

void SavePassphraseInSession(const std::shared_ptr<http::Session>& session, int64_t kez_user_id,
                             const std::string& passphrase) {
  // Logged on every road, the remembering task's after the request's answer as well.
  log::Info("SavePassphraseInSession.Exec");
  if (!session) return;
  const std::string key = http::PassphraseSessionKey(kez_user_id);
  if (passphrase.empty()) {
    session->Delete(key);
  } else {
    session->Set(key, passphrase);
  }
}

void RememberPassphrase(http::Request& req, int64_t kez_user_id, const std::string& passphrase) {
  auto settings = store::GetAccountSettingsByKezUserId(kez_user_id);
  if (!settings) return;
  store::SetPassphraseValue(*settings, passphrase);
  if (settings->RememberPassphraseDuration == "never") return;
  SavePassphraseInSession(req.StartSession(), kez_user_id, passphrase);
}

std::string PassphraseFromSession(http::Request& req, int64_t kez_user_id) {
  auto session = req.FindSession();
  if (!session) return {};
  return session->Get<std::string>(http::PassphraseSessionKey(kez_user_id)).value_or(std::string());
}

}  // namespace kez::api
