// Writer and reader of the session's passphrase key; the key's form is the session module's.
#include "api/passphrase_session.h"

#include "http/request.h"
#include "http/session.h"
#include "util/log.h"

namespace kez::api {

void SavePassphraseInSession(http::Request& req, int64_t kez_user_id, const std::string& passphrase) {
  log::Info("SavePassphraseInSession.Exec");
  auto session = req.StartSession();
  if (!session) return;
  const std::string key = http::PassphraseSessionKey(kez_user_id);
  if (passphrase.empty()) {
    session->Delete(key);
  } else {
    session->Set(key, passphrase);
  }
}

std::string PassphraseFromSession(http::Request& req, int64_t kez_user_id) {
  auto session = req.FindSession();
  if (!session) return {};
  return session->Get<std::string>(http::PassphraseSessionKey(kez_user_id)).value_or(std::string());
}

}  // namespace kez::api
