// The executors of the service API client: one HTTPS exchange each, the status table, and the
// one renewal of the access token through "oauth/token" on a 401.
#include "service/api_sdk.h"

#include <map>
#include <mutex>
#include <shared_mutex>

#include "net/http_client.h"
#include "service/api_json.h"
#include "util/api_log.h"
#include "util/log.h"
#include "util/text.h"

namespace kez::service {
namespace {

// base_url ends in "/" once stored, because Run appends relative paths to it directly.
struct ApiConfig {
  std::string base_url;
  std::string client_id;
  std::string client_secret;
};

// Guards g_config: readers share the lock, while SetApiConfig and ClearApiConfig take it alone.
std::shared_mutex g_config_mutex;
std::optional<ApiConfig> g_config;

// Returns a copy, so the lock is released before any network traffic and an exchange under way
// keeps its settings even if ClearApiConfig runs meanwhile. Empty means that no settings are
// stored.
std::optional<ApiConfig> Settings() {
  std::shared_lock lock(g_config_mutex);
  return g_config;
}

// Applies to each exchange separately. A call that renews its token makes three (first try,
// renewal, repeat), so its limits add up to 900 seconds.
constexpr auto kExchangeLimit = std::chrono::seconds(300);

// Selects how Run treats error statuses. Form and Json turn 400, 404 and 500 into error texts, and
// Form also drops the body then. AuthJson leaves 400 without a text, so that Settle goes on to
// decode the service's own error body.
enum class Mapping { Form, Json, AuthJson };

struct Exchange {
  std::string method;
  std::string path;
  net::HttpHeaders headers;
  std::string body;
  bool send_body = false;
  // Execute: the form fields, sent after the client credentials as the body.
  std::optional<std::vector<std::pair<std::string, std::string>>> form;
};

// Every executor ends here. Error is filled for missing settings, a failed exchange or a status in
// the table below; other statuses, 401 among them, leave it empty and are judged by the caller.
ApiResult Run(Exchange ex, Mapping mapping) {
  ApiResult result;
  const auto settings = Settings();
  if (!settings) {
    result.Error = "the service client has no base address (SetApiConfig has not run)";
    result.StatusCode = 503;
    log::Error("API call", ex.method, ex.path, "not sent:", result.Error);
    return result;
  }
  // The credentials are added here and not in Execute because they come from the same settings
  // copy as the address. An empty field list still sends them, since the optional is set.
  if (ex.form) {
    std::vector<std::pair<std::string, std::string>> pairs{{"client_id", settings->client_id},
                                                           {"client_secret", settings->client_secret}};
    pairs.insert(pairs.end(), ex.form->begin(), ex.form->end());
    ex.body = net::FormEncode(std::move(pairs));
  }
  const std::string url = settings->base_url + ex.path;
  log::Info("API call", ex.method, url, "started");

  net::HttpRequest req;
  req.method = ex.method;
  req.url = url;
  req.headers = ex.headers;
  req.body = ex.body;
  req.send_body = ex.send_body;
  req.timeout = kExchangeLimit;

  // No answer at all is reported as 503 with the client's message. A 503 that the service itself
  // sent has an empty Error and keeps its body, so the status alone does not tell the two apart.
  auto resp = net::Perform(req);
  if (!resp) {
    log::Error("Kez Server Error", resp.error().message);
    log::Info("KEZ API benchmark end with error for :: " + ex.method + " " + ex.path);
    result.Error = resp.error().message;
    result.StatusCode = 503;
    LogApiResponse("error", ex.method, ex.path, result.Error, result.StatusCode);
    return result;
  }

  result.StatusCode = static_cast<int>(resp->status);
  result.Response = std::move(resp->body);
  switch (result.StatusCode) {
    case 400:
      if (mapping != Mapping::AuthJson) result.Error = "400 Bad Request";
      break;
    case 404:
      result.Error = "404 page not found";
      break;
    case 500:
      result.Error = "500 Internal server error";
      break;
    default:
      break;
  }
  // Error bodies of form calls do not reach the caller: a 400 from "oauth/token" leaves just the
  // text "400 Bad Request".
  if (mapping == Mapping::Form && !result.Error.empty()) result.Response.clear();

  // The token endpoint's answers hold tokens: only its status is ever logged.
  const bool failed = !result.Error.empty() || result.StatusCode >= 400;
  std::string reason = result.Error;
  if (reason.empty() && ex.path != "oauth/token") reason = result.Response;
  LogApiResponse(failed ? "error" : "success", ex.method, ex.path, reason, result.StatusCode);
  return result;
}

// The map sorts the keys and assignment overwrites, so fields a=1, b=2, a=3 become an object with
// a "3" and b "2". All values go out as strings.
std::string JsonOfFields(const std::vector<FormData>& fields) {
  std::map<std::string, std::string> members;
  for (const auto& f : fields) members[f.Key] = f.Value;
  return json::ToJsonText(members);
}

net::HttpHeaders AuthHeaders(const std::string& access_token) {
  return {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + access_token}};
}

// Renews the access token after a 401 of `first`; on success runs `again` with the new token.
template <class Again>
ApiResult RenewAndRepeat(ApiResult first, const std::string& refresh_token, Again&& again) {
  // Other statuses pass through untouched. The repeat is not checked again, so a second 401 is
  // returned as it is and there is no loop.
  if (first.StatusCode != 401) return first;
  // Goes through Execute, which never renews, so a 401 for the renewal itself cannot start another
  // one.
  ApiResult renewal = Execute("POST", "oauth/token", {{"grant_type", "refresh_token"}, {"refresh_token", refresh_token}});
  // When renewal fails the caller gets the original 401 answer, not the answer of the token
  // endpoint.
  if (!renewal.Error.empty() || renewal.StatusCode != 200) return first;
  response::AccessToken token;
  json::Decode(renewal.Response, token);
  ApiResult repeated = again(token.AccessToken);
  // Set whatever the repeat's outcome, because the renewal has already happened. The token is
  // moved out only after the repeat has used it.
  repeated.AccessTokenReloaded = true;
  repeated.NewAccessToken = std::move(token);
  return repeated;
}

}  // namespace

Status SetApiConfig(const std::string& base_url, const std::string& client_id, const std::string& client_secret) {
  // Lower-casing lets "HTTPS" through. Without "://" the substring is the whole text, so a bare
  // "https" would match the scheme; the separate search below refuses it.
  std::string scheme = ToLower(base_url.substr(0, base_url.find("://")));
  if (base_url.find("://") == std::string::npos || scheme != "https") {
    return Fail(ErrorKind::Invalid, "the service address must be an https address");
  }
  std::unique_lock lock(g_config_mutex);
  // Check and assignment happen under one exclusive lock, so of two concurrent calls exactly one
  // succeeds.
  if (g_config) return Fail(ErrorKind::Invalid, "the service address and client credentials are set already");
  g_config = ApiConfig{base_url, client_id, client_secret};
  // Operation paths such as "keys" have no leading slash; a base ending in "api" would otherwise
  // give "apikeys". back() has a character to read because the text contains "://".
  if (g_config->base_url.back() != '/') g_config->base_url += '/';
  return Ok();
}

Result<std::string> APIBaseUrl() {
  auto settings = Settings();
  if (!settings) return Fail(ErrorKind::Invalid, "the service client has no base address (SetApiConfig has not run)");
  return settings->base_url;
}

void ClearApiConfig() {
  std::unique_lock lock(g_config_mutex);
  g_config.reset();
}

// Without the body, a 42-byte answer shows as "(42 bytes)". The error text is printed in either
// case.
std::string ApiResult::OutcomeText(bool with_body) const {
  std::string body = with_body ? Response : Sprintf("(%d bytes)", Response.size());
  return Sprintf("{Error:%s StatusCode:%d Response:%s AccessTokenReloaded:%v NewAccessToken:%v}", Error, StatusCode,
                 body, AccessTokenReloaded, NewAccessToken.has_value());
}

ApiResult Execute(const std::string& method, const std::string& path, const std::vector<FormData>& fields) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& f : fields) pairs.emplace_back(f.Key, f.Value);
  // The body stays empty here; Run builds it from the pairs once it has the credentials.
  Exchange ex{method, path, {}, "", true, std::move(pairs)};
  return Run(std::move(ex), Mapping::Form);
}

ApiResult ExecuteJson(const std::string& method, const std::string& path, const std::vector<FormData>& fields) {
  Exchange ex{method, path, {{"Content-Type", "application/json"}}, JsonOfFields(fields), true};
  return Run(ex, Mapping::Json);
}

ApiResult ExecuteAuthJson(const std::string& method, const std::string& path, const std::string& access_token,
                          const std::vector<FormData>& fields) {
  Exchange ex{method, path, AuthHeaders(access_token), JsonOfFields(fields), true};
  return Run(ex, Mapping::AuthJson);
}

ApiResult ExecuteAuthJsonRetry(const std::string& method, const std::string& path, const std::string& access_token,
                               const std::string& refresh_token, const std::vector<FormData>& fields) {
  // The first attempt runs while the arguments are evaluated. The lambda's reference captures are
  // fine because it is called before this function returns, and each attempt builds its headers
  // anew from the token it is given.
  return RenewAndRepeat(ExecuteAuthJson(method, path, access_token, fields), refresh_token,
                        [&](const std::string& token) { return ExecuteAuthJson(method, path, token, fields); });
}

ApiResult ExecuteAuthJsonString(const std::string& method, const std::string& path, const std::string& access_token,
                                const std::string& body) {
  // The last member is send_body: an empty text switches the body off altogether, as DeletePgpKey
  // relies on.
  Exchange ex{method, path, AuthHeaders(access_token), body, !body.empty()};
  return Run(ex, Mapping::AuthJson);
}

ApiResult ExecuteAuthJsonStringRetry(const std::string& method, const std::string& path,
                                     const std::string& access_token, const std::string& refresh_token,
                                     const std::string& body) {
  // The repeat sends the same bytes again, so a request refused with 401 is replayed unchanged
  // except for its bearer header.
  return RenewAndRepeat(ExecuteAuthJsonString(method, path, access_token, body), refresh_token,
                        [&](const std::string& token) { return ExecuteAuthJsonString(method, path, token, body); });
}

}  // namespace kez::service
