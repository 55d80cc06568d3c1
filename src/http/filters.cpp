// No-cache, cross-origin and access filters; request validation.
#include "http/filters.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <regex>

#include "http/routes.h"
#include "store/oauth_access_token.h"
#include "util/encoding.h"
#include "util/log.h"
#include "util/text.h"

namespace kez::http {

namespace {

// Gates requests ahead of their handlers: cross-origin headers first, then per-path access
// filters, with helpers for checking form fields. AccessFilterTable maps path patterns to a kind
// of check, InstallAccessFilters turns each row into a callable, and RunFilters applies the
// matching ones in order. A filter reports a refusal by answering on the Response, whose done flag
// stops the run; passing leaves it untouched. Token checks also leave the accepted record as the
// current one in the store, and keep a copy in the session for later requests.
void InvalidAccessToken(Response& resp) {
  static const std::string text = [] {
    nlohmann::ordered_json body;
    body["error"] = "invalid_access_token";
    body["error_description"] = "The access token is invalid";
    return body.dump(2);
  }();
  resp.Json(401, text);
}

// The secret of the application id, or "" after answering the refusal.
std::string AppIdSecret(const SecretLookup& lookup, const std::string& appid, Response& resp) {
  if (appid.empty()) {
    resp.Text(403, "miss query param: appid");
    return "";
  }
  std::string secret = lookup(appid);
  // An empty secret means an unknown id, so an application configured with an empty secret is
  // refused as well.
  if (secret.empty()) resp.Text(403, "not exist this appid");
  return secret;
}

// Tells a missing parameter from one sent empty, which Request::Query cannot do since it returns
// "" for both.
bool InQuery(const Request& req, std::string_view name) {
  return std::any_of(req.query.begin(), req.query.end(), [&](const auto& kv) { return kv.first == name; });
}

// The app-signature check; `missing_signature` differs between the two filters that use it.
bool AppSecretCheck(const SecretLookup& lookup, const std::string& missing_signature, Request& req, Response& resp) {
  std::string appid = req.Input("appid");
  std::string secret = AppIdSecret(lookup, appid, resp);
  // AppIdSecret has already written the refusal, so nothing more is answered here.
  if (secret.empty()) return false;
  std::string signature = req.Input("signature");
  if (signature.empty()) {
    resp.Text(403, missing_signature);
    return false;
  }
  if (!ConstantTimeEquals(signature, Signature(appid, secret))) {
    resp.Text(403, "auth failed");
    return false;
  }
  return true;
}

// Tries the session's copy of the token first and the token table second; the 401 is sent only
// when both fail. The clock must be set because it is dereferenced without a test, while an empty
// check_table just leaves the session as the only way in.
bool AccessTokenCheck(const TokenCheck& check, Request& req, Response& resp) {
  std::string authorization = req.Header("Authorization");
  if (CheckOauthAccessTokenFromSession(req, authorization, *check.clock)) return true;
  if (check.check_table && check.check_table(authorization)) {
    // Storing the record in the session lets the next request with this cookie pass without the
    // table. It is optional: with no session the request is still accepted.
    if (auto session = req.StartSession()) {
      if (auto current = store::GetCurrentOauthAccessToken()) session->Set(kCurrentAccessTokenKey, *current);
    }
    return true;
  }
  InvalidAccessToken(resp);
  return false;
}

}  // namespace

void SetNoCacheHeaders(Response& resp) {
  resp.SetHeader("Cache-Control", "no-cache, no-store");
  resp.SetHeader("Pragma", "no-cache");
  resp.SetHeader("Expires", "Mon, 01 Jan 1990 00:00:00 GMT");
}

void ApplyCrossOrigin(const std::vector<std::string>& own_origins, Request& req, Response& resp) {
  std::string origin = req.Header("Origin");
  bool own = !origin.empty() && std::find(own_origins.begin(), own_origins.end(), origin) != own_origins.end();
  // OPTIONS alone is not a pre-flight: without Access-Control-Request-Method the request goes on
  // to the filters like any other.
  bool preflight = req.method == "OPTIONS" && !req.Header("Access-Control-Request-Method").empty();
  if (own) {
    // Echoes the one matching origin, because browsers reject a "*" here when credentials are
    // allowed.
    resp.SetHeader("Access-Control-Allow-Origin", origin);
    resp.SetHeader("Access-Control-Allow-Credentials", "true");
    resp.SetHeader("Access-Control-Expose-Headers", "Content-Length, Access-Control-Allow-Origin");
    // The answer now depends on the Origin header, so caches must key on it. Added rather than
    // set, to keep a Vary header that is already there.
    resp.AddHeader("Vary", "Origin");
  }
  if (!preflight) return;
  if (own) {
    resp.SetHeader("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
    resp.SetHeader("Access-Control-Allow-Headers", "Origin, Authorization, Access-Control-Allow-Origin");
  }
  // A pre-flight is answered before any access filter; a foreign one carries no allow header,
  // so the browser refuses the real request.
  if (resp.status == 0) resp.status = 200;
  resp.done = true;
}

std::string GetAppSecret(const AppCredentials& creds, const std::string& appid) {
  // The test for an empty ClientId keeps an unconfigured application from matching an empty appid.
  if (!creds.ClientId.empty() && appid == creds.ClientId) return creds.ClientSecret;
  return "";
}

std::string Signature(std::string_view appid, std::string_view secret) { return Base64Encode(HmacSha256(appid, secret)); }

TokenCheck DefaultTokenCheck() {
  TokenCheck c;
  c.check_table = [](const std::string& header) { return store::CheckOauthAccessToken(header); };
  return c;
}

Filter APISecretAuth(SecretLookup lookup) {
  // The check's result is dropped on purpose: a refusal has already set resp.done, which is what
  // RunFilters looks at.
  return [lookup](Request& req, Response& resp) { AppSecretCheck(lookup, "miss query param: signature", req, resp); };
}

Filter APIAccessTokenAuth(SecretLookup, TokenCheck check) {
  return [check](Request& req, Response& resp) { AccessTokenCheck(check, req, resp); };
}

namespace {
// The account requests that the combined filter checks by app signature (sign-up and its steps).
bool SignedAccountRequest(const std::string& method, const std::string& raw_path) {
  // Rebuilds the path from the same segments that pattern matching uses, so both judge one form of
  // it. The method must match exactly, in upper case.
  std::string path = "/" + Join(PathSegments(raw_path), "/");
  return (method == "POST" && path == "/api/account") || (method == "PUT" && path == "/api/account/verify") ||
         (method == "POST" && path == "/api/account/email_check");
}
}  // namespace

Filter APISecretOrAccessTokenAuth(SecretLookup lookup, TokenCheck check) {
  return [lookup, check](Request& req, Response& resp) {
    if (SignedAccountRequest(req.method, req.path)) {
      AppSecretCheck(lookup, "missing query param: signature", req, resp);
    } else {
      AccessTokenCheck(check, req, resp);
    }
  };
}

// Each test only returns false and answers nothing, which leaves AccessTokenCheck free to try the
// table. The checks run from session to stored token, then header form, token match, id and
// expiry; the current record changes only after all of them hold.
bool CheckOauthAccessTokenFromSession(Request& req, const std::string& authorization, const Clock& clock) {
  if (!req.sessions) {
    log::Error("Session start error");
    return false;
  }
  // A session made now would hold no token: only a kept one can pass.
  auto session = req.FindSession();
  if (!session) return false;
  auto stored = session->Get<store::OauthAccessToken>(kCurrentAccessTokenKey);
  if (!stored) return false;
  auto parts = Split(authorization, " ");
  if (parts.size() != 2 || ToLower(parts[0]) != "bearer") return false;
  if (!ConstantTimeEquals(stored->ClientToken, parts[1])) return false;
  if (stored->Id <= 0) return false;
  // The sum is made in 64 bits so a large lifetime cannot wrap. The expiry second itself is
  // refused: created at 1000 with a lifetime of 3600, a token passes at 4599 and fails at 4600.
  if (clock.UnixSeconds() >= static_cast<int64_t>(stored->CreatedAt) + stored->ExpiresIn) return false;
  // A renewal since the session took its copy replaced the service's pair in the current record
  // (and its row); the copy's pair no longer works, so the fresher one is kept, in the copy too.
  store::OauthAccessToken record = *stored;
  // The id must match, since the current record may belong to another token. Only the server pair
  // is taken over; the client token and expiry just checked stay those of the session's copy.
  if (auto current = store::GetCurrentOauthAccessToken(); current && current->Id == record.Id) {
    if (current->ServerToken != record.ServerToken || current->ServerRefreshToken != record.ServerRefreshToken) {
      record.ServerToken = current->ServerToken;
      record.ServerRefreshToken = current->ServerRefreshToken;
      session->Set(kCurrentAccessTokenKey, record);
    }
  }
  store::SetCurrentOauthAccessToken(record);
  return true;
}

// Built once, on first use, and shared by InstallAccessFilters and ChecksSignature, so both follow
// the same rows. A new API path needs a row here, as RunFilters applies nothing to a path that no
// pattern covers.
const std::vector<AccessFilterPattern>& AccessFilterTable() {
  static const std::vector<AccessFilterPattern> table = [] {
    std::vector<AccessFilterPattern> t;
    for (const char* p : {"api/oauth/*", "api/users/*"}) t.push_back({p, AccessFilterKind::AppSecret});
    for (const char* p : {"api/account/*", "api/accounts/*"}) t.push_back({p, AccessFilterKind::AppSecretOrAccessToken});
    for (const char* p : {"api/contacts/*", "api/invitations/*", "api/keys/*", "api/email_servers/*",
                          "api/email_addresses/*", "api/emails/*", "api/conversations/*", "api/sites/*",
                          "api/folders/*", "api/google/*", "api/email_attachment/*", "api/signature_attachment/*",
                          "api/notifications/*", "api/version/*", "api/log/*"}) {
      t.push_back({p, AccessFilterKind::AccessToken});
    }
    return t;
  }();
  return table;
}

std::vector<InstalledFilter> InstallAccessFilters(const AppCredentials& creds, TokenCheck check) {
  // Captures the credentials by value, so the filters can outlive the caller's object and do not
  // see later changes to it.
  SecretLookup lookup = [creds](const std::string& appid) { return GetAppSecret(creds, appid); };
  std::vector<InstalledFilter> out;
  for (const auto& p : AccessFilterTable()) {
    switch (p.kind) {
      case AccessFilterKind::AppSecret: out.push_back({p.pattern, APISecretAuth(lookup)}); break;
      case AccessFilterKind::AppSecretOrAccessToken: out.push_back({p.pattern, APISecretOrAccessTokenAuth(lookup, check)}); break;
      case AccessFilterKind::AccessToken: out.push_back({p.pattern, APIAccessTokenAuth(lookup, check)}); break;
    }
  }
  return out;
}

// Mirrors the choice the installed filters make, so it must change together with
// APISecretOrAccessTokenAuth. For example, POST /api/account is signed, while another method on
// that path is checked by token.
bool ChecksSignature(const std::string& method, const std::string& raw_path) {
  auto segments = PathSegments(raw_path);
  for (const auto& p : AccessFilterTable()) {
    if (!MatchPattern(p.pattern, segments)) continue;
    if (p.kind == AccessFilterKind::AppSecret) return true;
    if (p.kind == AccessFilterKind::AppSecretOrAccessToken && SignedAccountRequest(method, raw_path)) return true;
  }
  return false;
}

bool FormEncoded(const Request& req) {
  // Compares only the start, so a value with a suffix such as "; charset=utf-8" also counts.
  return StartsWithIgnoreCase(req.Header("Content-Type"), "application/x-www-form-urlencoded");
}

bool SignatureNeedsBody(const Request& req) {
  // A query value wins over the body's, even an empty one.
  return FormEncoded(req) && (!InQuery(req, "appid") || !InQuery(req, "signature"));
}

bool RefuseAppIdOfQuery(const AppCredentials& creds, const Request& req, Response& resp) {
  if (!InQuery(req, "appid")) return false;
  // Reuses the refusal texts of the full check, so an early answer reads the same as a late one.
  // "?appid=" is refused here as missing, whereas a query with no appid at all returned false
  // above.
  return AppIdSecret([&](const std::string& appid) { return GetAppSecret(creds, appid); }, req.Query("appid"), resp)
      .empty();
}

void RunFilters(const std::vector<InstalledFilter>& filters, Request& req, Response& resp) {
  auto segments = PathSegments(req.path);
  for (const auto& f : filters) {
    // Tested before each filter, so a response already answered on entry, such as a pre-flight,
    // runs none of them.
    if (resp.done) return;
    if (MatchPattern(f.pattern, segments)) f.filter(req, resp);
  }
}

// Collects all failures instead of stopping at the first, so one field can appear twice: an empty
// value under Required and Email yields "x Can not be empty, x Must be a valid email address" for
// a field named x.
std::optional<ValidationError> IsValid(const std::vector<FieldCheck>& fields) {
  static const std::regex email(
      R"(^[\w!#$%&'*+/=?^_`{|}~-]+(?:\.[\w!#$%&'*+/=?^_`{|}~-]+)*@(?:[\w](?:[\w-]*[\w])?\.)+[a-zA-Z0-9](?:[\w-]*[\w])?$)");
  std::vector<std::string> items;
  for (const auto& f : fields) {
    for (const auto& r : f.rules) {
      std::string rule, message;
      bool ok = true;
      switch (r.kind) {
        case FieldRule::Required:
          rule = "Required", message = "Can not be empty", ok = !Trim(f.value).empty();
          break;
        case FieldRule::Email:
          rule = "Email", message = "Must be a valid email address", ok = std::regex_match(f.value, email);
          break;
        case FieldRule::MinSize: {
          // Counts characters, not bytes, by skipping UTF-8 continuation bytes (10xxxxxx): "é" is
          // two bytes but counts as 1. The limit is cast to size_t below, so n must not be
          // negative.
          size_t chars = std::count_if(f.value.begin(), f.value.end(), [](char c) { return (c & 0xC0) != 0x80; });
          rule = "MinSize", message = Sprintf("Minimum size is %d", r.n), ok = chars >= static_cast<size_t>(r.n);
          break;
        }
      }
      if (ok) continue;
      log::Warning(f.name + "." + rule, ":", message);
      items.push_back(f.name + " " + message);
    }
  }
  if (items.empty()) return std::nullopt;
  return ValidationError{"validation_error", Join(items, ", ")};
}

std::string RemoveNewlinesFromString(std::string_view text) {
  // A line break of either style vanishes without leaving a space: "a\r\nb\nc" becomes "abc".
  return ReplaceAll(ReplaceAll(ReplaceAll(std::string(text), "\r\n", ""), "\r", ""), "\n", "");
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads the same number of bytes from both sides, so the lengths must agree first.
  // Two empty texts are equal, and the comparison is then skipped; AppSecretCheck therefore
  // rejects an empty signature itself.
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kez::http
