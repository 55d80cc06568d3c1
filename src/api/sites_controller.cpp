// Social-profile link handlers: listing (which refreshes the local mirror), adding, reading,
// updating and deleting at the service, and the LinkedIn and Twitter sign-ins that prove a link.
#include "api/sites_controller.h"

#include <memory>
#include <nlohmann/json.hpp>

#include "accounts/oauth.h"
#include "accounts/oauth1.h"
#include "api/handler_support.h"
#include "http/filters.h"
#include "http/routes.h"
#include "service/social_links.h"
#include "store/oauth_access_token.h"
#include "util/api_log.h"
#include "util/log.h"
#include "util/text.h"

namespace kez::api {
namespace {

// Passes profile links between the local API and the service, and adds links proved by a LinkedIn
// or Twitter sign-in. The five plain handlers share one path: read the stored token pair, call the
// service, keep renewed tokens on success, log the call, then answer with the service's status.
// The two sign-in handlers instead exchange what the provider sent back for a profile and give its
// address to LinkVerifiedSite. A Twitter sign-in begins with GetTwitterOauthLink, which hands out
// the request token that later comes back to Twitter with a verifier.
const char* const kController = "SitesController";

// Gives an error when the type or the address is missing, and nothing when both are there. Post
// and Put call it first, so a bad form never reaches the service.
std::optional<http::ValidationError> CheckSite(const http::Request& req) {
  return http::IsValid({{"SiteType", req.Input("site_type"), {{http::FieldRule::Required}}},
                        {"ProfileUrl", req.Input("profile_url"), {{http::FieldRule::Required}}}});
}

// The word logged follows `ok` and not the status: a listing answered with 200 but without a Value
// is logged as "error" with status 200.
void LogCall(bool ok, const char* method, const std::string& path, const std::string& response, int status) {
  LogApiResponse(ok ? "success" : "error", method, path, response, status);
}

void GetAll(http::Response& resp) {
  auto [access, refresh] = store::GetKezAPIAccessToken();
  auto reply = service::GetSocialMediaSites(access, refresh);
  // Both halves are needed: the status alone does not promise a Value, and the lines below
  // dereference it.
  const bool ok = reply.Status == 200 && reply.Value;
  std::string body = ok ? "{\"sites\":" + service::RecordJson(*reply.Value) + "}" : ReplyBody(reply);
  if (ok) {
    StoreRenewedTokens(reply);
    // The mirror is touched only after a successful listing, so a failed call cannot pass for an
    // empty list and disturb the local rows.
    service::SyncSocialMedias(store::GetCurrentKezUserId(), *reply.Value, true);
  }
  LogCall(ok, "GET", "/sites", body, reply.Status);
  // The body is moved away here, so the log call that reads it has to come before.
  AnswerJsonText(resp, ReplyStatusCode(reply), std::move(body));
}

void Post(http::Request& req, http::Response& resp) {
  // Form errors are answered with 401 throughout these handlers, so a client has to tell them from
  // a failed login by the body.
  if (auto bad = CheckSite(req)) return AnswerJsonText(resp, 401, bad->ToJson());
  auto [access, refresh] = store::GetKezAPIAccessToken();
  auto reply = service::SubmitSocialMediaSite(access, refresh, req.Input("site_type"), req.Input("profile_url"));
  // Adding succeeds with 201 only; a 200 from the service would be treated as an error and passed
  // on through ReplyBody.
  const bool ok = reply.Status == 201 && reply.Value;
  std::string body = ok ? "{\"site\":" + service::RecordJson(*reply.Value) + "}" : ReplyBody(reply);
  if (ok) StoreRenewedTokens(reply);
  LogCall(ok, "POST", "/sites", body, reply.Status);
  AnswerJsonText(resp, ReplyStatusCode(reply), std::move(body));
}

void GetOne(http::Request& req, http::Response& resp) {
  const int64_t id = WholeNumber(req.Param("id"));
  auto [access, refresh] = store::GetKezAPIAccessToken();
  auto reply = service::GetSocialMediaSite(access, refresh, id);
  const bool ok = reply.Status == 200 && reply.Value;
  std::string body = ok ? "{\"site\":" + service::RecordJson(*reply.Value) + "}" : ReplyBody(reply);
  if (ok) StoreRenewedTokens(reply);
  LogCall(ok, "GET", "/site/" + std::to_string(id), body, reply.Status);
  AnswerJsonText(resp, ReplyStatusCode(reply), std::move(body));
}

void Put(http::Request& req, http::Response& resp) {
  if (auto bad = CheckSite(req)) return AnswerJsonText(resp, 401, bad->ToJson());
  const int64_t id = WholeNumber(req.Param("id"));
  auto [access, refresh] = store::GetKezAPIAccessToken();
  auto reply = service::UpdateSocialMediaSite(access, refresh, id, req.Input("site_type"), req.Input("profile_url"));
  // An update brings back no record, so the status 204 alone decides and no Value is looked at.
  const bool ok = reply.Status == 204;
  if (ok) StoreRenewedTokens(reply);
  LogCall(ok, "PUT", "/sites/" + std::to_string(id), "", reply.Status);
  // Success has no body to send; a failure still carries the service's own error text to the
  // client, though the log line above leaves it out.
  if (ok) return AnswerStatus(resp, 204);
  AnswerJsonText(resp, ReplyStatusCode(reply), ReplyBody(reply));
}

void Delete(http::Request& req, http::Response& resp) {
  const int64_t id = WholeNumber(req.Param("id"));
  auto [access, refresh] = store::GetKezAPIAccessToken();
  auto reply = service::DeleteSocialMediaSite(access, refresh, id);
  const bool ok = reply.Status == 204;
  if (ok) StoreRenewedTokens(reply);
  LogCall(ok, "DELETE", "/sites/" + std::to_string(id), "", reply.Status);
  // Success and failure both go out as a bare status, so the client gets no error text from a
  // failed removal.
  AnswerStatus(resp, ReplyStatusCode(reply));
}

void AnswerLink(http::Response& resp, const service::SiteLinkOutcome& out) {
  // Status 0 is no HTTP status and becomes 500; any other, such as 201 or 422, goes out unchanged
  // with its body.
  AnswerJsonText(resp, out.Status == 0 ? 500 : out.Status, out.Body);
}

void Linkedin(http::Request& req, http::Response& resp) {
  const std::string code = req.Input("code");
  // Only the arrival is logged; the code itself is a credential and stays out of the log.
  log::Info("Linkedin oauth code received");
  if (auto bad = http::IsValid({{"Code", code, {{http::FieldRule::Required}}}})) {
    return AnswerJsonText(resp, 401, bad->ToJson());
  }
  // A state sent back with the code must be the one this program issued for LinkedIn.
  auto token = accounts::GetClientAuthorizationTokenFromCode(accounts::kOauthLinkedin, code, req.Input("state"));
  // The same variable first holds the authorization token and then the access token. The exchange
  // is skipped when the first step failed, so the one check below reports the error of whichever
  // step broke.
  if (token) token = accounts::GetClientAccessToken(accounts::kOauthLinkedin, *token);
  if (!token) return AnswerError(resp, 401, "oauth2", token.error().message);
  auto profile = accounts::GetOauthProfile(accounts::kOauthLinkedin, *token);
  if (!profile) return AnswerError(resp, 401, "oauth2", profile.error().message);
  std::string address;
  // The profile is a variant over providers, so the LinkedIn form is asked for by type; with any
  // other alternative the address stays empty.
  if (auto* p = std::get_if<accounts::LinkedinOauthProfile>(&*profile)) address = p->PublicProfileUrl;
  AnswerLink(resp, service::LinkVerifiedSite("linkedin", address, false));
}

void Twitter(http::Request& req, http::Response& resp, const SitesRouteDeps& deps) {
  const std::string token = req.Input("oauth_token"), verifier = req.Input("oauth_verifier");
  log::Info("Twitter oauth_token received");
  log::Info("Twitter oauth_verifier received");
  if (auto bad = http::IsValid({{"OauthToken", token, {{http::FieldRule::Required}}},
                                {"OauthVerifier", verifier, {{http::FieldRule::Required}}}})) {
    return AnswerJsonText(resp, 401, bad->ToJson());
  }
  // Trades the request token and verifier for the Twitter user; the screen name taken from that
  // answer, not from the request, makes the link.
  auto user = accounts::ParseTwitterAuthorizationURL(token, verifier);
  if (!user) return AnswerError(resp, 401, "oauth2", user.error().message);
  // The base and the name are joined without a separator, so the base must bring its own: "base/"
  // and "kez" give "base/kez".
  AnswerLink(resp, service::LinkVerifiedSite("twitter", deps.twitter_profile_base + user->ScreenName, true));
}

void GetTwitterOauthLink(http::Response& resp) {
  const std::string link = accounts::GetTwitterAuthorizationURL();
  const std::string endpoint = accounts::GetOAuthInstallation().Twitter.AuthorizeUrl + "?oauth_token=";
  nlohmann::ordered_json body;
  // Cuts the endpoint off the link so that only the token is left: with an AuthorizeUrl of A, the
  // link "A?oauth_token=abc" yields "abc". A link that does not contain this exact text would go
  // out whole.
  body["oauth_token"] = ReplaceAll(link, endpoint, "");
  AnswerJson(resp, 200, body);
}

}  // namespace

Status BindSitesRoutes(http::Router& router, SitesRouteDeps deps) {
  // The Twitter handler runs long after this function has returned, so it holds the settings
  // through a shared pointer; a reference to `deps` would dangle.
  auto d = std::make_shared<const SitesRouteDeps>(std::move(deps));
  KEZ_CHECK(router.Bind(kController, "get:GetAll", [](http::Request&, http::Response& resp) { GetAll(resp); }));
  KEZ_CHECK(router.Bind(kController, "post:Post", Post));
  KEZ_CHECK(router.Bind(kController, "get:GetOne", GetOne));
  KEZ_CHECK(router.Bind(kController, "put:Put", Put));
  KEZ_CHECK(router.Bind(kController, "delete:Delete", Delete));
  KEZ_CHECK(router.Bind(kController, "post:Linkedin", Linkedin));
  KEZ_CHECK(router.Bind(kController, "post:Twitter",
                        [d](http::Request& req, http::Response& resp) { Twitter(req, resp, *d); }));
  KEZ_CHECK(router.Bind(kController, "get:GetTwitterOauthLink",
                        [](http::Request&, http::Response& resp) { GetTwitterOauthLink(resp); }));
  return Ok();
}

}  // namespace kez::api
