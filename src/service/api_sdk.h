// Transport of the service API client: the base address and client credentials, and the six
// request executors, two of which renew an expired access token once and repeat the call.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "service/api_records.h"
#include "util/result.h"

namespace kez::service {

// Set once at start from the installation settings, before the first call; a second call fails
// and keeps the first settings. The base address must be https (plain http only while the HTTP
// client allows it, which tests do); a missing final "/" is added.
Status SetApiConfig(const std::string& base_url, const std::string& client_id, const std::string& client_secret);
// The base address in use; fails while SetApiConfig has not run.
Result<std::string> APIBaseUrl();
// Forgets the settings: calls fail as before SetApiConfig, and the next SetApiConfig may point
// the client elsewhere. The application clears them when it stops, so that it can start again.
void ClearApiConfig();

// One named text value: a form field for Execute, a string member of the JSON object otherwise.
struct FormData {
  std::string Key;
  std::string Value;
};

// The outcome of one executor call. Without settings (SetApiConfig) nothing is sent: the error
// text says so, with status 503 as for any call that got no answer.
struct ApiResult {
  std::string Error;      // executor error text; empty when the exchange gave none
  int StatusCode = 0;     // 503 when no answer came
  std::string Response;   // the body (emptied where the status table says so)
  bool AccessTokenReloaded = false;
  std::optional<response::AccessToken> NewAccessToken;

  // One line for the diagnostics: error text, status, body (or only its size, for answers that
  // carry secrets), renewed flag and whether a renewal record came. Never the tokens themselves.
  std::string OutcomeText(bool with_body) const;
};

// Form of client_id, client_secret and the fields (sorted by key); no bearer header.
ApiResult Execute(const std::string& method, const std::string& path, const std::vector<FormData>& fields);
// JSON object of the fields (sorted by key, a later duplicate wins); no bearer header.
ApiResult ExecuteJson(const std::string& method, const std::string& path, const std::vector<FormData>& fields);
ApiResult ExecuteAuthJson(const std::string& method, const std::string& path, const std::string& access_token,
                          const std::vector<FormData>& fields);
ApiResult ExecuteAuthJsonRetry(const std::string& method, const std::string& path, const std::string& access_token,
                               const std::string& refresh_token, const std::vector<FormData>& fields);
// The bytes as given; an empty text sends no body.
ApiResult ExecuteAuthJsonString(const std::string& method, const std::string& path, const std::string& access_token,
                                const std::string& body);
ApiResult ExecuteAuthJsonStringRetry(const std::string& method, const std::string& path,
                                     const std::string& access_token, const std::string& refresh_token,
                                     const std::string& body);

}  // namespace kez::service
