// Mail-account handlers: each reads the request, checks that the account is the current user's
// (another user's account answers as an unknown one unless a status of its own is given) and
// calls the accounts module; statuses and bodies are written here.
#include "api/email_addresses_controller.h"

#include <nlohmann/json.hpp>

#include "outgoing/signature_attachment.h"
#include "accounts/account_cleanup.h"
#include "accounts/account_setup.h"
#include "accounts/account_views.h"
#include "accounts/manual_settings.h"
#include "api/handler_support.h"
#include "api/passphrase_session.h"
#include "http/filters.h"
#include "http/routes.h"
#include "http/session.h"
#include "jobs/background.h"
#include "push/catalogue.h"
#include "service/api.h"
#include "service/api_json.h"
#include "service/json_codec.h"
#include "service/record_json.h"
#include "service/key_sync.h"
#include "service/kez_user_sync.h"
#include "store/account_settings.h"
#include "store/email_account.h"
#include "store/oauth_access_token.h"
#include "sync/interrupted_passes.h"
#include "util/api_log.h"
#include "util/log.h"

namespace kez::api {
namespace {

// Serves the current user's mail accounts: set-up, listing, removal, switches, signatures, fonts
// and server settings. Handlers with an id in the path load the row through PathAccount, which
// also tells a foreign account from an unknown one; setting changes are made on a local copy and
// written back. The list, the removal and the change of primary also call the service: they fetch
// the access tokens, judge the reply and store renewed tokens only after success. The push hub and
// the background jobs are captured by reference at binding, so both must outlive the router.
const char* const kController = "Email_addressesController";

// Only the space character is cut, as the web application sends the fields.
std::string TrimSpaces(const std::string& s) {
  // Inner spaces stay, as do tabs and line ends. For "  a b " the first kept position is 2 and the
  // last is 4, so 3 characters are taken: "a b". A text of spaces alone becomes empty and then
  // fails a Required rule.
  const auto first = s.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

// The account of that id, and whether it is another user's (then no account is given).
struct AccountLookup {
  // Filled only for an account of the current user, so a handler that checks this field alone
  // cannot reach another user's row.
  std::optional<store::EmailAccount> account;
  // Splits the empty case: true means the account exists but is another user's, false means it was
  // not found.
  bool foreign = false;
};
// Ids of 0 or less end here without a query; an absent or non-numeric id arrives as 0 and so
// counts as unknown. A failed read also counts as unknown.
AccountLookup FindAccount(int64_t id) {
  if (id <= 0) return {};
  auto a = store::GetEmailAccountById(id);
  if (!a) return {};
  if (a->EmailAccountKezUserId != store::GetCurrentKezUserId()) return {std::nullopt, true};
  return {*a, false};
}
AccountLookup PathAccount(const http::Request& req) { return FindAccount(WholeNumber(req.Param("id"))); }

// The current user's settings row, made with the defaults when there is none yet.
std::optional<store::AccountSettings> UserSettings() {
  // CheckAccountSettings must run before the read, since it is what creates a missing row. Callers
  // get nothing when there is no current user or the read fails, and then leave the settings
  // alone.
  auto user = CurrentUser();
  if (!user) return std::nullopt;
  service::CheckAccountSettings(*user);
  auto s = store::GetAccountSettingsByKezUserId(user->KezId);
  if (!s) return std::nullopt;
  return *s;
}

// The service's error record of a refused call ({} when none came).
template <class Reply>
std::string ErrorRecord(const Reply& reply) {
  // The fallback is an empty object, not an empty text, because callers send the result as a JSON
  // body.
  return reply.Error ? service::RecordJson(*reply.Error) : "{}";
}

// Shared by a first set-up and a rerun. A failed autoconfiguration is added beside the account
// instead of replacing it, so the caller still receives the account's view.
nlohmann::ordered_json SetupBody(const accounts::PasswordSetupOutcome& out) {
  nlohmann::ordered_json body;
  // The view arrives as JSON text and is parsed so that it nests as an object, not as a quoted
  // string. With exceptions switched off, malformed text gives a discarded value instead of a
  // throw.
  body["email_address"] = nlohmann::ordered_json::parse(out.ViewText, nullptr, false);
  if (out.SetupError) body["error"] = {{"error", "autoconfigure_error"}, {"error_description", *out.SetupError}};
  return body;
}

nlohmann::ordered_json AccountBody(const store::EmailAccount& a) {
  nlohmann::ordered_json body;
  body["email_address"] = accounts::GetSimpleJson(a);
  return body;
}

// The "enable" field: 0 or 1 (absent or not a number is 0); anything else is refused.
std::optional<int> EnableValue(const http::Request& req, http::Response& resp) {
  // A missing field therefore means "disable", while 2 or -1 is refused with 401.
  const int64_t v = WholeNumber(req.Input("enable"));
  if (v != 0 && v != 1) {
    AnswerError(resp, 401, "validation_error", "Invalid param");
    // The answer has already been written here, so a caller that gets nothing must return without
    // answering again.
    return std::nullopt;
  }
  return static_cast<int>(v);
}

// ---- set-up by password (the OAuth road is taken first when a code is sent) ----

void Post(http::Request& req, http::Response& resp) {
  const std::string code = req.Input("oauth_code");
  // A code decides the road alone: the password is not read and the field rules below are not
  // applied. The e-mail and name go on untrimmed here.
  if (!code.empty()) {
    accounts::OauthSetup setup;
    setup.Code = code;
    setup.Provider = req.Input("oauth_service");
    setup.AccountId = WholeNumber(req.Input("email_account_id"));
    setup.SessionPassphrase = PassphraseFromSession(req, store::GetCurrentKezUserId());
    setup.Email = req.Input("email");
    setup.Personal = req.Input("personal");
    auto answer = accounts::SetUpByOauthCode(setup);
    // An outcome without a body is answered by its status alone, since an empty text would not be
    // valid JSON.
    if (answer.Body.empty()) return AnswerStatus(resp, answer.Status);
    return AnswerJsonText(resp, answer.Status, answer.Body);
  }

  accounts::PasswordSetup setup;
  setup.Email = TrimSpaces(req.Input("email"));
  setup.Personal = TrimSpaces(req.Input("personal"));
  // Taken as typed: spaces at either end may belong to the password.
  setup.Password = req.Input("password");
  using R = http::FieldRule;
  // The rules see the trimmed values, so an e-mail made of spaces is refused as missing.
  if (auto invalid = http::IsValid({{"Email", setup.Email, {{R::Email}, {R::Required}}},
                                    {"Password", setup.Password, {{R::Required}}}})) {
    return resp.Json(401, invalid->ToJson());
  }
  const int64_t account_id = WholeNumber(req.Input("email_account_id"));
  log::Info("emailAccountId", account_id);
  setup.SessionPassphrase = PassphraseFromSession(req, store::GetCurrentKezUserId());

  // A positive id repeats the set-up of an existing account; 0, which is also what an absent id
  // gives, adds a new one.
  if (account_id > 0) {
    auto out = accounts::RerunPasswordSetup(account_id, setup);
    if (out.NotFound) return AnswerStatus(resp, 404);
    // Both statuses carry the account. 203 says that its set-up met an error, described in the
    // body; 201 says that it did not.
    return AnswerJson(resp, out.SetupError ? 203 : 201, SetupBody(out));
  }
  auto out = accounts::AddPasswordAccount(setup);
  // Refusal and storage failure are ruled out before the body is built, because only then is there
  // an account to show.
  if (out.Refused) return AnswerError(resp, out.Refused->Status, out.Refused->Error.Error, out.Refused->Error.ErrorDescription);
  if (out.StoreError) return AnswerError(resp, 500, "store_error", "The mail account could not be stored");
  AnswerJson(resp, out.SetupError ? 203 : 201, SetupBody(out));
}

// ---- the account list and one account ----

void GetAll(http::Request& req, http::Response& resp, push::Hub& hub, jobs::Background& background) {
  auto [access, refresh] = store::GetKezAPIAccessToken();
  auto reply = service::GetAccountInfo(access, refresh);
  // A 200 without a value is treated as a failure too, since everything below reads the record.
  if (reply.Status != 200 || !reply.Value) {
    LogApiResponse("error", "GET", "account/", reply.Error ? reply.Error->ErrorDescription : "", ReplyStatusCode(reply));
    return AnswerJsonText(resp, ReplyStatusCode(reply), ErrorRecord(reply));
  }
  StoreRenewedTokens(reply);
  LogApiResponse("success", "GET", "account/", "", reply.Status);
  service::model::KezUser record = *reply.Value;
  if (record.Status == "deleted") {
    // The local clean-up comes before the session step, so it is done even when no session can be
    // started.
    accounts::ProcessAccountDeletion(record.Id, background.Cron(), background.Queue());
    if (auto session = req.StartSession()) {
      session->Delete(http::kCurrentAccessTokenKey);
      // The remembered passphrase is stored under a key made from the user's id, so it has to be
      // deleted separately from the access token.
      session->Delete(http::PassphraseSessionKey(record.Id));
      push::PublishEvent(hub, push::kAccountDeleted);
    } else {
      log::Error("Session start error");
    }
    // The user is gone either way: the browser must log in again.
    return AnswerStatus(resp, 401);
  }
  nlohmann::ordered_json body;
  // With a local user row the answer lists the stored accounts; without one it shows the service's
  // record as received.
  if (auto user = store::GetKezUserByKezId(store::GetCurrentKezUserId())) {
    // Set before the sync, which is handed this record.
    if (record.Status == "verified") record.KezUser = true;
    service::SyncKezUserData(*user, record);
    // The addresses are synced before the list below is read, so the answer can show what the
    // service has just reported.
    service::SyncEmails(*user, record.Emails, record.EmailsListed);
    // Starts as an array so that a user without accounts, or a failed list read, answers [] and
    // not null.
    body["email_addresses"] = nlohmann::ordered_json::array();
    if (auto list = accounts::GetAllEmailAccountWithSettings(user->KezId, "")) {
      for (auto& item : *list) {
        // The attachments are not part of the listed item and must be filled in before it is
        // turned into JSON.
        item.SignatureAttachments = outgoing::SignatureAttachmentsJson(item.Id, user->KezId);
        body["email_addresses"].push_back(accounts::ToJson(item));
      }
    }
  } else {
    body["email_addresses"] = service::json::Write(record);
  }
  AnswerJson(resp, 200, body);
}

void GetOne(http::Request& req, http::Response& resp) {
  auto found = PathAccount(req);
  // This handler tells the two cases apart: 403 for another user's account, 404 for an unknown
  // one. Delete and the switches answer 404 for both.
  if (found.foreign) return AnswerStatus(resp, 403);
  if (!found.account) return AnswerStatus(resp, 404);
  nlohmann::ordered_json body;
  body["email_address"] = accounts::GetJson(*found.account);
  AnswerJson(resp, 200, body);
}

// ---- removal ----

void Delete(http::Request& req, http::Response& resp) {
  auto found = PathAccount(req);
  if (!found.account) return AnswerStatus(resp, 404);
  // Refers to the copy held in found, so its fields can still be read after the stored row has
  // been removed.
  const store::EmailAccount& a = *found.account;
  // The primary account cannot be removed; another one has to be made primary first.
  if (a.EmailAccountIsPrimary == 1) return AnswerStatus(resp, 403);
  auto [access, refresh] = store::GetKezAPIAccessToken();
  auto reply = service::DeleteEmailAccount(access, refresh, a.EmailAccountKezEmailAccountId);
  const std::string path = "emails/" + std::to_string(a.EmailAccountKezEmailAccountId);
  // Only 204 counts as removed at the service, and only then is the address taken out of the
  // user's key.
  if (reply.Status == 204) {
    StoreRenewedTokens(reply);
    LogApiResponse("success", "DELETE", path, "", reply.Status);
    if (auto user = CurrentUser()) {
      const std::string passphrase =
          accounts::PassphraseFor(*user, PassphraseFromSession(req, user->KezId), "DeleteEmailAccount");
      // Changing the key needs the passphrase. Without one, or when the change fails, PushSyncUid
      // is called instead; neither case stops the removal of the account below.
      if (passphrase.empty()) {
        log::Error("DeleteEmailAccount :: empty passphrase");
        accounts::PushSyncUid();
      } else if (auto st = service::DeleteUserIdFromKey(*user, a.EmailAccountEmail, passphrase); !st) {
        accounts::PushSyncUid();
        log::Error("DeleteUserIdFromKey error", st.error().message);
      }
    }
  } else {
    LogApiResponse("error", "DELETE", path, "", ReplyStatusCode(reply));
  }
  // The user asked for the account to go: it goes here whatever the service answered, and the
  // answer carries the service's status (a refusal tells the web application the address may
  // still be registered there).
  (void)accounts::RemoveEmailAccountData(a);
  // Passes a lost connection cut off would otherwise be kept for an account that is gone.
  sync::DropInterruptedPasses(a.Id);
  AnswerStatus(resp, ReplyStatusCode(reply));
}

// ---- switches ----

void Enable(http::Request& req, http::Response& resp) {
  // The value is checked before the account, so a bad one answers 401 even for an unknown id.
  auto enable = EnableValue(req, resp);
  if (!enable) return;
  auto found = PathAccount(req);
  if (!found.account) return AnswerStatus(resp, 404);
  store::EmailAccount a = *found.account;
  // Only switching off is refused for the primary account; switching it on passes.
  if (*enable == 0 && a.EmailAccountIsPrimary == 1) {
    return AnswerError(resp, 403, "validation_error", "Primary email can't be disabled.");
  }
  a.EmailAccountEnabled = *enable;
  (void)store::UpdateEmailAccountById(a);
  // Follows the requested value, not a change of it: enabling an account that is already enabled
  // calls StartIdle again.
  if (*enable == 1) accounts::StartIdle(a.Id);
  else accounts::StopIdle(a.Id);
  AnswerStatus(resp, 204);
}

void EnableConversationView(http::Request& req, http::Response& resp) {
  auto enable = EnableValue(req, resp);
  if (!enable) return;
  auto found = PathAccount(req);
  if (!found.account) return AnswerStatus(resp, 404);
  store::EmailAccount a = *found.account;
  // The column is a bool here, unlike EmailAccountEnabled, which takes the number itself.
  a.ConversationViewEnabled = *enable == 1;
  (void)store::UpdateEmailAccountById(a);
  AnswerStatus(resp, 204);
}

void MakePrimary(http::Request& req, http::Response& resp) {
  auto found = PathAccount(req);
  if (found.foreign) return AnswerStatus(resp, 403);
  if (!found.account) return AnswerStatus(resp, 404);
  store::EmailAccount a = *found.account;
  auto [access, refresh] = store::GetKezAPIAccessToken();
  // The service is asked first. If it refuses, the handler returns before any local row changes,
  // so the local primary does not drift from the service's.
  auto reply = service::UpdateUser(access, refresh, {{"email", a.EmailAccountEmail}});
  if (reply.Status != 200 || !reply.Value) return AnswerJsonText(resp, ReplyStatusCode(reply), ErrorRecord(reply));
  StoreRenewedTokens(reply);
  const int64_t user = store::GetCurrentKezUserId();
  db::ListQuery q;
  q.filter = {{"EmailAccountIsPrimary", db::V(1)}, {"EmailAccountKezUserId", db::V(user)}};
  q.limit = -1;
  if (auto primaries = store::GetAllEmailAccount(q)) {
    // Clears the mark on each row found, so more than one primary is put right as well. The chosen
    // account may be among them; it gets its mark back below.
    for (auto p : *primaries) {
      p.EmailAccountIsPrimary = 0;
      (void)store::UpdateEmailAccountById(p);
    }
  }
  // Read before the flag is overwritten, since it decides whether idle has to be started: an
  // account that was already enabled is left as it runs.
  const bool was_enabled = a.EmailAccountEnabled == 1;
  a.EmailAccountIsPrimary = 1;
  a.EmailAccountEnabled = 1;
  // Read before the service call: the two columns alone.
  (void)store::MakeEmailAccountPrimary(a.Id);
  if (!was_enabled) accounts::StartIdle(a.Id);
  if (auto u = CurrentUser()) {
    // The user row holds the primary address as well and has to follow the account's mark.
    u->PrimaryEmailAddress = a.EmailAccountEmail;
    (void)store::UpdateKezUserById(*u);
  }
  AnswerJsonText(resp, 200, "true");
}

// ---- signatures and fonts ----

void SaveSignature(http::Request& req, http::Response& resp) {
  const std::string signature = req.Input("signature");
  auto found = PathAccount(req);
  if (!found.account) return AnswerStatus(resp, 404);
  // A signature for one account ends the "global" mode. The settings are written only when the
  // type changes.
  if (auto settings = UserSettings(); settings && settings->SignatureType != "individual") {
    settings->SignatureType = "individual";
    (void)store::UpdateAccountSettingsById(*settings);
  }
  store::EmailAccount a = *found.account;
  // An empty signature is accepted and clears the stored one.
  a.Signature = signature;
  (void)store::UpdateEmailAccountById(a);
  AnswerStatus(resp, 204);
}

void SaveSignatureForAll(http::Request& req, http::Response& resp) {
  const std::string signature = req.Input("signature");
  db::ListQuery q;
  // Filters by user alone, so disabled accounts get the signature too.
  q.filter = {{"EmailAccountKezUserId", db::V(static_cast<int64_t>(store::GetCurrentKezUserId()))}};
  q.limit = -1;
  if (auto all = store::GetAllEmailAccount(q)) {
    for (auto a : *all) {
      a.Signature = signature;
      (void)store::UpdateEmailAccountById(a);
    }
  }
  // The text is stored twice, in each account above and here in the settings. A later
  // SaveSignature changes the type and its own account but leaves this text in place.
  if (auto settings = UserSettings()) {
    settings->SignatureType = "global";
    settings->Signature = signature;
    (void)store::UpdateAccountSettingsById(*settings);
  }
  AnswerStatus(resp, 204);
}

void SaveFontSettings(http::Request& req, http::Response& resp) {
  const std::string name = req.Input("name");
  const std::string value = req.Input("value");
  using R = http::FieldRule;
  // An empty value is refused with 401, so a font setting cannot be cleared through this handler.
  if (auto invalid = http::IsValid({{"Name", name, {{R::Required}}}, {"Value", value, {{R::Required}}}})) {
    return resp.Json(401, invalid->ToJson());
  }
  // The name selects a column by member pointer, so one write below serves all three settings.
  // Another name answers 403 before the account or the settings are touched.
  std::string store::EmailAccount::*field = nullptr;
  if (name == "compose_email_font_family") field = &store::EmailAccount::ComposeEmailFontFamily;
  else if (name == "message_list_font_settings") field = &store::EmailAccount::MessageListFontSettings;
  else if (name == "message_view_font_settings") field = &store::EmailAccount::MessageViewFontSettings;
  else return AnswerStatus(resp, 403);
  auto found = PathAccount(req);
  if (!found.account) return AnswerStatus(resp, 404);
  // As with signatures, a setting for one account ends the shared mode.
  if (auto settings = UserSettings(); settings && settings->FontSettingsType != "individual") {
    settings->FontSettingsType = "individual";
    (void)store::UpdateAccountSettingsById(*settings);
  }
  store::EmailAccount a = *found.account;
  a.*field = value;
  (void)store::UpdateEmailAccountById(a);
  AnswerStatus(resp, 204);
}

// ---- folder check ----

void CheckMail(http::Request& req, http::Response& resp, jobs::Background& background) {
  // The id comes from a request field here, not from the path, so FindAccount is called directly.
  // An unknown account answers 401.
  auto found = FindAccount(WholeNumber(req.Input("email_account_id")));
  if (found.foreign) return AnswerStatus(resp, 403);
  if (!found.account) return AnswerStatus(resp, 401);
  auto st = background.ScheduleCheckEmailTask(store::GetCurrentKezUserId(), found.account->Id, req.Input("folder"));
  // A failure to schedule is only logged; the answer below stays the same.
  if (!st) log::Error("ScheduleCheckEmailTask failed", st.error().message);
  // The body is a JSON string, hence the inner quotes. It is sent once scheduling has been tried,
  // without waiting for the mail check itself.
  AnswerJsonText(resp, 201, "\"done\"");
}

// ---- manual server settings ----

void Put(http::Request& req, http::Response& resp) {
  auto found = PathAccount(req);
  if (found.foreign) return AnswerStatus(resp, 403);
  if (!found.account) return AnswerStatus(resp, 401);
  store::EmailAccount a = *found.account;
  // The name is saved before the server settings are checked, so it stays changed even if they are
  // refused below. An empty name leaves the stored one as it is.
  if (const std::string personal = TrimSpaces(req.Input("personal")); !personal.empty()) {
    a.EmailAccountPersonalString = personal;
    (void)store::UpdateEmailAccountById(a);
  }
  accounts::ManualServerSettings in;
  in.IncomingUsername = TrimSpaces(req.Input("incoming_username"));
  in.OutgoingUsername = TrimSpaces(req.Input("outgoing_username"));
  in.IncomingServerHost = TrimSpaces(req.Input("incoming_server_host"));
  in.OutgoingServerHost = TrimSpaces(req.Input("outgoing_server_host"));
  in.IncomingServerType = req.Input("incoming_server_type");
  in.OutgoingServerType = req.Input("outgoing_server_type");
  in.IncomingSecurityType = req.Input("incoming_security_type");
  in.OutgoingSecurityType = req.Input("outgoing_security_type");
  // Passwords are not trimmed, unlike the user names and hosts.
  in.IncomingPassword = req.Input("incoming_password");
  in.OutgoingPassword = req.Input("outgoing_password");
  in.IncomingServerPort = static_cast<int>(WholeNumber(TrimSpaces(req.Input("incoming_server_port"))));
  in.OutgoingServerPort = static_cast<int>(WholeNumber(TrimSpaces(req.Input("outgoing_server_port"))));
  // An absent, non-numeric or negative port falls back to the default for the chosen security
  // type. This has to come before the rules, which then see the port that will be used.
  if (in.IncomingServerPort <= 0) in.IncomingServerPort = accounts::DefaultIncomingPort(in.IncomingSecurityType);
  if (in.OutgoingServerPort <= 0) in.OutgoingServerPort = accounts::DefaultOutgoingPort(in.OutgoingSecurityType);

  using R = http::FieldRule;
  // The account's stored address is checked along with the fields sent, so a row with a malformed
  // address is refused too.
  if (auto invalid = http::IsValid({{"EmailAddress", a.EmailAccountEmail, {{R::Required}, {R::Email}}},
                                    {"IncomingUsername", in.IncomingUsername, {{R::Required}}},
                                    {"IncomingServerType", in.IncomingServerType, {{R::Required}}},
                                    {"IncomingServerHost", in.IncomingServerHost, {{R::Required}}},
                                    {"IncomingServerPort", std::to_string(in.IncomingServerPort), {{R::Required}}},
                                    {"OutgoingUsername", in.OutgoingUsername, {{R::Required}}},
                                    {"OutgoingServerType", in.OutgoingServerType, {{R::Required}}},
                                    {"OutgoingServerHost", in.OutgoingServerHost, {{R::Required}}},
                                    {"OutgoingServerPort", std::to_string(in.OutgoingServerPort), {{R::Required}}},
                                    {"OutgoingSecurityType", in.OutgoingSecurityType, {{R::Required}}}})) {
    return resp.Json(401, invalid->ToJson());
  }
  auto out = accounts::SaveManualServerSettings(a, in);
  // Only 201 returns the account. Other outcomes carry an error pair when there is one, and a bare
  // status otherwise.
  if (out.Status == 201) return AnswerJson(resp, 201, AccountBody(a));
  if (out.Error) return AnswerError(resp, out.Status, out.Error->first, out.Error->second);
  AnswerStatus(resp, out.Status);
}

}  // namespace

// Handlers that need the hub or the background jobs are wrapped in lambdas to fit the two-argument
// handler type; the others are bound directly.
Status BindEmailAddressesRoutes(http::Router& router, push::Hub& hub, jobs::Background& background) {
  const std::initializer_list<std::pair<const char*, http::Handler>> routes = {
      {"post:Post", Post},
      {"get:GetAll", [&hub, &background](http::Request& req, http::Response& resp) { GetAll(req, resp, hub, background); }},
      {"get:GetOne", GetOne},
      {"put:Put", Put},
      {"delete:Delete", Delete},
      {"put:Enable", Enable},
      {"put:EnableConversationView", EnableConversationView},
      {"put:MakePrimary", MakePrimary},
      {"put:SaveSignature", SaveSignature},
      {"put:SaveSignatureForAll", SaveSignatureForAll},
      {"put:SaveFontSettings", SaveFontSettings},
      {"get:CheckMail", [&background](http::Request& req, http::Response& resp) { CheckMail(req, resp, background); }},
  };
  for (const auto& [mapping, handler] : routes) {
    // The first mapping that fails ends the binding and its error is returned. Routes bound before
    // it are not undone here.
    if (auto st = router.Bind(kController, mapping, handler); !st) return st;
  }
  return Ok();
}

}  // namespace kez::api
