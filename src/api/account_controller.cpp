// Service-account handlers: each one forwards its form to one call of the service and answers
// with the service's status and record; the summary, the deletion, the settings and the logout
// also change what is kept locally.
#include "api/account_controller.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <thread>
#include <nlohmann/json.hpp>

#include "accounts/account_cleanup.h"
#include "api/account_summary.h"
#include "api/handler_support.h"
#include "api/passphrase_session.h"
#include "http/filters.h"
#include "http/multipart.h"
#include "http/routes.h"
#include "http/session.h"
#include "jobs/background.h"
#include "push/catalogue.h"
#include "push/hub.h"
#include "service/api.h"
#include "service/kez_user_sync.h"
#include "service/record_json.h"
#include "store/account_settings.h"
#include "store/oauth_access_token.h"
#include "util/api_log.h"
#include "util/encoding.h"
#include "util/log.h"
#include "util/text.h"

namespace kez::api {
namespace {

const char* const kController = "AccountController";

using Rule = http::FieldRule;

// The service receives a password only as the lower-case hex SHA-256 of its UTF-8 bytes.
std::string TransformPassword(const std::string& password) { return HexEncode(Sha256(password)); }

void LogCall(bool ok, const char* method, const std::string& path, const std::string& result, int status) {
  LogApiResponse(ok ? "success" : "error", method, path, result, status);
}

// A status with the body true/false the yes/no calls answer; 204 carries none.
void AnswerYesNo(http::Response& resp, const service::YesNo& reply) {
  const int status = ReplyStatusCode(reply);
  if (status == 204) return AnswerStatus(resp, 204);
  AnswerJsonText(resp, status, reply.Yes ? "true" : "false");
}

// The login of this browser and of every other one ends, with the user's remembered passphrase.
// False when the request's session cannot be opened (nothing of it is then changed).
bool ForgetBrowserLogins(http::Request& req, int64_t user) {
  auto session = req.StartSession();
  if (!session) {
    log::Error("Session start error");
    return false;
  }
  session->Delete(http::kCurrentAccessTokenKey);
  session->Delete(http::PassphraseSessionKey(user));
  if (req.sessions) {
    req.sessions->DeleteFromAll(http::kCurrentAccessTokenKey);
    req.sessions->DeleteFromAll(http::PassphraseSessionKey(user));
  }
  return true;
}

// Pushes ACCOUNT_DELETED and waits a moment until the hub has offered it: a browser receives
// pushes only while its session holds a login, and the caller removes the logins next.
void PushAccountDeleted(push::Hub& hub) {
  const std::string content = push::EventContent(push::kAccountDeleted);
  push::PublishEvent(hub, push::kAccountDeleted);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < deadline) {
    if (hub.Pending() == 0) {
      auto archive = hub.Archive();
      if (std::any_of(archive.begin(), archive.end(), [&](const push::Event& e) { return e.Content == content; })) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// POST /api/account: sign-up, no login involved.
void Post(http::Request& req, http::Response& resp) {
  const std::string first = req.Input("first_name"), last = req.Input("last_name"), email = req.Input("email"),
                    password = req.Input("password");
  if (auto bad = http::IsValid({{"FirstName", first, {{Rule::Required}}},
                                {"LastName", last, {{Rule::Required}}},
                                {"Email", email, {{Rule::Email}, {Rule::Required}}},
                                {"Password", password, {{Rule::Required}, {Rule::MinSize, 8}}}})) {
    return AnswerJsonText(resp, 401, bad->ToJson());
  }
  auto reply = service::CreateNewUser(email, first, last, TransformPassword(password));
  std::string body = ReplyBody(reply);
  LogCall(reply.Status == 201, "POST", "/account", body, reply.Status);
  AnswerJsonText(resp, ReplyStatusCode(reply), std::move(body));
}

// GET /api/account (and /api/accounts/*): the summary the web application starts with.
void GetAll(http::Request& req, http::Response& resp, const AccountRouteDeps& deps) {
  auto [access, refresh] = store::GetKezAPIAccessToken();
  auto reply = service::GetAccountInfo(access, refresh);
  if (reply.Status != 200 || !reply.Value) {
    std::string body = ReplyBody(reply);
    LogCall(false, "GET", "/account", body, reply.Status);
    return AnswerJsonText(resp, ReplyStatusCode(reply), std::move(body));
  }
  StoreRenewedTokens(reply);
  service::model::KezUser user = std::move(*reply.Value);
  LogCall(true, "GET", "/account", "", reply.Status);
  if (user.Status == "deleted") {
    accounts::ProcessAccountDeletion(user.Id, deps.background->Cron(), deps.background->Queue());
    // Whatever the session, the login is gone: the rows went with the local wipe.
    if (req.StartSession()) {
      PushAccountDeleted(*deps.hub);
      ForgetBrowserLogins(req, user.Id);
    } else {
      log::Error("Session start error");
    }
    return AnswerStatus(resp, 401);
  }
  if (user.Status == "verified") user.KezUser = true;
  // The profile only: the summary must not prune the mail accounts the service does not list.
  if (auto local = store::GetKezUserByKezId(user.Id)) {
    service::SyncKezUserData(*local, user);
    local->Otp = user.Otp;
    if (auto st = store::UpdateKezUserById(*local); !st) log::Error("[account summary]", st.error().message);
  } else {
    service::SyncKezUser(user);
  }
  contacts::FilterMap filter;
  for (const char* key : {"order_by", "order_dir", "limitstart", "limit", "q"}) filter[key] = req.Input(key);
  nlohmann::ordered_json answer;
  answer["account"] = AccountSummary(user, store::GetCurrentKezUserId(), filter);
  AnswerJson(resp, 200, answer);
}

// The profile changes of PUT /api/account, from a form or a multipart body with an "avatar" file.
struct ProfileChanges {
  service::StringMap members;
  std::optional<http::ValidationError> error;
};

ProfileChanges ReadProfileChanges(const http::Request& req) {
  ProfileChanges out;
  std::vector<http::MultipartPart> parts;
  if (StartsWithIgnoreCase(req.Header("Content-Type"), "multipart/form-data")) {
    auto read = http::ReadMultipart(req, SIZE_MAX);
    if (!read) {
      out.error = http::ValidationError{"upload", read.error().message};
      return out;
    }
    parts = std::move(*read);
  }
  auto value = [&](const char* key) {
    if (auto* p = http::FindPart(parts, key); p && p->filename.empty()) return p->data;
    return req.Input(key);
  };
  for (const char* key : {"email", "first_name", "last_name"}) {
    if (std::string v = value(key); !v.empty()) out.members[key] = std::move(v);
  }
  const http::MultipartPart* avatar = nullptr;
  for (const auto& p : parts) {
    if (p.name == "avatar" && !p.filename.empty()) {
      avatar = &p;
      break;
    }
  }
  if (!avatar) {
    log::Info("No avatar file was uploaded");
    return out;
  }
  // Only the last element of the sent name: it names the picture, never a place.
  std::string name = avatar->filename;
  if (auto slash = name.find_last_of("/\\"); slash != std::string::npos) name = name.substr(slash + 1);
  const auto dot = name.rfind('.');
  const std::string ext = dot == std::string::npos ? "" : ToLower(name.substr(dot));
  if (ext != ".jpg" && ext != ".png" && ext != ".gif" && ext != ".jpeg") {
    out.error = http::ValidationError{"upload", "Invalid extension. " + ext};
    return out;
  }
  out.members["avatar"] = Base64Encode(avatar->data);
  out.members["avatar_filename"] = name;
  return out;
}

// PUT /api/account: the profile at the service.
void Put(http::Request& req, http::Response& resp) {
  auto changes = ReadProfileChanges(req);
  if (changes.error) return AnswerJsonText(resp, 401, changes.error->ToJson());
  if (changes.members.empty()) return AnswerError(resp, 401, "validation_error", "No Update field found");
  auto [access, refresh] = store::GetKezAPIAccessToken();
  auto reply = service::UpdateUser(access, refresh, changes.members);
  std::string body = ReplyBody(reply);
  const bool ok = reply.Status == 200 && reply.Value;
  if (ok) StoreRenewedTokens(reply);
  LogCall(ok, "PUT", "/account", body, reply.Status);
  AnswerJsonText(resp, ReplyStatusCode(reply), std::move(body));
}

// PUT /api/account/password.
void ChangePassword(http::Request& req, http::Response& resp) {
  const std::string old_password = req.Input("old_password"), new_password = req.Input("new_password");
  if (auto bad = http::IsValid({{"OldPassword", old_password, {{Rule::Required}}},
                                {"NewPassword", new_password, {{Rule::Required}}}})) {
    return AnswerJsonText(resp, 401, bad->ToJson());
  }
  auto [access, refresh] = store::GetKezAPIAccessToken();
  auto reply = service::ChangePassword(access, refresh, TransformPassword(old_password), TransformPassword(new_password));
  // A renewal replaced the pair at the service whatever the answer: the old pair no longer works.
  StoreRenewedTokens(reply);
  LogCall(reply.Status == 204, "PUT", "account/password", reply.Yes ? "true" : "false", reply.Status);
  AnswerYesNo(resp, reply);
}

// PUT /api/account/verify: the code the service mailed at sign-up.
void Verify(http::Request& req, http::Response& resp) {
  const std::string code = req.Input("code");
  if (auto bad = http::IsValid({{"Code", code, {{Rule::Required}}}})) return AnswerJsonText(resp, 401, bad->ToJson());
  auto [access, refresh] = store::GetKezAPIAccessToken();
  auto reply = service::VerifyAccount(code, access, refresh);
  StoreRenewedTokens(reply);
  AnswerYesNo(resp, reply);
}

// DELETE /api/account: the service deletes the account; on its 204 everything stored about the
// user goes, with the browser's login and remembered passphrase.
void Delete(http::Request& req, http::Response& resp, const AccountRouteDeps& deps) {
  const int64_t user = store::GetCurrentKezUserId();
  log::Info("Deleteing account Delete", user);
  auto [access, refresh] = store::GetKezAPIAccessToken();
  auto reply = service::DeleteKezAccount(access, refresh);
  StoreRenewedTokens(reply);
  if (reply.Status == 204) {
    LogCall(true, "DELETE", "account/", "", reply.Status);
    accounts::ProcessAccountDeletion(user, deps.background->Cron(), deps.background->Queue());
    ForgetBrowserLogins(req, user);
  } else {
    LogCall(false, "DELETE", "account/", "", reply.Status);
  }
  AnswerStatus(resp, ReplyStatusCode(reply));
}

// POST /api/account/email_check: whether an address is still free for a sign-up.
void EmailCheck(http::Request& req, http::Response& resp) {
  const std::string email = req.Input("email");
  if (auto bad = http::IsValid({{"Email", email, {{Rule::Email}, {Rule::Required}}}})) {
    return AnswerJsonText(resp, 401, bad->ToJson());
  }
  auto reply = service::EmailCheck(email);
  std::string body = ReplyBody(reply);
  LogCall(reply.Status == 201, "POST", "/email_check", body, reply.Status);
  AnswerJsonText(resp, ReplyStatusCode(reply), std::move(body));
}

// GET /api/account/one_time_token: a link that opens the account's page on the web site. The
// token logs the browser in there, so it is never logged.
void OneTimeToken(http::Response& resp, const AccountRouteDeps& deps) {
  auto [access, refresh] = store::GetKezAPIAccessToken();
  auto reply = service::GetAccountDashboardOneTimeToken(access, refresh);
  if (reply.Status != 200 || !reply.Value) {
    std::string body = ReplyBody(reply);
    LogCall(false, "GET", "account/one-time-token", body, reply.Status);
    return AnswerJsonText(resp, ReplyStatusCode(reply), std::move(body));
  }
  StoreRenewedTokens(reply);
  LogCall(true, "GET", "account/one-time-token", "", reply.Status);
  nlohmann::ordered_json j;
  j["account_dashboard_url"] = deps.website_base + "account/dashboard/?id=" + std::to_string(reply.Value->Id) +
                               "&token=" + reply.Value->Token;
  AnswerJson(resp, 200, j);
}

// GET /api/account/2fa/qr: the picture of the two-factor secret. The picture holds the secret,
// so only the outcome is logged.
void TwoFAQR(http::Request& req, http::Response& resp) {
  const std::string size = req.Input("size");
  auto [access, refresh] = store::GetKezAPIAccessToken();
  auto reply = service::GetAccount2FAQR(access, refresh, size);
  const std::string path = "account/2fa/qr?size=" + size;
  if (reply.Status != 200 || !reply.Value) {
    std::string body = reply.Error ? service::RecordJson(*reply.Error) : "{}";
    LogCall(false, "GET", path, body, reply.Status);
    return AnswerJsonText(resp, ReplyStatusCode(reply), std::move(body));
  }
  StoreRenewedTokens(reply);
  LogCall(true, "GET", path, "", reply.Status);
  nlohmann::ordered_json j;
  j["base64_qr_image"] = "data:image/png;base64, " + Base64Encode(*reply.Value);
  AnswerJson(resp, 200, j);
}

// PUT /api/account/2fa: switches the two-factor login with a current code.
void Update2FASettings(http::Request& req, http::Response& resp) {
  const std::string otp = req.Input("otp"), enabled = req.Input("enabled");
  if (auto bad = http::IsValid({{"Otp", otp, {{Rule::Required}}}, {"Enabled", enabled, {{Rule::Required}}}})) {
    return AnswerJsonText(resp, 401, bad->ToJson());
  }
  auto [access, refresh] = store::GetKezAPIAccessToken();
  auto reply = service::UpdateAccountOTP(access, refresh, otp, enabled);
  StoreRenewedTokens(reply);
  std::string body = reply.OtpError ? service::RecordJson(*reply.OtpError) : ReplyBody(reply);
  AnswerJsonText(resp, ReplyStatusCode(reply), std::move(body));
}

// ---- settings ----

// The settings that can be saved, in the order the web application knows them.
const char* const kSettingNames[] = {"encrypt_email",
                                     "verify_email",
                                     "remember_passphrase",
                                     "check_for_new_email_interval",
                                     "signature",
                                     "invite_accept_notification",
                                     "invite_request_notification",
                                     "global_font",
                                     "theme",
                                     "display_density",
                                     "compose_email_font_family",
                                     "message_list_font_settings",
                                     "message_view_font_settings",
                                     "font_settings_type"};

// A setting's integer: a text that is no decimal number of the column's range is 0.
int SettingInteger(const std::string& text) {
  auto n = ParseInt64(text);
  if (!n || *n < INT_MIN || *n > INT_MAX) return 0;
  return static_cast<int>(*n);
}

void SettingsNotFound(http::Response& resp) {
  AnswerError(resp, 401, "DB error", "Settings not found for the user");
}

// PUT /api/account/settings: one setting of the logged-in user.
void SaveSettings(http::Request& req, http::Response& resp, const AccountRouteDeps& deps) {
  const std::string name = req.Input("name"), value = req.Input("value");
  // An empty signature is a choice (no signature), so only the other settings need a value.
  if (name != "signature") {
    if (auto bad = http::IsValid({{"Name", name, {{Rule::Required}}}, {"Value", value, {{Rule::Required}}}})) {
      return AnswerJsonText(resp, 401, bad->ToJson());
    }
  }
  if (std::find(std::begin(kSettingNames), std::end(kSettingNames), name) == std::end(kSettingNames)) {
    return AnswerStatus(resp, 403);
  }
  const int64_t user = store::GetCurrentKezUserId();
  auto settings = store::GetAccountSettingsByKezUserId(user);
  if (!settings) return SettingsNotFound(resp);
  store::AccountSettings& s = *settings;
  if (name == "encrypt_email") {
    s.EncryptEmail = SettingInteger(value);
  } else if (name == "verify_email") {
    s.VerifyEmail = SettingInteger(value);
  } else if (name == "remember_passphrase") {
    const std::string passphrase = value == store::kRememberNever ? "" : req.Input("passphrase");
    s.RememberPassphraseDuration = value;
    // "never" keeps nothing: the stored copy and its file go even when no passphrase is sent.
    if (value == store::kRememberNever) store::ForgetRememberedPassphrase(s);
    store::SetPassphraseValue(s, passphrase);
    SavePassphraseInSession(req, user, passphrase);
  } else if (name == "check_for_new_email_interval") {
    const int interval = SettingInteger(value);
    if (interval != s.CheckForNewEmailInterval) {
      s.CheckForNewEmailInterval = interval;
      deps.background->ResetMailCheckJobs(interval);
    }
  } else if (name == "signature") {
    s.Signature = value;
    s.SignatureType = "global";
  } else if (name == "invite_accept_notification") {
    s.InviteAcceptNotification = SettingInteger(value);
  } else if (name == "invite_request_notification") {
    s.InviteRequestNotification = SettingInteger(value);
  } else if (name == "global_font") {
    s.GlobalFont = value;
  } else if (name == "theme") {
    s.Theme = value;
  } else if (name == "display_density") {
    s.DisplayDensity = value;
  } else if (name == "compose_email_font_family") {
    s.ComposeEmailFontFamily = value;
    s.FontSettingsType = "global";
  } else if (name == "message_list_font_settings") {
    s.MessageListFontSettings = value;
    s.FontSettingsType = "global";
  } else if (name == "message_view_font_settings") {
    s.MessageViewFontSettings = value;
    s.FontSettingsType = "global";
  } else if (name == "font_settings_type") {
    s.FontSettingsType = value;
  }
  if (auto st = store::UpdateAccountSettingsById(s); !st) log::Error("[SaveSettings]", name, st.error().message);
  AnswerStatus(resp, 204);
}

// GET /api/account/settings.
void GetSettings(http::Response& resp, const AccountRouteDeps& deps) {
  const int64_t user = store::GetCurrentKezUserId();
  auto settings = store::GetAccountSettingsByKezUserId(user);
  if (!settings) return SettingsNotFound(resp);
  auto local = store::GetKezUserByKezId(user);
  if (!local) return SettingsNotFound(resp);
  nlohmann::ordered_json j;
  j["account_settings"] = AccountSettingsView(*settings, *local, deps.default_global_font);
  AnswerJson(resp, 200, j);
}

// DELETE /api/account/logout: the user's work on this device stops and every login goes.
void Logout(http::Request& req, http::Response& resp, const AccountRouteDeps& deps) {
  const int64_t user = store::GetCurrentKezUserId();
  deps.logout(user);
  ForgetBrowserLogins(req, user);
  AnswerStatus(resp, 204);
}

}  // namespace

Status BindAccountRoutes(http::Router& router, const AccountRouteDeps& deps) {
  if (!deps.hub || !deps.background || !deps.logout) {
    return Fail(ErrorKind::Invalid, "the account handlers need the push hub, the background work and the logout");
  }
  auto with_deps = [deps](void (*h)(http::Request&, http::Response&, const AccountRouteDeps&)) {
    return [deps, h](http::Request& req, http::Response& resp) { h(req, resp, deps); };
  };
  KEZ_CHECK(router.Bind(kController, "post:Post", Post));
  KEZ_CHECK(router.Bind(kController, "get:GetAll", with_deps(GetAll)));
  KEZ_CHECK(router.Bind(kController, "put:Put", Put));
  KEZ_CHECK(router.Bind(kController, "put:ChangePassword", ChangePassword));
  KEZ_CHECK(router.Bind(kController, "put:Verify", Verify));
  KEZ_CHECK(router.Bind(kController, "delete:Delete", with_deps(Delete)));
  KEZ_CHECK(router.Bind(kController, "post:EmailCheck", EmailCheck));
  KEZ_CHECK(router.Bind(kController, "get:OneTimeToken",
                        [deps](http::Request&, http::Response& resp) { OneTimeToken(resp, deps); }));
  KEZ_CHECK(router.Bind(kController, "get:TwoFAQR", TwoFAQR));
  KEZ_CHECK(router.Bind(kController, "put:Update2FASettings", Update2FASettings));
  KEZ_CHECK(router.Bind(kController, "put:SaveSettings", with_deps(SaveSettings)));
  KEZ_CHECK(router.Bind(kController, "get:GetSettings",
                        [deps](http::Request&, http::Response& resp) { GetSettings(resp, deps); }));
  return router.Bind(kController, "delete:Logout", with_deps(Logout));
}

}  // namespace kez::api
