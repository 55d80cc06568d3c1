// The OAuth fake's routes and state: one user, grants with rotating refresh tokens, codes bound
// to their redirect address and PKCE challenge, and OAuth 1.0a tokens with their secrets.
#include "fakes/fake_oauth.h"

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "fakes/https_server.h"
#include "fakes/test_ca.h"
#include "net/http_client.h"
#include "net/oauth1.h"
#include "util/encoding.h"
#include "util/text.h"

namespace kez::fakes {

using nlohmann::ordered_json;

namespace {

// Answers OAuth 2, profile, contacts and OAuth 1.0a requests on a local HTTPS server for tests.
// The server's handler hands each recorded request to Impl::Dispatch, which logs it, picks the
// route and checks or issues the codes and tokens kept in Impl. OAuth 2 runs from authorize to
// token to the routes that need a bearer token; OAuth 1.0a runs from request token to access token
// to verify_credentials. Dispatch and the FakeOAuth methods that read or set changing state lock
// the same mutex, so tests can steer the answers while the server runs.
HttpsResponse Json(int status, const ordered_json& j) {
  return {status, {{"Content-Type", "application/json"}}, j.dump()};
}
HttpsResponse OAuthError(int status, const std::string& error) { return Json(status, {{"error", error}}); }
HttpsResponse Form(const std::vector<std::pair<std::string, std::string>>& pairs) {
  return {200, {{"Content-Type", "application/x-www-form-urlencoded"}}, net::FormEncode(pairs)};
}

// The first pair with the key wins. A missing key and an empty value both give an empty text, so
// callers cannot tell them apart.
std::string Field(const std::vector<std::pair<std::string, std::string>>& pairs, const std::string& key) {
  for (const auto& [k, v] : pairs) {
    if (k == key) return v;
  }
  return {};
}

// Without an address the contact still carries emailAddresses, as an empty array, which lets tests
// cover contacts that have no mail address.
ordered_json Contact(const std::string& id, const std::string& name, const std::string& address) {
  ordered_json c{{"@odata.etag", "W/\"" + id + "\""}, {"id", id}, {"displayName", name}};
  c["emailAddresses"] = ordered_json::array();
  if (!address.empty()) c["emailAddresses"].push_back({{"name", name}, {"address", address}});
  return c;
}

}  // namespace

// Holds the server together with all state its handler works on. The handler keeps a raw pointer
// to this object, so it must stay at one address while the server runs.
struct FakeOAuth::Impl {
  std::unique_ptr<HttpsServer> server;
  int port = 0;
  std::string ca_file;

  // Guards the log, counter, tokens and switches below; mutable so that const readers can lock it.
  mutable std::mutex mu;
  std::vector<RecordedRequest> log;
  long long counter = 0;

  // What the authorize request supplied, kept to be compared at the exchange. An empty challenge
  // means the code was requested without PKCE.
  struct Code {
    std::string redirect_uri, challenge;
  };
  std::map<std::string, Code> codes;
  std::set<std::string> access_tokens;
  std::set<std::string> refresh_tokens;
  int refreshes = 0;
  std::string last_verifier;

  // Each failure is active while its count is above 0, and every request it answers takes one off.
  int token_fail_status = 0, token_fail_times = 0;
  std::string token_fail_error;
  int profile_fail_status = 0, profile_fail_times = 0;
  std::string profile_email = kUserEmail;
  bool omit_refresh = false;
  bool refuse_basic = false;
  // Empty means that page 2 links to this server's own page 3.
  std::string page3_link;
  // Starts at 1, so by default the first request for page 3 with an active token gets a 401 and
  // the next one succeeds.
  int page3_unauthorized = 1;

  std::map<std::string, std::string> request_secrets;  // OAuth 1.0a request token -> secret
  std::map<std::string, std::string> access_secrets;   // OAuth 1.0a access token -> secret

  // Changes the counter, so the caller must hold mu once the server runs. The running number alone
  // makes each result distinct: the first could be "fake-at-1-" followed by random hex digits.
  std::string Next(const std::string& prefix) {
    return prefix + std::to_string(++counter) + "-" + HexEncode(RandomBytes(8).value());
  }
  std::string Url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port) + "/" + path; }

  // The caller must already hold mu. Locking here would block for good, since Token calls this
  // under Dispatch's lock and std::mutex is not recursive.
  TokenPair IssueLocked() {
    TokenPair p{Next("fake-at-"), Next("fake-rt-")};
    access_tokens.insert(p.access);
    refresh_tokens.insert(p.refresh);
    return p;
  }

  // Builds the three dot-separated parts of a JWT. The header names the algorithm "none", and the
  // last part is a fixed text that does not depend on the claims.
  std::string IdToken() const {
    ordered_json claims{{"ver", "2.0"},        {"iss", "https://login.fake/tid-1/v2.0"},
                        {"sub", "sub-olive"},  {"aud", kClientId},
                        {"exp", 4102444800},   {"iat", 1700000000},
                        {"nbf", 1700000000},   {"name", kUserName},
                        {"preferred_username", profile_email}, {"oid", "oid-1"},
                        {"email", profile_email}, {"tid", "tid-1"},
                        {"aio", "aio-1"}};
    // An empty profile address removes the email claim altogether; preferred_username stays, as an
    // empty text.
    if (profile_email.empty()) claims.erase("email");
    return Base64UrlEncode(R"({"alg":"none","typ":"JWT"})") + "." + Base64UrlEncode(claims.dump()) + ".c2ln";
  }

  ordered_json TokenAnswer(const TokenPair& p, bool with_refresh) const {
    ordered_json j{{"access_token", p.access}, {"token_type", "Bearer"}, {"expires_in", kTokenLifetime}};
    // Without a refresh token the key is left out rather than sent empty, so a client has to keep
    // the token it already holds.
    if (with_refresh) j["refresh_token"] = p.refresh;
    j["scope"] = "openid email profile";
    j["id_token"] = IdToken();
    j["xoauth_yahoo_guid"] = kYahooGuid;
    return j;
  }

  bool Bearer(const RecordedRequest& r) const {
    std::string auth = r.Header("authorization");
    // The prefix test comes first, so substr(7), the length of "Bearer ", stays in range.
    return auth.starts_with("Bearer ") && access_tokens.count(auth.substr(7)) > 0;
  }

  // Client credentials from HTTP basic authentication or from the form.
  bool ClientOk(const RecordedRequest& r, const std::vector<std::pair<std::string, std::string>>& form,
                bool& basic_refused) const {
    // A Basic header decides alone: if its credentials are wrong, the form fields are not tried.
    std::string auth = r.Header("authorization");
    if (auth.starts_with("Basic ")) {
      // Refuses even correct credentials, so a client gets through only by sending them in the
      // form.
      if (refuse_basic) {
        basic_refused = true;
        return false;
      }
      auto decoded = Base64Decode(auth.substr(6));
      if (!decoded) return false;
      // The split comes before percent-decoding, so a colon encoded inside the id or secret does
      // not shift it.
      auto colon = decoded->find(':');
      if (colon == std::string::npos) return false;
      return net::PercentDecode(decoded->substr(0, colon), true) == kClientId &&
             net::PercentDecode(decoded->substr(colon + 1), true) == kClientSecret;
    }
    return Field(form, "client_id") == kClientId && Field(form, "client_secret") == kClientSecret;
  }

  // OAuth 1.0a: the signature of the request must be that of `token_secret`.
  bool SignatureOk(const RecordedRequest& r, const std::string& token_secret, net::OAuth1Params& oauth) const {
    // Filled before the checks, because the callers read the callback or verifier from it after a
    // successful return.
    oauth = net::ParseOAuth1Header(r.Header("authorization"));
    if (Field(oauth, "oauth_consumer_key") != kConsumerKey) return false;
    net::OAuth1Params all = oauth;
    // The form fields of a POST body are part of what OAuth 1.0a signs, so they join the header's
    // parameters.
    if (r.method == "POST") {
      for (auto& p : net::FormDecode(r.body)) all.push_back(p);
    }
    std::string expected = net::OAuth1Signature(net::OAuth1BaseString(r.method, Url(r.target), all), kConsumerSecret,
                                                token_secret);
    // The empty test keeps a failed computation from matching a request that has no signature
    // field.
    return !expected.empty() && expected == Field(oauth, "oauth_signature");
  }

  HttpsResponse Token(const RecordedRequest& r);
  HttpsResponse Contacts(const RecordedRequest& r);
  HttpsResponse Dispatch(const RecordedRequest& r);
};

HttpsResponse FakeOAuth::Impl::Token(const RecordedRequest& r) {
  auto form = net::FormDecode(r.body);
  // The scripted failure comes before the credential check and before the code is looked up, so a
  // retry with the same code can still succeed.
  if (token_fail_times > 0) {
    --token_fail_times;
    return OAuthError(token_fail_status, token_fail_error);
  }
  bool basic_refused = false;
  if (!ClientOk(r, form, basic_refused)) return OAuthError(401, "invalid_client");
  std::string grant = Field(form, "grant_type");
  if (grant == "authorization_code") {
    auto it = codes.find(Field(form, "code"));
    if (it == codes.end()) return OAuthError(400, "invalid_grant");
    // Copied because the erase below ends the iterator's use. The code goes before the remaining
    // checks, so a wrong redirect address or verifier uses it up too.
    Code code = it->second;
    codes.erase(it);  // a code is good for one exchange
    // Stored before it is checked, so LastCodeVerifier also shows a verifier that was then
    // refused.
    last_verifier = Field(form, "code_verifier");
    if (code.redirect_uri != Field(form, "redirect_uri")) return OAuthError(400, "invalid_grant");
    // The S256 rule of PKCE: the base64url text of the verifier's SHA-256 must equal the
    // challenge. A code without a challenge skips this.
    if (!code.challenge.empty() && Base64UrlEncode(Sha256(last_verifier)) != code.challenge) {
      return OAuthError(400, "invalid_grant");
    }
    return Json(200, TokenAnswer(IssueLocked(), true));
  }
  if (grant == "refresh_token") {
    std::string old = Field(form, "refresh_token");
    if (!refresh_tokens.count(old)) return OAuthError(400, "invalid_grant");
    // Counts only refreshes with a known token; refused attempts do not show up in Refreshes.
    ++refreshes;
    // Access tokens issued earlier stay active after a refresh, until RevokeAccessTokens clears
    // them.
    TokenPair p = IssueLocked();
    // When the answer leaves the new refresh token out, that token is withdrawn and the old one
    // stays good, so the client can refresh again with what it has.
    if (omit_refresh) {
      refresh_tokens.erase(p.refresh);
    } else {
      refresh_tokens.erase(old);  // rotation: the old refresh token is spent
    }
    return Json(200, TokenAnswer(p, !omit_refresh));
  }
  return OAuthError(400, "unsupported_grant_type");
}

HttpsResponse FakeOAuth::Impl::Contacts(const RecordedRequest& r) {
  if (!Bearer(r)) return OAuthError(401, "InvalidAuthenticationToken");
  // A request without a page parameter gets the first page. Pages 1 and 2 carry a nextLink and
  // page 3 has none, which ends the paging.
  std::string page = r.query.count("page") ? r.query.at("page") : "1";
  ordered_json out{{"@odata.context", Url("v1.0/$metadata#users('me')/contacts")}};
  if (page == "1") {
    out["value"] = ordered_json::array({Contact("c1", "Ann Lee", "ann@example.net"), Contact("c2", "Nomail", "")});
    out["@odata.nextLink"] = Url("v1.0/me/contacts?page=2");
  } else if (page == "2") {
    out["value"] = ordered_json::array({Contact("c3", "Bo", "bo@example.net")});
    out["@odata.nextLink"] = page3_link.empty() ? Url("v1.0/me/contacts?page=3") : page3_link;
  } else if (page == "3") {
    // The 401 comes although the bearer token is active, so a client meets an authorization
    // failure in the middle of paging.
    if (page3_unauthorized > 0) {
      --page3_unauthorized;
      return OAuthError(401, "InvalidAuthenticationToken");
    }
    out["value"] = ordered_json::array({Contact("c4", "Cy de Vries", "cy@example.net")});
  } else {
    return OAuthError(404, "ResourceNotFound");
  }
  return Json(200, out);
}

HttpsResponse FakeOAuth::Impl::Dispatch(const RecordedRequest& r) {
  // Held for the whole request, so requests are handled one at a time and Token and Contacts must
  // not lock mu themselves.
  std::lock_guard lock(mu);
  // Logged before any check, so refused and unknown requests also appear in Requests.
  log.push_back(r);
  const std::string& path = r.path;
  if (r.method == "GET" && path == "authorize") {
    // Gives an empty text for a missing parameter, where at() alone would throw.
    auto q = [&](const char* k) { return r.query.count(k) ? r.query.at(k) : std::string(); };
    if (q("client_id") != kClientId || q("response_type") != "code") return OAuthError(400, "invalid_request");
    // A challenge is accepted only with the S256 method; without a challenge the method is not
    // looked at.
    if (!q("code_challenge").empty() && q("code_challenge_method") != "S256") return OAuthError(400, "invalid_request");
    std::string code = Next("fake-code-");
    codes[code] = {q("redirect_uri"), q("code_challenge")};
    // An address that already has a query is extended: "cb?a=1" becomes "cb?a=1&code=...". The
    // state goes back to the client with its value unchanged.
    std::string sep = q("redirect_uri").find('?') == std::string::npos ? "?" : "&";
    std::string location = q("redirect_uri") + sep + net::FormEncode({{"code", code}, {"state", q("state")}});
    return {302, {{"Location", location}}, ""};
  }
  if (r.method == "POST" && path == "token") return Token(r);
  if (r.method == "GET" && (path == "userinfo" || path.starts_with("userinfo/") || path == "v2/me")) {
    if (!Bearer(r)) return OAuthError(401, "invalid_token");
    // Checked after the token, so a request with an inactive token does not use up a scripted
    // failure.
    if (profile_fail_times > 0) {
      --profile_fail_times;
      return OAuthError(profile_fail_status, "profile_unavailable");
    }
    if (path == "v2/me") return Json(200, {{"id", "li-1"}, {"publicProfileUrl", "https://www.linkedin.example/in/olive"}});
    ordered_json p{{"sub", "sub-olive"}, {"name", kUserName}, {"givenName", "Olive"}, {"familyName", "Auth"},
                   {"email_verified", true}, {"profile_images", {{"image32", "https://img.example/32.png"}}},
                   {"nickname", "olive"}};
    if (!profile_email.empty()) p["email"] = profile_email;
    return Json(200, p);
  }
  if (r.method == "GET" && path == "v1.0/me/contacts") return Contacts(r);
  if (r.method == "POST" && path == "introspect") {
    std::string token = Field(net::FormDecode(r.body), "token");
    // An unknown token is a normal answer with active set to false, not an error status.
    if (!access_tokens.count(token)) return Json(200, {{"active", false}});
    return Json(200, {{"active", true}, {"email", kUserEmail}, {"username", kUserEmail}, {"sub", "sub-olive"},
                      {"client_id", kClientId}, {"token_type", "Bearer"}, {"exp", 4102444800}});
  }
  // Shared by the OAuth 1.0a routes below; SignatureOk fills it.
  net::OAuth1Params oauth;
  if (r.method == "POST" && path == "oauth/request_token") {
    // No token exists at this step, so the signature is made with an empty token secret. A missing
    // callback gets the same answer as a wrong signature.
    if (!SignatureOk(r, "", oauth) || Field(oauth, "oauth_callback").empty()) return OAuthError(401, "bad_signature");
    std::string token = Next("req-"), secret = Next("req-secret-");
    request_secrets[token] = secret;
    return Form({{"oauth_token", token}, {"oauth_token_secret", secret}, {"oauth_callback_confirmed", "true"}});
  }
  if (r.method == "POST" && path == "oauth/access_token") {
    // The token has to be read before the signature is checked, because its stored secret is
    // needed for that check.
    std::string token = Field(net::ParseOAuth1Header(r.Header("authorization")), "oauth_token");
    auto it = request_secrets.find(token);
    // The order matters: it->second may be read only once the token is known to exist.
    if (it == request_secrets.end() || !SignatureOk(r, it->second, oauth)) return OAuthError(401, "bad_signature");
    if (Field(oauth, "oauth_verifier") != kTwitterVerifier) return OAuthError(401, "bad_verifier");
    // Spent only after signature and verifier pass, so a wrong verifier leaves the request token
    // usable for another try.
    request_secrets.erase(it);
    std::string access = Next("acc-"), secret = Next("acc-secret-");
    access_secrets[access] = secret;
    return Form({{"oauth_token", access}, {"oauth_token_secret", secret}, {"user_id", "42"}, {"screen_name", "olive"}});
  }
  if (r.method == "GET" && path == "1.1/account/verify_credentials.json") {
    std::string token = Field(net::ParseOAuth1Header(r.Header("authorization")), "oauth_token");
    auto it = access_secrets.find(token);
    if (it == access_secrets.end() || !SignatureOk(r, it->second, oauth)) return OAuthError(401, "bad_signature");
    return Json(200, {{"id_str", "42"}, {"screen_name", "olive"}, {"name", kUserName}, {"email", kUserEmail}});
  }
  return OAuthError(404, "not_found");
}

Result<std::unique_ptr<FakeOAuth>> FakeOAuth::Start() {
  auto ca = SharedTestCa();
  if (!ca) return Fail(ca.error());
  auto impl = std::make_unique<Impl>();
  impl->ca_file = ca->ca_cert;
  // Moving the unique_ptr into FakeOAuth later does not move the object it owns, so this pointer
  // stays valid for the handler.
  Impl* raw = impl.get();
  auto server = HttpsServer::Start(ca->server_cert, ca->server_key,
                                   [raw](const HttpsRequest& r) { return raw->Dispatch(RecordRequest(r)); });
  if (!server) return Fail(server.error());
  impl->server = std::move(*server);
  // The port is known only once the server has started, and Url depends on it.
  impl->port = impl->server->Port();
  return std::unique_ptr<FakeOAuth>(new FakeOAuth(std::move(impl)));
}

FakeOAuth::FakeOAuth(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The server is the first member of Impl and would be destroyed last, after the mutex and maps its
// handler uses, so it is ended explicitly first.
FakeOAuth::~FakeOAuth() { impl_->server.reset(); }

std::string FakeOAuth::Url(const std::string& path) const { return impl_->Url(path); }
std::string FakeOAuth::CaFile() const { return impl_->ca_file; }
// Read without the lock, like ca_file: both are set in Start and not changed afterwards.
int FakeOAuth::Port() const { return impl_->port; }

std::vector<RecordedRequest> FakeOAuth::Requests() const {
  std::lock_guard lock(impl_->mu);
  // The copy is made under the lock, so the caller can walk through it while new requests are
  // logged.
  return impl_->log;
}

std::vector<RecordedRequest> FakeOAuth::RequestsTo(const std::string& method, const std::string& path) const {
  // Requests takes the lock; locking here as well would block for good.
  return RequestsMatching(Requests(), method, path);
}

// Gives a working pair without running a flow; the routes accept it just like tokens from the
// token route.
TokenPair FakeOAuth::Issue() {
  std::lock_guard lock(impl_->mu);
  return impl_->IssueLocked();
}

// Refresh tokens stay valid, so a client can recover with a refresh.
void FakeOAuth::RevokeAccessTokens() {
  std::lock_guard lock(impl_->mu);
  impl_->access_tokens.clear();
}

bool FakeOAuth::IsActive(const std::string& access_token) const {
  std::lock_guard lock(impl_->mu);
  return impl_->access_tokens.count(access_token) > 0;
}

int FakeOAuth::Refreshes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->refreshes;
}

std::string FakeOAuth::LastCodeVerifier() const {
  std::lock_guard lock(impl_->mu);
  return impl_->last_verifier;
}

// With times at 2, the next two token requests get this status and error and the third is handled
// normally; 0 ends the failures.
void FakeOAuth::FailToken(int status, const std::string& error, int times) {
  std::lock_guard lock(impl_->mu);
  impl_->token_fail_status = status;
  impl_->token_fail_error = error;
  impl_->token_fail_times = times;
}

// The count is shared by the userinfo routes and v2/me.
void FakeOAuth::FailProfile(int status, int times) {
  std::lock_guard lock(impl_->mu);
  impl_->profile_fail_status = status;
  impl_->profile_fail_times = times;
}

// An empty address drops the email from userinfo and from later id tokens. Introspection and
// verify_credentials keep answering with kUserEmail.
void FakeOAuth::SetProfileEmail(const std::string& email) {
  std::lock_guard lock(impl_->mu);
  impl_->profile_email = email;
}

void FakeOAuth::OmitRefreshTokenOnRefresh(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->omit_refresh = on;
}

void FakeOAuth::RefuseBasicAuth(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->refuse_basic = on;
}

void FakeOAuth::SetContactsPage3Link(const std::string& url) {
  std::lock_guard lock(impl_->mu);
  impl_->page3_link = url;
}

// Replaces what is left of the count, so 0 lets page 3 answer at once.
void FakeOAuth::SetPage3Unauthorized(int times) {
  std::lock_guard lock(impl_->mu);
  impl_->page3_unauthorized = times;
}

}  // namespace kez::fakes
