// Service operations of mail-account set-up and the device: the address check, the provider
// catalogue and domain configurations, registered mail servers and the device registration.
#include "net/http_client.h"
#include "service/api_ops.h"

namespace kez::service {

using namespace ops;

namespace {
std::string ServerPath(int64_t id) { return "email_servers/" + std::to_string(id); }
}  // namespace

Reply<response::EmailCheckResponse> EmailCheck(const std::string& email, int& status) {
  ApiResult r = ExecuteJson("GET", "email_check?email_address=" + net::QueryEscape(email), {});
  return RecordResult<response::EmailCheckResponse>(r, 201, Form::Bare, "", Print::None, status);
}

Reply<std::vector<response::EmailProvider>> GetPopularEmailProviders(const std::string& access,
                                                                     const std::string& refresh, int& status) {
  ApiResult r = ExecuteAuthJsonRetry("GET", "email_configuration/popular", access, refresh, {});
  return RecordResult<std::vector<response::EmailProvider>>(r, 200, Form::Bare, Label("GetPopularEmailProviders"),
                                                            Print::Label, status);
}

Reply<response::EmailProvider> GetEmailConfiguration(const std::string& access, const std::string& refresh,
                                                     const std::string& domain, int& status) {
  if (domain.empty()) return {std::nullopt, PathError(Form::Bare, "mail domain"), std::nullopt};
  ApiResult r = ExecuteAuthJsonRetry("GET", "email_configuration_with_provider/" + Base64Segment(domain), access,
                                     refresh, {});
  return RecordResult<response::EmailProvider>(r, 201, Form::Bare, Label("GetEmailConfiguration"), Print::LabelBody,
                                               status);
}

Reply<std::vector<response::EmailServer>> GetEmailServers(const std::string& access, const std::string& refresh,
                                                          int& status) {
  ApiResult r = ExecuteAuthJsonRetry("GET", "email_servers", access, refresh, {});
  return RecordResult<std::vector<response::EmailServer>>(r, 200, Form::Bare, Label("GetEmailServers"),
                                                          Print::LabelOutcome, status);
}

Reply<response::EmailServer> AddEmailServer(const std::string& access, const std::string& refresh,
                                            const std::string& email, const std::string& server_type,
                                            const std::string& hostname, const std::string& ssl_level, int64_t port,
                                            const std::string& username, int& status) {
  auto body = json::Encode(request::EmailServer{email, server_type, hostname, ssl_level, port, username});
  if (!body) return {std::nullopt, EncodingError(), std::nullopt};
  ApiResult r = ExecuteAuthJsonStringRetry("POST", "email_servers", access, refresh, *body);
  return RecordResult<response::EmailServer>(r, 201, Form::Bare, Label("AddEmailServer"), Print::LabelOutcome, status);
}

Reply<response::EmailServer> GetEmailServer(const std::string& access, const std::string& refresh, int64_t id,
                                            int& status) {
  ApiResult r = ExecuteAuthJsonRetry("GET", ServerPath(id), access, refresh, {});
  return RecordResult<response::EmailServer>(r, 200, Form::Bare, Label("GetEmailServer"), Print::LabelOutcome, status);
}

Done UpdateEmailServer(const std::string& access, const std::string& refresh, int64_t id, const std::string& email,
                       const std::string& server_type, const std::string& hostname, const std::string& ssl_level,
                       int64_t port, const std::string& username, int& status) {
  auto body = json::Encode(request::EmailServer{email, server_type, hostname, ssl_level, port, username});
  if (!body) return {std::nullopt, EncodingError(), std::nullopt};
  ApiResult r = ExecuteAuthJsonStringRetry("PUT", ServerPath(id), access, refresh, *body);
  return DoneResult(r, 204, Form::Bare, Label("UpdateEmailServer"), Print::LabelOutcome, status);
}

YesNo DeleteEmailServer(const std::string& access, const std::string& refresh, int64_t id, int& status) {
  ApiResult r = ExecuteAuthJsonStringRetry("DELETE", ServerPath(id), access, refresh, "");
  return YesNoResult(r, 204, Label("DeleteEmailServer", id), Print::LabelOutcome, status);
}

Reply<response::Installation> AddInstallation(const InstallationInfo& info, int& status) {
  std::vector<FormData> fields{
      {"api_version", info.ApiVersion},   {"app_identifier", info.AppIdentifier},
      {"app_name", info.AppName},         {"app_version", info.AppVersion},
      {"device_id", info.DeviceId},       {"device_token", info.DeviceToken},
      {"device_type", info.DeviceType},   {"locale_identifier", info.LocaleIdentifier},
      {"os", info.Os},                    {"os_version", info.OsVersion},
      {"time_zone", info.TimeZone},
  };
  if (info.UserId > 0) fields.push_back({"user_id", std::to_string(info.UserId)});
  ApiResult r = ExecuteJson("POST", "installation", fields);
  return RecordResult<response::Installation>(r, 201, Form::Bare, Label("AddInstallation"), Print::LabelOutcome,
                                              status);
}

}  // namespace kez::service
