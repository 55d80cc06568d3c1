// The remembered private-key passphrase in the browser's web session (memory only): the one
// writer and reader of the user's passphrase key, shared by every handler that takes or
// forgets a passphrase.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

namespace kez::http {
class Session;
struct Request;
}  // namespace kez::http

namespace kez::api {

// Keeps `passphrase` under the user's key of the caller's session (started when there is none);
// an empty passphrase removes the key. Failures are silent: the caller has nothing to do then.
void SavePassphraseInSession(http::Request& req, int64_t kez_user_id, const std::string& passphrase);

// The same on a session the caller already holds (nothing without one).
void SavePassphraseInSession(const std::shared_ptr<http::Session>& session, int64_t kez_user_id,
                             const std::string& passphrase);

// Remembers a passphrase the user typed: the settings keep it as their duration says, and the
// request's session holds it unless the duration is "never". Without settings nothing happens.
void RememberPassphrase(http::Request& req, int64_t kez_user_id, const std::string& passphrase);

// The passphrase kept for the user in the caller's session, or empty; starts no session.
std::string PassphraseFromSession(http::Request& req, int64_t kez_user_id);

}  // namespace kez::api
