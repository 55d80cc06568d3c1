// The login flow of the local REST API and the account summary it answers with.
#include "service/login.h"

#include <nlohmann/json.hpp>

#include "db/database.h"
#include "mime/mail_helpers.h"
#include "push/catalogue.h"
#include "service/api.h"
#include "service/api_json.h"
#include "service/kez_user_sync.h"
#include "store/email_account.h"
#include "store/email_settings.h"
#include "util/api_log.h"
#include "util/bound_value.h"
#include "util/clock.h"
#include "util/encoding.h"
#include "util/log.h"

namespace kez::service {
namespace {

BoundValue<LoginHooks> g_hooks;

LoginHooks Hooks() { return g_hooks.Get(); }

const char* const kUnknownLogin =
    "Sorry. We don't recognize this email or password. Please try again, or set up a new account below.";
const char* const kNoService = "Failed to connect kez server";

std::string ErrorJson(const std::string& error, const std::string& description) {
  nlohmann::ordered_json j;
  j["error"] = error;
  j["error_description"] = description;
  return j.dump();
}

LoginOutcome Failure(int status, const std::string& error, const std::string& description) {
  LoginOutcome o;
  o.Status = status;
  o.ErrorBody = ErrorJson(error, description);
  return o;
}

// The service refused the credentials or could not be reached: nothing stored changes.
LoginOutcome Refused(const Tokens& reply, bool refresh_grant) {
  const error::AccessToken err = reply.Error.value_or(error::AccessToken{});
  LogApiResponse("error", "POST", "/oauth/token", err.Error + " " + err.ErrorDescription, reply.Status);
  LoginOutcome o;
  const int status = reply.Status ? reply.Status : 503;
  if (status == 401 && err.IsOtpError()) {
    o = Failure(401, err.Error, err.ErrorDescription);
  } else if (status == 401) {
    o = Failure(401, "invalid_grant", kUnknownLogin);
  } else {
    o = Failure(status, "api_error", kNoService);
    if (refresh_grant) {
      if (auto* hub = Hooks().hub) push::PublishEvent(*hub, push::kAuthenticationFailed);
    }
  }
  if (auto hide = Hooks().HideMenuItems) hide();
  return o;
}

// Stores the new login-token row and removes every earlier one in one transaction, so a
// failure leaves the earlier login as it was.
Status ReplaceLoginRows(store::OauthAccessToken& row) {
  if (auto b = db::Exec("BEGIN IMMEDIATE"); !b) return Fail(b.error());
  auto id = store::AddOauthAccessToken(row);
  if (!id || *id <= 0) {
    db::Exec("ROLLBACK");
    return id ? Fail(ErrorKind::Db, "no new login-token row") : Fail(id.error());
  }
  auto gone = db::Exec("DELETE FROM oauth_access_tokens WHERE id <> ?", {db::V(*id)});
  if (!gone) {
    db::Exec("ROLLBACK");
    return Fail(gone.error());
  }
  if (auto c = db::Exec("COMMIT"); !c) {
    db::Exec("ROLLBACK");
    return Fail(c.error());
  }
  row.Id = *id;
  return Ok();
}

LoginOutcome Issued(const Tokens& reply, bool password_grant) {
  LogApiResponse("success", "POST", "/oauth/token", "", reply.Status);
  const response::AccessToken& service_tokens = *reply.Value;

  auto access = mime::RandStringBytesRmndr(64);
  auto refresh = mime::RandStringBytesRmndr(64);
  if (!access || !refresh) return Failure(401, "api_error", "Failed to make local tokens");

  // The account is read twice as the service expects; renewed pairs it may hand back are not
  // kept, since the tokens just issued are the newest.
  auto first = GetAccountInfo(service_tokens.AccessToken, service_tokens.RefreshToken);
  if (!first.Ok()) {
    LogApiResponse("error", "GET", "/account", "", first.Status);
    return Failure(401, "api_error", kNoService);
  }
  auto second = GetAccountInfo(service_tokens.AccessToken, service_tokens.RefreshToken);
  if (!second.Ok()) {
    LogApiResponse("error", "GET", "/account", "", second.Status);
    return Failure(401, "invalid_grant", kNoService);
  }
  // A token already expired by the local clock would be refused by the filter at once.
  if (Clock::System()->UnixSeconds() >= service_tokens.CreatedAt + service_tokens.ExpiresIn) {
    LogApiResponse("error", "GET", "/account", "", second.Status);
    return Failure(401, "invalid_grant", "Failed to login at local database");
  }

  store::OauthAccessToken row;
  row.ResourceOwnerId = static_cast<int>(first.Value->Id);
  row.ServerToken = service_tokens.AccessToken;
  row.ClientToken = *access;
  row.ClientRefreshToken = *refresh;
  row.ServerRefreshToken = service_tokens.RefreshToken;
  row.ExpiresIn = static_cast<int>(service_tokens.ExpiresIn);
  row.CreatedAt = static_cast<int>(service_tokens.CreatedAt);
  if (auto st = ReplaceLoginRows(row); !st) {
    log::Error("[login] the login-token row was not stored:", st.error().message);
    LoginOutcome o;
    o.Status = 401;
    o.ErrorBody = ErrorJson("sqlite", st.error().message);
    return o;
  }
  if (!store::CheckOauthAccessToken("bearer " + row.ClientToken)) {
    LogApiResponse("error", "GET", "/account", "", second.Status);
    return Failure(401, "invalid_grant", "Failed to login at local database");
  }
  LogApiResponse("success", "GET", "/account", "", second.Status);

  LoginOutcome o;
  o.Status = 200;
  o.Token = row;
  o.ServiceTokens = service_tokens;
  o.Account = *second.Value;
  if (o.Account.Status == "verified") o.Account.KezUser = true;
  SyncKezUser(o.Account);
  if (auto show = Hooks().DisplayMenuItems) show();
  if (password_grant) {
    const std::string rule(35, '=');
    log::Info("Account info:");
    log::Info(rule);
    log::Info("KEZ user id:", o.Account.Id);
    log::Info("Account status: " + o.Account.Status);
    log::Info("Public key available:", HasActivePublicEmailKey(o.Account));
    log::Info("Email accounts number:", o.Account.Emails.size());
    log::Info(rule);
  }
  return o;
}

}  // namespace

void SetLoginHooks(LoginHooks hooks) {
  g_hooks.Set(std::move(hooks));
}

LoginOutcome LoginWithPassword(const std::string& username, const std::string& password, const std::string& otp) {
  auto reply = NewAccessToken("password", username, HexEncode(Sha256(password)), otp);
  if (!reply.Ok()) return Refused(reply, false);
  return Issued(reply, true);
}

LoginOutcome LoginWithRefreshToken(const std::string& refresh_token) {
  auto row = store::GetOauthAccessTokenByRefreshToken(refresh_token);
  if (!row || refresh_token.empty()) return Failure(401, "invalid_grant", "Invalid refresh token");
  auto reply = RefreshToken("refresh_token", row->ServerRefreshToken);
  if (!reply.Ok()) return Refused(reply, true);
  return Issued(reply, false);
}

bool HasActivePublicEmailKey(const model::KezUser& user) {
  for (const auto& k : user.PgpKeys) {
    if (k.Active && k.KeyType == "public" && k.Purpose == "email") return true;
  }
  return false;
}

nlohmann::ordered_json AccountSummary(const model::KezUser& user, const SummaryCounts& counts) {
  nlohmann::ordered_json j;
  j["id"] = user.Id;
  j["kez_user"] = user.KezUser || user.Status == "verified";
  j["service_id"] = user.ServiceId;
  j["avatar_urls"] = json::Write(user.Avatar);
  j["first_name"] = user.FirstName;
  j["last_name"] = user.LastName;
  j["company_name"] = user.CompanyName;
  j["status"] = user.Status;
  j["primary_email_address"] = user.PrimaryEmailAddress;

  nlohmann::ordered_json primary = nullptr, statuses = nlohmann::ordered_json::array(),
                         list = nlohmann::ordered_json::array();
  bool settings_ok = false;
  for (const auto& a : counts.Accounts) {
    const bool has_settings = store::GetEmailSettingsByEmailAccountId(a.Id).has_value();
    settings_ok = settings_ok || has_settings;
    nlohmann::ordered_json s;
    s["email_account_id"] = a.Id;
    s["status"] = has_settings;
    statuses.push_back(std::move(s));
    nlohmann::ordered_json view = a.View ? *a.View : nlohmann::ordered_json::object();
    if (a.Email == user.PrimaryEmailAddress) primary = view;
    list.push_back(std::move(view));
  }
  j["primary_email"] = std::move(primary);
  j["email_settings_ok"] = settings_ok;
  j["pgp_key_ok"] = HasActivePublicEmailKey(user);
  j["email_settings_statuses"] = std::move(statuses);
  j["email_accounts"] = std::move(list);
  j["unread_emails"] = counts.UnreadEmails ? *counts.UnreadEmails : nlohmann::ordered_json::array();
  if (counts.FullyTrusted) j["fully_trusted"] = *counts.FullyTrusted;
  if (counts.MostlyTrusted) j["mostly_trusted"] = *counts.MostlyTrusted;
  j["total_notification"] = counts.TotalNotification;
  return j;
}

}  // namespace kez::service
