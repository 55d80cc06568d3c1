// The Twitter OAuth 1.0a steps over the HTTPS client, signed by net/oauth1.
#include "accounts/oauth1.h"

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "accounts/expiring_map.h"
#include "accounts/oauth.h"
#include "net/http_client.h"
#include "net/oauth1.h"
#include "util/clock.h"
#include "util/encoding.h"
#include "util/log.h"

namespace kez::accounts {
namespace {

constexpr size_t kMaxKeptSecrets = 1000;

// Request-token secrets, by request token, until the callback's verification uses them.
ExpiringMap<std::string> g_secrets(kRequestTokenSecretSeconds, kMaxKeptSecrets);

int64_t Now() { return Clock::System()->UnixSeconds(); }

// Returns the first match. An absent key and an empty value look the same to the callers, which
// treat both as missing.
std::string Value(const net::OAuth1Params& pairs, const std::string& key) {
  for (const auto& [k, v] : pairs) {
    if (k == key) return v;
  }
  return {};
}

// One signed exchange. `form` goes in the body of a POST; `extra` are further oauth_* values.
Result<net::HttpResponse> Signed(const std::string& method, const std::string& url, const net::OAuth1Params& form,
                                 const net::OAuth1Credentials& cred, const net::OAuth1Params& extra) {
  // 16 random bytes give a nonce of 32 hex digits. A fresh one is needed for each request, since
  // the server may refuse a repeated nonce as a replay.
  auto nonce = RandomBytes(16);
  if (!nonce) return Fail(nonce.error());
  net::HttpRequest req;
  req.method = method;
  req.url = url;
  req.timeout = std::chrono::seconds(60);
  // The signature is computed over the method, address and form given here, so the request must
  // send exactly these; a change made to them afterwards would invalidate it.
  req.headers = {{"Authorization", net::OAuth1Header(method, url, form, cred, extra, HexEncode(*nonce),
                                                     std::to_string(Now()))}};
  if (method == "POST") {
    req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    req.body = net::FormEncode(form);
    req.send_body = true;
  }
  auto answer = net::Perform(req);
  if (!answer) return answer;
  log::Info("[Twitter", url.substr(0, url.find('?')), "] status", answer->status, "size", answer->body.size());
  // Every non-2xx status becomes an Auth error, a 500 as well, and the body is not quoted.
  if (answer->status < 200 || answer->status > 299) {
    return Fail(ErrorKind::Auth, "twitter answered " + std::to_string(answer->status));
  }
  return answer;
}

}  // namespace

std::string GetTwitterAuthorizationURL() {
  TwitterSettings t = GetOAuthInstallation().Twitter;
  // Token and secret are empty because none exists yet; this first request is signed with the
  // consumer's credentials alone.
  net::OAuth1Credentials cred{t.ConsumerKey, t.ConsumerSecret, "", ""};
  auto answer = Signed("POST", t.RequestTokenUrl, {}, cred, {{"oauth_callback", t.AuthorizedCallbackUrl}});
  if (!answer) {
    log::Error("request token error", answer.error().message);
    return {};
  }
  // Twitter answers the two token steps with form-encoded pairs, unlike the JSON of the account
  // check.
  auto pairs = net::FormDecode(answer->body);
  std::string token = Value(pairs, "oauth_token"), secret = Value(pairs, "oauth_token_secret");
  if (token.empty() || t.AuthorizeUrl.empty()) {
    log::Error("authorizationURL error", token.empty() ? "no request token in the answer" : "no authorization address");
    return {};
  }
  // Kept on this side, as the callback brings back the request token but not its secret. It is
  // stored before the link goes out, so the callback finds it.
  g_secrets.Put(token, secret);
  return t.AuthorizeUrl + "?oauth_token=" + net::QueryEscape(token);
}

Result<TwitterUser> ParseTwitterAuthorizationURL(const std::string& request_token, const std::string& verifier) {
  TwitterSettings t = GetOAuthInstallation().Twitter;
  // The access-token request must be signed with this token's own secret; a stand-in would make
  // the signature worthless, so an unknown or expired token ends here.
  auto secret = g_secrets.Take(request_token);
  if (!secret) {
    log::Error("authorizationURL error", "unknown or expired request token");
    return Fail(ErrorKind::Auth, "unknown or expired request token");
  }
  net::OAuth1Credentials cred{t.ConsumerKey, t.ConsumerSecret, request_token, *secret};
  auto access = Signed("POST", t.AccessTokenUrl, {}, cred, {{"oauth_verifier", verifier}});
  if (!access) {
    log::Error("authorizationURL error", access.error().message);
    return Fail(access.error());
  }
  auto pairs = net::FormDecode(access->body);
  // From here on the request token has done its work; the account check is signed with the user's
  // access token.
  net::OAuth1Credentials user_cred{t.ConsumerKey, t.ConsumerSecret, Value(pairs, "oauth_token"),
                                   Value(pairs, "oauth_token_secret")};
  if (user_cred.token.empty()) return Fail(ErrorKind::Protocol, "the access-token answer carries no token");
  // Without include_email Twitter leaves the address out. The query is part of the URL given to
  // Signed, so the signer gets the same address as the server.
  std::string url = t.VerifyCredentialsUrl + "?include_email=true&skip_status=true";
  auto verified = Signed("GET", url, {}, user_cred, {});
  if (!verified) {
    log::Error("Accounts.VerifyCredentials error", verified.error().message);
    return Fail(verified.error());
  }
  auto j = nlohmann::json::parse(verified->body, nullptr, false);
  if (!j.is_object()) return Fail(ErrorKind::Parse, "the account check answer is not a JSON object");
  // Gives an empty text for a missing key, null or a non-text value. The contains test comes first
  // so that operator[] does not insert the key.
  auto text = [&j](const char* k) { return j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : std::string(); };
  // id_str is read instead of the numeric id, which this lambda would return as empty.
  return TwitterUser{text("id_str"), text("screen_name"), text("name"), text("email")};
}

}  // namespace kez::accounts
