// Filters run before routing: the no-cache headers, the cross-origin answer for the program's
// own origins, and the access filters of the REST API (app signature, bearer token, both),
// with their pattern table, plus request validation and two small text helpers.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.h"
#include "util/clock.h"
#include "util/encoding.h"

namespace kez::http {

using Filter = std::function<void(Request&, Response&)>;

// "Cache-Control", "Pragma" and "Expires" that keep every answer out of caches.
void SetNoCacheHeaders(Response& resp);

// Cross-origin: only the program's own origins get allow headers (with credentials); a
// pre-flight from one of them is answered here and ends the request. Other origins get none.
void ApplyCrossOrigin(const std::vector<std::string>& own_origins, Request& req, Response& resp);

// The local REST API's application id and secret.
struct AppCredentials {
  std::string ClientId;
  std::string ClientSecret;
};
using SecretLookup = std::function<std::string(const std::string& appid)>;

// The secret of the configured application when the id matches it exactly, else "".
std::string GetAppSecret(const AppCredentials& creds, const std::string& appid);
// Standard base64 of HMAC-SHA256 keyed with the application id over the secret.
std::string Signature(std::string_view appid, std::string_view secret);

// How the access-token filter looks a bearer token up in the token table; on success the
// record became the current one. Tests replace it; the default is the store's check.
struct TokenCheck {
  std::function<bool(const std::string& authorization)> check_table;
  std::shared_ptr<Clock> clock = Clock::System();
};
TokenCheck DefaultTokenCheck();

Filter APISecretAuth(SecretLookup lookup);
Filter APIAccessTokenAuth(SecretLookup lookup, TokenCheck check = DefaultTokenCheck());
Filter APISecretOrAccessTokenAuth(SecretLookup lookup, TokenCheck check = DefaultTokenCheck());

// True when the caller's session holds an unexpired token whose client token the
// "Authorization" value ("Bearer <token>") names; that record then becomes current.
bool CheckOauthAccessTokenFromSession(Request& req, const std::string& authorization, const Clock& clock);

enum class AccessFilterKind { AppSecret, AppSecretOrAccessToken, AccessToken };
struct AccessFilterPattern {
  std::string pattern;  // "api/oauth/*"
  AccessFilterKind kind;
};
// Patterns in installation order.
const std::vector<AccessFilterPattern>& AccessFilterTable();

struct InstalledFilter {
  std::string pattern;
  Filter filter;
};
std::vector<InstalledFilter> InstallAccessFilters(const AppCredentials& creds, TokenCheck check = DefaultTokenCheck());
// Whether the access filters of that request read the app signature, which may come in a
// form body; every other check needs only the request head.
bool ChecksSignature(const std::string& method, const std::string& raw_path);
// Whether the body is x-www-form-urlencoded: the only body whose values requests read as input.
bool FormEncoded(const Request& req);
// Whether the app-signature check of the request can change once its body is read: the body is
// form-encoded and the query lacks the application id or the signature. Otherwise the check is
// decided by the head alone.
bool SignatureNeedsBody(const Request& req);
// For a request whose signature may still come in its body: answers the refusal that an
// application id in the query already earns (empty, or naming no application) and returns true.
bool RefuseAppIdOfQuery(const AppCredentials& creds, const Request& req, Response& resp);
// Runs, in order, every installed filter whose pattern covers the request path, until one answers.
void RunFilters(const std::vector<InstalledFilter>& filters, Request& req, Response& resp);

// Field rules of a request record, checked in declared order.
struct FieldRule {
  enum Kind { Required, Email, MinSize } kind;
  int n = 0;
};
struct FieldCheck {
  std::string name;
  std::string value;
  std::vector<FieldRule> rules;
};
// The "validation_error" body listing every failed rule, or none when all hold.
std::optional<ValidationError> IsValid(const std::vector<FieldCheck>& fields);

using kez::UrlSafeBase64Encode;
// Removes every "\r\n", then every "\r", then every "\n".
std::string RemoveNewlinesFromString(std::string_view text);

// Equality that takes the same time wherever the texts differ.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

}  // namespace kez::http
