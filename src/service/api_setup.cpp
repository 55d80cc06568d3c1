// Service operations of mail-account set-up and the device: the address check, the provider
// catalogue and domain configurations, registered mail servers and the device registration.
#include "net/http_client.h"
#include "service/api_ops.h"

namespace kez::service {

using namespace ops;

namespace {
// Each operation builds a relative path, sends the request through an execute helper or SendBody,
// and settles the raw answer under a label, an expected status and mostly a form and a trace
// choice. The address check and the device registration go out without tokens; the others take the
// access and refresh token from the caller. The calls on one mail server share ServerPath, so
// reading, changing and deleting address the same record for the same id. Nothing is stored here:
// a renewed token pair or a new record is the caller's to keep.
std::string ServerPath(int64_t id) { return "email_servers/" + Id(id); }
}  // namespace

Reply<response::EmailCheckResponse> EmailCheck(const std::string& email) {
  // The address is part of a query string, so it must be escaped: an unescaped "&" would start
  // another parameter and a "+" could be read as a space.
  ApiResult r = ExecuteJson("GET", "email_check?email_address=" + net::QueryEscape(email), {});
  // The expected status is 201 even though this is a GET, as in GetEmailConfiguration, while the
  // other reads here expect 200.
  return Settle<Reply<response::EmailCheckResponse>>(r, {"EmailCheck", 201});
}

Reply<std::vector<response::EmailProvider>> GetPopularEmailProviders(const std::string& access,
                                                                     const std::string& refresh) {
  ApiResult r = ExecuteAuthJsonRetry("GET", "email_configuration/popular", access, refresh, {});
  return Settle<Reply<std::vector<response::EmailProvider>>>(
      r, {"GetPopularEmailProviders", 200, Form::Bare, Trace::Label});
}

Reply<response::EmailProvider> GetEmailConfiguration(const std::string& access, const std::string& refresh,
                                                     const std::string& domain) {
  using Out = Reply<response::EmailProvider>;
  // An empty domain would leave the last path segment naming nothing, so the caller gets a path
  // error and no request goes out.
  if (domain.empty()) return NotSent<Out>(PathError(Form::Bare, "mail domain"));
  ApiResult r = ExecuteAuthJsonRetry("GET", "email_configuration_with_provider/" + Base64Segment(domain), access,
                                     refresh, {});
  return Settle<Out>(r, {"GetEmailConfiguration", 201, Form::Bare, Trace::Body});
}

Reply<std::vector<response::EmailServer>> GetEmailServers(const std::string& access, const std::string& refresh) {
  ApiResult r = ExecuteAuthJsonRetry("GET", "email_servers", access, refresh, {});
  return Settle<Reply<std::vector<response::EmailServer>>>(r, {"GetEmailServers", 200, Form::Bare, Trace::Outcome});
}

Reply<response::EmailServer> AddEmailServer(const std::string& access, const std::string& refresh,
                                            const std::string& email, const std::string& server_type,
                                            const std::string& hostname, const std::string& ssl_level, int64_t port,
                                            const std::string& username) {
  // The record is filled by position. Several neighbouring members are texts, so two swapped
  // arguments would still compile and send wrong values.
  return SendBody<Reply<response::EmailServer>>(
      "POST", "email_servers", access, refresh,
      request::EmailServer{email, server_type, hostname, ssl_level, port, username},
      {"AddEmailServer", 201, Form::Bare, Trace::Outcome});
}

Reply<response::EmailServer> GetEmailServer(const std::string& access, const std::string& refresh, int64_t id) {
  ApiResult r = ExecuteAuthJsonRetry("GET", ServerPath(id), access, refresh, {});
  return Settle<Reply<response::EmailServer>>(r, {"GetEmailServer", 200, Form::Bare, Trace::Outcome});
}

Done UpdateEmailServer(const std::string& access, const std::string& refresh, int64_t id, const std::string& email,
                       const std::string& server_type, const std::string& hostname, const std::string& ssl_level,
                       int64_t port, const std::string& username) {
  // The update carries the same full record as AddEmailServer, so callers pass unchanged values
  // too, not just the edited one.
  return SendBody<Done>("PUT", ServerPath(id), access, refresh,
                        request::EmailServer{email, server_type, hostname, ssl_level, port, username},
                        {"UpdateEmailServer", 204, Form::Bare, Trace::Outcome});
}

YesNo DeleteEmailServer(const std::string& access, const std::string& refresh, int64_t id) {
  ApiResult r = ExecuteAuthJsonStringRetry("DELETE", ServerPath(id), access, refresh, "");
  // A 204 answer has no content to tell which server it concerned, so the label carries the id.
  return SettleYesNo(r, {"DeleteEmailServer " + Id(id), 204, Form::Bare, Trace::Outcome});
}

Reply<response::Installation> AddInstallation(const InstallationInfo& info) {
  std::vector<FormData> fields{
      {"api_version", info.ApiVersion},   {"app_identifier", info.AppIdentifier},
      {"app_name", info.AppName},         {"app_version", info.AppVersion},
      {"device_id", info.DeviceId},       {"device_token", info.DeviceToken},
      {"device_type", info.DeviceType},   {"locale_identifier", info.LocaleIdentifier},
      {"os", info.Os},                    {"os_version", info.OsVersion},
      {"time_zone", info.TimeZone},
  };
  // Before any login the user id is 0 and the member is left out: id 0 sends 11 fields, id 42
  // sends 12, the last being "42".
  if (info.UserId > 0) fields.push_back({"user_id", std::to_string(info.UserId)});
  ApiResult r = ExecuteJson("POST", "installation", fields);
  // The answer repeats the device token, which stays out of the log.
  return Settle<Reply<response::Installation>>(r, {"AddInstallation", 201, Form::Bare, Trace::OutcomeWithoutBody});
}

}  // namespace kez::service
