// Client-side SASL mechanisms for mail servers: LOGIN and PLAIN with a password, XOAUTH2 with
// an OAuth bearer token. The protocol layer (SMTP AUTH, IMAP AUTHENTICATE) drives them.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace kez::smtp {

inline constexpr std::string_view kErrUnexpectedServerChallenge = "sasl: unexpected server challenge";
inline constexpr std::string_view kErrUnexpectedClientResponse = "sasl: unexpected client response";

struct SaslStart {
  std::string mechanism;
  std::optional<std::string> initial_response;  // none: the command carries no response
};

class SaslClient {
 public:
  virtual ~SaslClient() = default;
  // Answers one challenge (already base64-decoded); none ends the exchange on our side.
  virtual Result<std::optional<std::string>> Next(std::string_view challenge) = 0;
  virtual Result<SaslStart> Start() = 0;
};

std::unique_ptr<SaslClient> NewLoginClient(std::string username, std::string password);
std::unique_ptr<SaslClient> NewPlainClient(std::string identity, std::string username, std::string password);
std::unique_ptr<SaslClient> NewXoauth2Client(std::string username, std::string token);

// The error report an XOAUTH2 server sends as its challenge.
struct Xoauth2Error {
  std::string Status, Schemes, Scope;
  // "XOAUTH2 authentication error (" + status + ")"
  std::string Text() const { return "XOAUTH2 authentication error (" + Status + ")"; }
};

// Reads the JSON report; a report that is not JSON, or whose fields are not strings, fails with
// the parse error.
Result<Xoauth2Error> ParseXoauth2Error(std::string_view json);

}  // namespace kez::smtp
