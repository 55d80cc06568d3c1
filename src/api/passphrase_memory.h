// The private-key passphrase a request supplied, kept in the account settings (as the user's
// remember duration says) and in the browser's session.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

namespace kez::http {
class Session;
struct Request;
}  // namespace kez::http

namespace kez::api {

// Stores the passphrase under the user's session key; an empty one removes the key.
void SavePassphraseInSession(const std::shared_ptr<http::Session>& session, int64_t user, const std::string& passphrase);
// Remembers a passphrase the user typed: the settings keep it as their duration says, and the
// request's session holds it unless the duration is "never". Without settings nothing happens.
void RememberPassphrase(http::Request& req, int64_t user, const std::string& passphrase);

}  // namespace kez::api
