// Service operations of the user's account: tokens, sign-up, password, account details,
// two-factor login, registered addresses and social-profile links.
#include "net/http_client.h"
#include "service/api_ops.h"
#include "util/encoding.h"

namespace kez::service {

using namespace ops;

namespace ops {

bool IsPathToken(std::string_view value) {
  if (value.empty() || value == "." || value == "..") return false;
  for (unsigned char ch : value) {
    bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' ||
              ch == '_' || ch == '.' || ch == '~';
    if (!ok) return false;
  }
  return true;
}

std::string Base64Segment(std::string_view value) { return net::PathEscape(Base64Encode(value)); }

}  // namespace ops

namespace {

Tokens TokenResult(const ApiResult& r, int& status) {
  status = r.StatusCode;
  Tokens out;
  if (!r.Error.empty()) {
    out.Error = error::AccessToken{"Api Error", r.Error};
  } else if (r.StatusCode == 200) {
    response::AccessToken token;
    json::Decode(r.Response, token);
    out.Value = std::move(token);
  } else {
    error::AccessToken e;
    json::Decode(r.Response, e);
    out.Error = std::move(e);
  }
  return out;
}

std::string Id(int64_t id) { return std::to_string(id); }

}  // namespace

Tokens NewAccessToken(const std::string& grant_type, const std::string& username, const std::string& password,
                      const std::string& otp, int& status) {
  std::vector<FormData> fields{{"grant_type", grant_type}, {"username", username}, {"password", password}};
  if (!otp.empty()) fields.push_back({"otp", otp});
  return TokenResult(Execute("POST", "oauth/token", fields), status);
}

Tokens RefreshToken(const std::string& grant_type, const std::string& refresh_token, int& status) {
  return TokenResult(Execute("POST", "oauth/token", {{"grant_type", grant_type}, {"refresh_token", refresh_token}}),
                     status);
}

Reply<model::KezUser> CreateNewUser(const std::string& email, const std::string& first_name,
                                    const std::string& last_name, const std::string& password, int& status) {
  ApiResult r = ExecuteJson("POST", "account",
                            {{"email", email}, {"first_name", first_name}, {"last_name", last_name}, {"password", password}});
  return RecordResult<model::KezUser>(r, 201, Form::Labelled, "createNewUser returned", Print::LabelOutcome, status);
}

YesNo ForgotPassword(const std::string& email, int& status) {
  ApiResult r = Execute("POST", "users/password", {{"user[email]", email}});
  status = r.StatusCode;
  return YesNo{r.StatusCode == 200, std::nullopt};
}

Reply<model::KezUser> GetAccountInfo(const std::string& access, const std::string& refresh, int& status) {
  ApiResult r = ExecuteAuthJsonRetry("GET", "account", access, refresh, {});
  return RecordResult<model::KezUser>(r, 200, Form::Labelled, Label("GetAccountInfo"), Print::Label, status);
}

Reply<model::KezUser> UpdateUser(const std::string& access, const std::string& refresh, const StringMap& members,
                                 int& status) {
  auto body = json::EncodeStringMap(members);
  if (!body) return {std::nullopt, EncodingError(), std::nullopt};
  ApiResult r = ExecuteAuthJsonStringRetry("PUT", "account", access, refresh, *body);
  Diagnostics(Label("UpdateUser"), Print::LabelOutcome, r);
  status = r.StatusCode;
  Reply<model::KezUser> out;
  if (!r.Error.empty()) {
    out.Error = ExecutorError(Form::Labelled, r.Error);
  } else if (r.StatusCode == 200) {
    model::KezUser user;
    json::Decode(r.Response, user);
    out.Value = std::move(user);
    out.Renewed = r.NewAccessToken;
  } else {
    out.Error = error::CommonError{"Update Error", json::UpdateErrorDescription(r.Response)};
  }
  return out;
}

YesNo ChangePassword(const std::string& access, const std::string& refresh, const std::string& old_password,
                     const std::string& new_password, int& status) {
  ApiResult r = ExecuteAuthJsonRetry("PUT", "account/password", access, refresh,
                                     {{"new", new_password}, {"old", old_password}});
  return YesNoResult(r, 204, Label("ChangePassword"), Print::LabelOutcome, status);
}

YesNo DeleteKezAccount(const std::string& access, const std::string& refresh, int& status) {
  ApiResult r = ExecuteAuthJsonRetry("DELETE", "account", access, refresh, {});
  return YesNoResult(r, 204, Label("DeleteKezAccount"), Print::LabelOutcome, status);
}

YesNo VerifyAccount(const std::string& code, const std::string& access, const std::string& refresh, int& status) {
  ApiResult r = ExecuteAuthJsonRetry("PUT", "account/verify", access, refresh, {{"code", code}});
  return YesNoResult(r, 204, Label("VerifyAccount"), Print::LabelOutcome, status);
}

Reply<response::OneTimeToken> GetAccountDashboardOneTimeToken(const std::string& access, const std::string& refresh,
                                                              int& status) {
  ApiResult r = ExecuteAuthJsonRetry("GET", "account/one-time-token", access, refresh, {});
  return RecordResult<response::OneTimeToken>(r, 200, Form::Labelled, Label("GetAccountDashboardOneTimeToken"),
                                              Print::Label, status);
}

Reply<std::string> GetAccount2FAQR(const std::string& access, const std::string& refresh, const std::string& size,
                                   int& status) {
  ApiResult r = ExecuteAuthJsonRetry("GET", "account/2fa/qr?size=" + net::QueryEscape(size), access, refresh, {});
  return RecordResult<std::string>(r, 200, Form::Labelled, Label("GetAccount2FAQR"), Print::Label, status);
}

OtpReply UpdateAccountOTP(const std::string& access, const std::string& refresh, const std::string& otp,
                          const std::string& enabled, int& status) {
  ApiResult r = ExecuteAuthJsonRetry("PUT", "account/2fa", access, refresh, {{"enabled", enabled}, {"otp", otp}});
  Diagnostics(Label("UpdateAccountOTP"), Print::LabelOutcome, r);
  status = r.StatusCode;
  OtpReply out;
  if (!r.Error.empty()) {
    out.Error = ExecutorError(Form::Labelled, r.Error);
  } else if (r.StatusCode == 200) {
    response::TwoFAEnableResponse value;
    json::Decode(r.Response, value);
    out.Value = value;
    out.Renewed = r.NewAccessToken;
  } else if (r.StatusCode == 400) {
    error::TwoFAEnableError e;
    json::Decode(r.Response, e);
    out.OtpError = std::move(e);
    out.Renewed = r.NewAccessToken;
  } else {
    error::CommonError e;
    json::Decode(r.Response, e);
    out.Error = std::move(e);
  }
  return out;
}

Reply<std::vector<response::EmailAccount>> GetEmailAccounts(const std::string& access, const std::string& refresh,
                                                            int& status) {
  ApiResult r = ExecuteAuthJsonRetry("GET", "emails", access, refresh, {});
  return RecordResult<std::vector<response::EmailAccount>>(r, 200, Form::Labelled, Label("GetEmailAccounts"),
                                                           Print::LabelOutcome, status);
}

Reply<response::EmailAccount> AddEmailUser(const std::string& access, const std::string& refresh,
                                           const std::string& address, const std::string& personal, int& status) {
  ApiResult r = ExecuteAuthJsonRetry("POST", "emails", access, refresh, {{"address", address}, {"personal", personal}});
  return RecordResult<response::EmailAccount>(r, 201, Form::Labelled, Label("AddEmailUser"), Print::LabelOutcome,
                                              status);
}

YesNo DeleteEmailAccount(const std::string& access, const std::string& refresh, int64_t id, int& status) {
  ApiResult r = ExecuteAuthJsonStringRetry("DELETE", "emails/" + Id(id), access, refresh, "");
  return YesNoResult(r, 204, Label("DeleteEmailAccount", id), Print::LabelOutcome, status);
}

Reply<std::vector<model::SocialMediaSite>> GetSocialMediaSites(const std::string& access, const std::string& refresh,
                                                               int& status) {
  ApiResult r = ExecuteAuthJsonRetry("GET", "sites", access, refresh, {});
  return RecordResult<std::vector<model::SocialMediaSite>>(r, 200, Form::Bare, Label("GetSocialMediaSites"),
                                                           Print::LabelOutcome, status);
}

Reply<model::SocialMediaSite> SubmitSocialMediaSite(const std::string& access, const std::string& refresh,
                                                    const std::string& site_type, const std::string& profile_url,
                                                    int& status) {
  auto body = json::Encode(request::SocialMediaSite{site_type, profile_url});
  if (!body) return {std::nullopt, EncodingError(), std::nullopt};
  ApiResult r = ExecuteAuthJsonStringRetry("POST", "sites", access, refresh, *body);
  return RecordResult<model::SocialMediaSite>(r, 201, Form::Bare, Label("SubmitSocialMediaSite"), Print::LabelOutcome,
                                              status);
}

Reply<model::SocialMediaSite> GetSocialMediaSite(const std::string& access, const std::string& refresh, int64_t id,
                                                 int& status) {
  ApiResult r = ExecuteAuthJsonRetry("GET", "sites/" + Id(id), access, refresh, {});
  return RecordResult<model::SocialMediaSite>(r, 200, Form::Bare, Label("GetSocialMediaSite"), Print::LabelOutcome,
                                              status);
}

Done UpdateSocialMediaSite(const std::string& access, const std::string& refresh, int64_t id,
                           const std::string& site_type, const std::string& profile_url, int& status) {
  auto body = json::Encode(request::SocialMediaSite{site_type, profile_url});
  if (!body) return {std::nullopt, EncodingError(), std::nullopt};
  ApiResult r = ExecuteAuthJsonStringRetry("PUT", "sites/" + Id(id), access, refresh, *body);
  return DoneResult(r, 204, Form::Bare, Label("UpdateSocialMediaSite"), Print::Label, status);
}

YesNo DeleteSocialMediaSite(const std::string& access, const std::string& refresh, int64_t id, int& status) {
  ApiResult r = ExecuteAuthJsonStringRetry("DELETE", "sites/" + Id(id), access, refresh, "");
  return YesNoResult(r, 204, Label("DeleteSocialMediaSite", id), Print::LabelOutcome, status);
}

}  // namespace kez::service
