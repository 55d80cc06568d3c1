// The three SASL mechanisms. Their state is fixed when made; secrets stay inside them and
// never appear in an error text.
#include "smtp/sasl.h"

#include <nlohmann/json.hpp>

namespace kez::smtp {

namespace {

// Turns credentials into the client side of three SASL exchanges. A caller makes a mechanism with
// one of the New functions, takes its name and optional first response from Start, then hands each
// decoded server challenge to Next. LOGIN alone answers challenges; PLAIN and XOAUTH2 send
// everything in Start, so for them a challenge means failure. No object records its progress, so
// Next judges a challenge by its text alone.
Error UnexpectedChallenge() { return Error(ErrorKind::Protocol, std::string(kErrUnexpectedServerChallenge)); }

class LoginClient : public SaslClient {
 public:
  LoginClient(std::string u, std::string p) : username_(std::move(u)), password_(std::move(p)) {}
  Result<SaslStart> Start() override { return SaslStart{"LOGIN", std::nullopt}; }
  Result<std::optional<std::string>> Next(std::string_view challenge) override {
    // The prompts are compared exactly, including case and colon: "username:" gets the error, not
    // a credential.
    if (challenge == "Username:") return std::optional<std::string>(username_);
    if (challenge == "Password:") return std::optional<std::string>(password_);
    return Fail(UnexpectedChallenge());
  }

 private:
  std::string username_, password_;
};

class PlainClient : public SaslClient {
 public:
  PlainClient(std::string i, std::string u, std::string p)
      : identity_(std::move(i)), username_(std::move(u)), password_(std::move(p)) {}
  Result<SaslStart> Start() override {
    std::string resp = identity_;
    // Appended as a char, because the string literal "\0" would add nothing. An empty identity
    // with "ann" and "pw" gives 1 + 3 + 1 + 2 = 7 bytes.
    resp += '\0';
    resp += username_;
    resp += '\0';
    resp += password_;
    return SaslStart{"PLAIN", resp};
  }
  Result<std::optional<std::string>> Next(std::string_view) override { return Fail(UnexpectedChallenge()); }

 private:
  std::string identity_, username_, password_;
};

class Xoauth2Client : public SaslClient {
 public:
  Xoauth2Client(std::string u, std::string t) : username_(std::move(u)), token_(std::move(t)) {}
  Result<SaslStart> Start() override {
    // The literals are split because a hex escape takes every hex digit after it: "\x01auth" would
    // read as \x01a followed by "uth".
    return SaslStart{"XOAUTH2", "user=" + username_ + "\x01" + "auth=Bearer " + token_ + "\x01\x01"};
  }
  // The only challenge is the server's error report.
  Result<std::optional<std::string>> Next(std::string_view challenge) override {
    // Both outcomes fail: a readable report becomes an Auth error, an unreadable one passes on its
    // Parse error.
    auto report = ParseXoauth2Error(challenge);
    if (!report) return Fail(report.error());
    return Fail(ErrorKind::Auth, report->Text());
  }

 private:
  std::string username_, token_;
};

}  // namespace

std::unique_ptr<SaslClient> NewLoginClient(std::string username, std::string password) {
  return std::make_unique<LoginClient>(std::move(username), std::move(password));
}
std::unique_ptr<SaslClient> NewPlainClient(std::string identity, std::string username, std::string password) {
  return std::make_unique<PlainClient>(std::move(identity), std::move(username), std::move(password));
}
std::unique_ptr<SaslClient> NewXoauth2Client(std::string username, std::string token) {
  return std::make_unique<Xoauth2Client>(std::move(username), std::move(token));
}

Result<Xoauth2Error> ParseXoauth2Error(std::string_view text) {
  try {
    auto j = nlohmann::json::parse(text);
    if (!j.is_object()) return Fail(ErrorKind::Parse, "json: cannot unmarshal " + std::string(j.type_name()) + " into Xoauth2Error");
    Xoauth2Error e;
    for (auto [key, field] : {std::pair{"status", &e.Status}, std::pair{"schemes", &e.Schemes}, std::pair{"scope", &e.Scope}}) {
      auto it = j.find(key);
      // A missing or null field stays empty, so the report {} succeeds with an empty Status, while
      // a numeric status fails below.
      if (it == j.end() || it->is_null()) continue;
      if (!it->is_string())
        return Fail(ErrorKind::Parse, std::string("json: cannot unmarshal ") + it->type_name() + " into field " + key + " of type string");
      *field = it->get<std::string>();
    }
    return e;
  } catch (const nlohmann::json::exception& ex) {
    return Fail(ErrorKind::Parse, std::string("json: ") + ex.what());
  }
}

}  // namespace kez::smtp
