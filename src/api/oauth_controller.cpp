// The token endpoint: checks the grant's fields, lets the service module log the user in, and
// answers the local tokens with the account summary.
#include "api/oauth_controller.h"

#include <nlohmann/json.hpp>

#include "api/account_summary.h"
#include "api/passphrase_session.h"
#include "http/filters.h"
#include "http/routes.h"
#include "http/session.h"
#include "service/login.h"
#include "store/account_settings.h"
#include "util/log.h"

namespace kez::api {
namespace {

// The remembered passphrase follows the user into the browser's session, unless the user
// chose never to remember it.
void RestorePassphraseToSession(const std::shared_ptr<http::Session>& session, int64_t user) {
  // Token calls this even when no session could be started; there is then nowhere to put the
  // passphrase.
  if (!session) return;
  auto settings = store::GetAccountSettingsByKezUserId(user);
  if (!settings || settings->RememberPassphraseDuration == "never") return;
  SavePassphraseInSession(session, user, store::GetPassphraseValue(*settings));
}

void Token(http::Request& req, http::Response& resp, const std::function<void(int64_t)>& after_login) {
  const std::string grant = req.Input("grant_type");
  service::LoginOutcome outcome;
  if (grant == "password") {
    const std::string username = req.Input("username"), password = req.Input("password");
    // IsValid gives a value only when a field fails its rule, and that value is the answer's body.
    // The login service is not called then.
    if (auto bad = http::IsValid({{"Username", username, {{http::FieldRule::Required}}},
                                  {"Password", password, {{http::FieldRule::Required}}}})) {
      resp.Json(401, bad->ToJson());
      return;
    }
    outcome = service::LoginWithPassword(username, password, req.Input("otp"));
  } else if (grant == "refresh_token") {
    const std::string refresh = req.Input("refresh_token");
    if (auto bad = http::IsValid({{"RefreshToken", refresh, {{http::FieldRule::Required}}}})) {
      resp.Json(401, bad->ToJson());
      return;
    }
    outcome = service::LoginWithRefreshToken(refresh);
  } else {
    resp.Json(401, nlohmann::json("Invalid grant type").dump());
    return;
  }
  if (!outcome.Ok()) {
    // The service module chooses both the status and the body of a refused login; they are passed
    // on unchanged.
    resp.Json(outcome.Status, outcome.ErrorBody);
    return;
  }
  const int64_t user = outcome.Account.Id;
  nlohmann::ordered_json body;
  // Both tokens handed out are the local ones from outcome.Token, while type, lifetime and
  // creation time are taken over from the service's answer.
  body["access_token"] = outcome.Token->ClientToken;
  body["token_type"] = outcome.ServiceTokens.TokenType;
  body["expires_in"] = outcome.ServiceTokens.ExpiresIn;
  body["refresh_token"] = outcome.Token->ClientRefreshToken;
  body["created_at"] = outcome.ServiceTokens.CreatedAt;
  body["account"] = LoginAccountSummary(outcome.Account);
  // Runs once the login has succeeded, but before the session is touched and the answer is
  // written. An empty callback is allowed.
  if (after_login) after_login(user);
  auto session = req.StartSession();
  if (session) {
    // The session gets the whole token record, so the browser's later requests can be recognised
    // by their session.
    session->Set(http::kCurrentAccessTokenKey, *outcome.Token);
  } else {
    // The login still succeeds without a session: the client gets its tokens in the body with
    // status 200.
    log::Error("Session start error");
  }
  RestorePassphraseToSession(session, user);
  resp.Json(200, body.dump());
}

}  // namespace

Status BindOauthRoutes(http::Router& router, std::function<void(int64_t user)> after_login) {
  return router.Bind("OauthController", "post:Token",
                     [after_login = std::move(after_login)](http::Request& req, http::Response& resp) {
                       Token(req, resp, after_login);
                     });
}

}  // namespace kez::api
