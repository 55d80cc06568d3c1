// Service operations of the user's account: tokens, sign-up, password, account details,
// two-factor login, registered addresses and social-profile links.
#include "net/http_client.h"
#include "service/api_ops.h"

namespace kez::service {

using namespace ops;

namespace {

// Shared by both token calls, so a password login and a renewal are judged alike: 200 gives the
// token value.
const Op kTokenOp{"oauth/token", 200, Form::Labelled};

}  // namespace

// Works without an access token, so it goes through Execute and not the ExecuteAuth functions.
// Failures are held as error::AccessToken, unlike the CommonError of the account operations.
Tokens NewAccessToken(const std::string& grant_type, const std::string& username, const std::string& password,
                      const std::string& otp) {
  std::vector<FormData> fields{{"grant_type", grant_type}, {"username", username}, {"password", password}};
  // An empty code is left out altogether, so a login without a second factor sends three fields
  // and not an empty fourth one.
  if (!otp.empty()) fields.push_back({"otp", otp});
  return Settle<Tokens>(Execute("POST", "oauth/token", fields), kTokenOp);
}

// Also goes through plain Execute: the refresh token travels as an ordinary form field, and the
// new pair comes back as Value, not as Renewed.
Tokens RefreshToken(const std::string& grant_type, const std::string& refresh_token) {
  return Settle<Tokens>(
      Execute("POST", "oauth/token", {{"grant_type", grant_type}, {"refresh_token", refresh_token}}), kTokenOp);
}

Reply<model::KezUser> CreateNewUser(const std::string& email, const std::string& first_name,
                                    const std::string& last_name, const std::string& password) {
  ApiResult r = ExecuteJson("POST", "account",
                            {{"email", email}, {"first_name", first_name}, {"last_name", last_name}, {"password", password}});
  // Success is 201 here, as for the other calls that create something. The new user record is the
  // Value; no tokens come with it, so signing in takes a separate NewAccessToken call.
  return Settle<Reply<model::KezUser>>(r, {"createNewUser", 201, Form::Labelled, Trace::Outcome});
}

YesNo ForgotPassword(const std::string& email) {
  // The brackets are part of the field name. The answer has no error record, so a caller can tell
  // a refusal from an unanswered call (503) only by Status.
  return SettleYesNo(Execute("POST", "users/password", {{"user[email]", email}}), {"ForgotPassword", 200});
}

Reply<model::KezUser> GetAccountInfo(const std::string& access, const std::string& refresh) {
  ApiResult r = ExecuteAuthJsonRetry("GET", "account", access, refresh, {});
  return Settle<Reply<model::KezUser>>(r, {"GetAccountInfo", 200, Form::Labelled, Trace::Label});
}

// Sends just the entries in the map, under the keys the caller chose, so a wrong key is not
// noticed at compile time.
Reply<model::KezUser> UpdateUser(const std::string& access, const std::string& refresh, const StringMap& members) {
  // Any failure status is answered with the service's texts under "Update Error".
  auto update_error = [](const ApiResult& r, Reply<model::KezUser>& out) {
    out.Error = error::CommonError{"Update Error", json::UpdateErrorDescription(r.Response)};
    // True marks the reply as settled, so the CommonError built above stands. No renewed token is
    // put in it, in keeping with the rule that record operations return one only on success.
    return true;
  };
  return SendBody<Reply<model::KezUser>>("PUT", "account", access, refresh, members,
                                         {"UpdateUser", 200, Form::Labelled, Trace::Outcome}, update_error);
}

YesNo ChangePassword(const std::string& access, const std::string& refresh, const std::string& old_password,
                     const std::string& new_password) {
  // The members are matched by name, so their order, the reverse of the parameters, does not
  // matter. As a yes/no operation it hands back a renewed token even when the old password is
  // refused, and the caller must store it then too.
  ApiResult r = ExecuteAuthJsonRetry("PUT", "account/password", access, refresh,
                                     {{"new", new_password}, {"old", old_password}});
  return SettleYesNo(r, {"ChangePassword", 204, Form::Bare, Trace::Outcome});
}

// Takes no identifier: the account deleted is the one the access token belongs to.
YesNo DeleteKezAccount(const std::string& access, const std::string& refresh) {
  ApiResult r = ExecuteAuthJsonRetry("DELETE", "account", access, refresh, {});
  return SettleYesNo(r, {"DeleteKezAccount", 204, Form::Bare, Trace::Outcome});
}

// The code comes before the tokens, unlike the other operations. All three are strings, so swapped
// arguments would still compile.
YesNo VerifyAccount(const std::string& code, const std::string& access, const std::string& refresh) {
  ApiResult r = ExecuteAuthJsonRetry("PUT", "account/verify", access, refresh, {{"code", code}});
  return SettleYesNo(r, {"VerifyAccount", 204, Form::Bare, Trace::Outcome});
}

// The one-time token is the Value. It is separate from Renewed, which may hold a new access token
// from the same call, and only that one replaces the stored pair.
Reply<response::OneTimeToken> GetAccountDashboardOneTimeToken(const std::string& access, const std::string& refresh) {
  ApiResult r = ExecuteAuthJsonRetry("GET", "account/one-time-token", access, refresh, {});
  return Settle<Reply<response::OneTimeToken>>(
      r, {"GetAccountDashboardOneTimeToken", 200, Form::Labelled, Trace::Label});
}

Reply<std::string> GetAccount2FAQR(const std::string& access, const std::string& refresh, const std::string& size) {
  // Escaped because it stands in the query: a size of "5&a=1" would otherwise add a second
  // parameter.
  ApiResult r = ExecuteAuthJsonRetry("GET", "account/2fa/qr?size=" + net::QueryEscape(size), access, refresh, {});
  return Settle<Reply<std::string>>(r, {"GetAccount2FAQR", 200, Form::Labelled, Trace::Label});
}

// Has three outcomes: 200 fills Value, 400 fills OtpError, and other failures fill Error. Callers
// that test Error alone would miss a refused code.
OtpReply UpdateAccountOTP(const std::string& access, const std::string& refresh, const std::string& otp,
                          const std::string& enabled) {
  ApiResult r = ExecuteAuthJsonRetry("PUT", "account/2fa", access, refresh, {{"enabled", enabled}, {"otp", otp}});
  // A refused code is answered 400 with the list of reasons, which goes back with the renewal.
  auto refused_code = [](const ApiResult& r, OtpReply& out) {
    // False leaves other statuses to the general handling, which gives the CommonError.
    if (r.StatusCode != 400) return false;
    error::TwoFAEnableError e;
    json::Decode(r.Response, e);
    out.OtpError = std::move(e);
    // Set by hand because an error reply does not carry the renewed token otherwise. Without it, a
    // wrong code sent with an expired access token would cost the caller the new pair.
    out.Renewed = r.NewAccessToken;
    return true;
  };
  return Settle<OtpReply>(r, {"UpdateAccountOTP", 200, Form::Labelled, Trace::Outcome}, refused_code);
}

Reply<std::vector<response::EmailAccount>> GetEmailAccounts(const std::string& access, const std::string& refresh) {
  ApiResult r = ExecuteAuthJsonRetry("GET", "emails", access, refresh, {});
  // Ok() tests whether a value is present, not whether it has entries, so a user with no
  // registered addresses is still a success.
  return Settle<Reply<std::vector<response::EmailAccount>>>(
      r, {"GetEmailAccounts", 200, Form::Labelled, Trace::Outcome});
}

Reply<response::EmailAccount> AddEmailUser(const std::string& access, const std::string& refresh,
                                           const std::string& address, const std::string& personal) {
  ApiResult r = ExecuteAuthJsonRetry("POST", "emails", access, refresh, {{"address", address}, {"personal", personal}});
  return Settle<Reply<response::EmailAccount>>(r, {"AddEmailUser", 201, Form::Labelled, Trace::Outcome});
}

YesNo DeleteEmailAccount(const std::string& access, const std::string& refresh, int64_t id) {
  // The identifier goes into the path and also into the operation name below, which tells
  // deletions of different addresses apart. The body is passed as text here, not as a member list.
  ApiResult r = ExecuteAuthJsonStringRetry("DELETE", "emails/" + Id(id), access, refresh, "");
  return SettleYesNo(r, {"DeleteEmailAccount " + Id(id), 204, Form::Bare, Trace::Outcome});
}

Reply<std::vector<model::SocialMediaSite>> GetSocialMediaSites(const std::string& access,
                                                               const std::string& refresh) {
  ApiResult r = ExecuteAuthJsonRetry("GET", "sites", access, refresh, {});
  // The site operations use Form::Bare, while the account and address calls that return a record
  // use Form::Labelled. Keep this in mind when copying a descriptor from one group to the other.
  return Settle<Reply<std::vector<model::SocialMediaSite>>>(r, {"GetSocialMediaSites", 200, Form::Bare, Trace::Outcome});
}

Reply<model::SocialMediaSite> SubmitSocialMediaSite(const std::string& access, const std::string& refresh,
                                                    const std::string& site_type, const std::string& profile_url) {
  // The record is filled by position with two strings, so swapping site_type and profile_url would
  // compile and send them under each other's names.
  return SendBody<Reply<model::SocialMediaSite>>("POST", "sites", access, refresh,
                                                 request::SocialMediaSite{site_type, profile_url},
                                                 {"SubmitSocialMediaSite", 201, Form::Bare, Trace::Outcome});
}

Reply<model::SocialMediaSite> GetSocialMediaSite(const std::string& access, const std::string& refresh, int64_t id) {
  ApiResult r = ExecuteAuthJsonRetry("GET", "sites/" + Id(id), access, refresh, {});
  return Settle<Reply<model::SocialMediaSite>>(r, {"GetSocialMediaSite", 200, Form::Bare, Trace::Outcome});
}

Done UpdateSocialMediaSite(const std::string& access, const std::string& refresh, int64_t id,
                           const std::string& site_type, const std::string& profile_url) {
  // Sends both fields each time, so a caller changing one must pass the current value of the
  // other. Success is 204, a status without a body, so the result is a plain bool and not the
  // updated site.
  return SendBody<Done>("PUT", "sites/" + Id(id), access, refresh, request::SocialMediaSite{site_type, profile_url},
                        {"UpdateSocialMediaSite", 204, Form::Bare, Trace::Label});
}

YesNo DeleteSocialMediaSite(const std::string& access, const std::string& refresh, int64_t id) {
  ApiResult r = ExecuteAuthJsonStringRetry("DELETE", "sites/" + Id(id), access, refresh, "");
  return SettleYesNo(r, {"DeleteSocialMediaSite " + Id(id), 204, Form::Bare, Trace::Outcome});
}

}  // namespace kez::service
