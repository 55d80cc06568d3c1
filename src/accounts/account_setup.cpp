// Adding mail accounts by password and their removal: the service registration, the local row,
// the key pair's user ids, the automatic set-up with its progress events and the first fetch.
#include "accounts/account_setup.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "accounts/account_views.h"
#include "accounts/imap_connections.h"
#include "accounts/oauth.h"
#include "db/database.h"
#include "db/value.h"
#include "jobs/task.h"
#include "push/catalogue.h"
#include "service/api.h"
#include "service/current_login.h"
#include "service/key_sync.h"
#include "store/account_settings.h"
#include "store/email_attachment.h"
#include "store/email_settings.h"
#include "store/oauth_access_token.h"
#include "util/api_log.h"
#include "util/log.h"
#include "util/runtime_settings.h"
#include "util/text.h"

namespace kez::accounts {
namespace {

// Guards g_services, which SetSetupServices replaces and Services reads, possibly from different
// threads.
std::mutex g_services_mu;
SetupServices g_services;

// Hands out a copy, so the callbacks in it run with the lock released. The mutex is not recursive:
// a callback that came back here while the lock was held would block itself.
SetupServices Services() {
  std::lock_guard lk(g_services_mu);
  return g_services;
}

// Without a bound publish callback the event is dropped and the caller carries on.
void Publish(const SetupServices& s, std::string_view type, const nlohmann::json& data) {
  if (s.publish) s.publish(type, data);
}

// Each event gets its own data: the hub sends it on another thread.
void PushSetupStep(const SetupServices& s, const char* step, bool success) {
  Publish(s, push::kEmailSetupManual, nlohmann::json{{"success", success}, {"type", "email_setup"}, {"step", step}});
}

// The key step of a new address: true when the web application must be asked to synchronise
// the key's user ids (no passphrase, or the key update failed).
bool AddAddressToKeyPair(const std::string& address, const std::string& session_passphrase, const std::string& context) {
  auto user = store::GetKezUserByKezId(store::GetCurrentKezUserId());
  if (!user) return false;
  // Without an active private key there are no user ids to bring in line, so no synchronisation is
  // asked for.
  if (!service::GetActivePrivateKey(*user)) return false;
  const std::string passphrase = PassphraseFor(*user, session_passphrase, context);
  if (passphrase.empty()) {
    log::Error(context, ":: empty passphrase");
    return true;
  }
  if (auto st = service::AddUserIdToKey(*user, address, passphrase); !st) {
    log::Error("AddUid Failed ", st.error().message);
    return true;
  }
  return false;
}

// Turns a failed reply into a status and an error text the web application can show. A reply with
// status 0 and no error record, for example, becomes 500 with "Api Error" and "Internal Server
// Error".
ServiceRefusal RefusalOf(const service::Reply<service::response::EmailAccount>& reply) {
  ServiceRefusal r;
  r.Status = reply.Status == 0 ? 500 : reply.Status;
  if (reply.Error) r.Error = *reply.Error;
  // An answer without an error record of its own still tells the web application what failed.
  if (r.Error.Error.empty() && r.Error.ErrorDescription.empty()) {
    // These texts fill in when both error fields are empty; a record with just one of them filled
    // is passed on as it came.
    const char* text = r.Status == 404   ? "Not Found"
                       : r.Status == 503 ? "Service Unavailable"
                       : r.Status == 500 ? "Internal Server Error"
                                         : "the service refused the request";
    r.Error = {"Api Error", text};
  }
  return r;
}

// A new account row of the user for the address as the service registered it.
store::EmailAccount NewAccountRow(const service::response::EmailAccount& registered, int64_t user) {
  store::EmailAccount a;
  a.EmailAccountKezEmailAccountId = registered.Id;
  a.EmailAccountEmail = registered.Address;
  a.EmailAccountKezUserId = static_cast<int>(user);
  a.EmailAccountPersonalString = registered.Personal;
  a.EmailAccountIsPrimary = registered.Primary ? 1 : 0;
  a.EmailAccountEnabled = 1;
  a.ConversationViewEnabled = true;
  return a;
}

// Deletes the rows of one account's statement; each failure is logged and the next step runs.
void Step(const char* sql, int64_t account_id, int repeats) {
  db::Params params;
  // The same account id is bound to each placeholder, so `repeats` must equal the number of
  // question marks in `sql`: 2 for the statement on recipient_email, 1 for a plain delete by
  // account.
  for (int i = 0; i < repeats; ++i) params.push_back(db::V(account_id));
  if (auto r = db::Exec(sql, params); !r) log::Error("RemoveEmailAccountData", sql, r.error().message);
}

// Collects the first column of each row as text. A failed query gives an empty list, just as an
// account without such rows does.
std::vector<std::string> Paths(const char* sql, int64_t account_id) {
  std::vector<std::string> out;
  auto rows = db::QueryRaw(sql, {db::V(account_id)});
  if (!rows) return out;
  for (const auto& row : rows->rows) {
    if (!row.empty()) out.push_back(db::ToText(row.front()));
  }
  return out;
}

}  // namespace

void SetSetupServices(SetupServices services) {
  // The whole set is swapped under the lock. A set-up that is already running keeps the copy it
  // took at its start for its progress events.
  std::lock_guard lk(g_services_mu);
  g_services = std::move(services);
}

// An empty result means that every callback is bound. The functions here test a callback before
// calling it, so an unbound one leaves out its step without an error.
std::vector<std::string> UnboundSetupServices(const SetupServices& s) {
  std::vector<std::string> out;
  if (!s.publish) out.push_back("publish");
  if (!s.first_fetch) out.push_back("first_fetch");
  if (!s.import_encrypted) out.push_back("import_encrypted");
  if (!s.start_idle) out.push_back("start_idle");
  if (!s.stop_idle) out.push_back("stop_idle");
  return out;
}

std::string PassphraseFor(const store::KezUser& user, const std::string& session_passphrase, const std::string& context) {
  // A passphrase from the session wins over the stored one. When the settings cannot be read the
  // result is empty, which AddAddressToKeyPair takes as a reason to ask for the user id
  // synchronisation.
  if (!session_passphrase.empty()) {
    log::Info(context, ":: Reading passphrase from session");
    return session_passphrase;
  }
  log::Info(context, ":: Reading passphrase from account settings");
  auto settings = store::GetAccountSettingsByKezUserId(user.KezId);
  if (!settings) return "";
  return store::GetPassphraseValue(*settings);
}

void PushSyncUid() { Publish(Services(), push::kSyncUid, nlohmann::json::object()); }

void QueueFirstFetch(int64_t user, int64_t account_id, const std::string& triggered_by) {
  // One copy serves both calls. A failed first fetch is logged and the import of encrypted mail is
  // still requested.
  const SetupServices s = Services();
  if (s.first_fetch) {
    if (auto st = s.first_fetch(user, account_id); !st) log::Error("ScheduleAfterEmailAuthenticationTask", st.error().message);
  }
  if (s.import_encrypted) s.import_encrypted(user, triggered_by);
}

void StartIdle(int64_t account_id) {
  const SetupServices s = Services();
  if (s.start_idle) s.start_idle(account_id);
}

void StopIdle(int64_t account_id) {
  const SetupServices s = Services();
  if (s.stop_idle) s.stop_idle(account_id);
}

void RestartIdleOnNewServers(int64_t account_id) {
  // The old connections and the old watch go before the new watch starts; started earlier, it
  // would be ended by the StopIdle call meant for its predecessor.
  DeleteImapConnectionPool(account_id);
  StopIdle(account_id);
  StartIdle(account_id);
}

// Registers the address with the service, then handles the key, the local row and the automatic
// set-up, in that order. The outcome tells how far it got: Refused means no row was tried,
// StoreError that the registration was taken back, and SetupError that the account exists but its
// mail servers are not configured.
PasswordSetupOutcome AddPasswordAccount(const PasswordSetup& request) {
  const SetupServices services = Services();
  PasswordSetupOutcome out;
  const int64_t user = store::GetCurrentKezUserId();
  auto [access, refresh] = store::GetKezAPIAccessToken();
  auto reply = service::AddEmailUser(access, refresh, request.Email, request.Personal);
  // Both conditions are needed: the code below dereferences reply.Value without a further check.
  if (reply.Status != 201 || !reply.Value) {
    out.Refused = RefusalOf(reply);
    LogApiResponse("error", "POST", "emails/", out.Refused->Error.ErrorDescription, out.Refused->Status);
    return out;
  }
  // Renewed tokens are kept before anything else calls the service, because the roll-back below
  // reads the tokens from the store again.
  service::KeepRenewedTokens(reply.Renewed);
  LogApiResponse("success", "POST", "emails/", "", reply.Status);

  // The result is held back until the end, so that the synchronisation event follows the set-up
  // steps. Every way out below this line has to send it when it is true.
  const bool sync_uid = AddAddressToKeyPair(request.Email, request.SessionPassphrase, "Add new email");

  store::EmailAccount a = NewAccountRow(*reply.Value, user);
  auto id = store::AddEmailAccount(a);
  if (!id || *id <= 0) {
    // Nothing may carry on with an account that has no row; the service forgets the address
    // again so that a later attempt is not refused as a duplicate.
    out.StoreError = id ? "the account row got no id" : id.error().message;
    log::Error("AddEmailAccount failed", *out.StoreError);
    // Read afresh: the registration call may have renewed the tokens, which would make `access`
    // and `refresh` from above outdated.
    auto [a2, r2] = store::GetKezAPIAccessToken();
    auto undone = service::DeleteEmailAccount(a2, r2, reply.Value->Id);
    service::KeepRenewedTokens(undone.Renewed);
    if (sync_uid) Publish(services, push::kSyncUid, nlohmann::json::object());
    return out;
  }
  // The view, the automatic set-up and the first fetch below all work with this id, so it has to
  // be in place before them.
  a.Id = *id;
  out.Account = a;
  PushSetupStep(services, "authentication", true);
  out.ViewText = GetSimpleJson(a).dump();
  // Sent before the configuration runs, so it reports that the step was reached. The result of the
  // configuration comes with "completed".
  PushSetupStep(services, "auto-configure", true);

  auto configured = AutoConfigureNonOauthEmailSettings(a, request.Password);
  if (!configured) {
    log::Error("AutoConfigureNonOauthEmailSettings error = ", configured.error().message);
    // The row and the service registration stay after a failed set-up, and no fetch is queued.
    // RerunPasswordSetup can later configure the same account by its id.
    out.SetupError = configured.error().message;
    PushSetupStep(services, "completed", false);
  } else {
    log::Info("AutoConfigureNonOauthEmailSettings success");
    PushSetupStep(services, "completed", true);
    log::Info("Pushing at email fetch queue for new email ", a.EmailAccountEmail);
    log::Info("Requesting folder fetching and emails for non oauth new email.", a.EmailAccountEmail);
    QueueFirstFetch(user, a.Id, "Manual Email settings update");
  }
  if (sync_uid) Publish(services, push::kSyncUid, nlohmann::json::object());
  return out;
}

// Repeats the automatic set-up for an account that already has a row, so neither the service
// registration nor the key pair is touched.
PasswordSetupOutcome RerunPasswordSetup(int64_t account_id, const PasswordSetup& request) {
  const SetupServices services = Services();
  PasswordSetupOutcome out;
  const int64_t user = store::GetCurrentKezUserId();
  log::Info("configurePrimaryEmail.Exec");
  log::Info("models.GetCurrentKezUserId()", user);
  db::ListQuery q;
  // Filtering by owner as well as id makes another user's account look the same as a missing one:
  // both end as NotFound, and so does a failed query.
  q.filter = {{"Id", db::V(account_id)}, {"EmailAccountKezUserId", db::V(user)}};
  q.sortby = {"EmailAccountIsPrimary"};
  q.order = {"desc"};
  q.limit = 1;
  auto found = store::GetAllEmailAccount(q);
  if (!found || found->empty()) {
    out.NotFound = true;
    return out;
  }
  out.Account = found->front();
  PushSetupStep(services, "authentication", true);
  PushSetupStep(services, "auto-configure", true);
  out.ViewText = GetSimpleJson(out.Account).dump();

  // The set-up works on a copy with the requested address; out.Account and the view text keep the
  // address as stored.
  store::EmailAccount copy = out.Account;
  copy.EmailAccountEmail = request.Email;
  auto configured = AutoConfigureNonOauthEmailSettings(copy, request.Password);
  if (!configured) {
    log::Error("models.AutoConfigureNonOauthEmailSettings error", configured.error().message);
    out.SetupError = configured.error().message;
    PushSetupStep(services, "completed", false);
    return out;
  }
  log::Info("models.AutoConfigureNonOauthEmailSettings success");
  // The successful result is the id of the settings row, which is why it can be used for the read
  // below.
  SetEmailSettingsIncomingOutgoingId(*configured, request.Email);
  PushSetupStep(services, "completed", true);
  // The row is read back to see whether the login worked. An authenticated row restarts the watch
  // and queues a fetch, an unauthenticated one stops the watch, and a row that cannot be read
  // leaves the watch as it is.
  auto row = store::GetEmailSettingsById(*configured);
  log::Info("primary email address settings.");
  if (row && row->IsAuthenticated == 1) {
    log::Info("primary email address auhtenticated.");
    RestartIdleOnNewServers(out.Account.Id);
    QueueFirstFetch(user, out.Account.Id, "Primary Email settings update");
  } else if (row) {
    StopIdle(out.Account.Id);
  }
  return out;
}

namespace {

std::string ErrorBody(const std::string& error, const std::string& description) {
  return nlohmann::ordered_json{{"error", error}, {"error_description", description}}.dump();
}
std::string AccountBody(const store::EmailAccount& a) {
  nlohmann::ordered_json body;
  body["email_address"] = GetSimpleJson(a);
  return body.dump();
}

// Takes over the two tokens and the expiry. Extra values of the token, such as the id token, are
// not carried along, so VerifiedAddress has to read them from the original.
OauthTokenPair PairOf(const OAuthToken& t) { return {t.AccessToken, t.RefreshToken, t.Expiry}; }

// The mailbox the provider vouches for: its profile's address, or for a provider whose code
// exchange reads no profile, the "email" claim of the token's id token.
constexpr const char* kOtherMailbox = "The authorised mailbox is not the address of this account";

// Tries the profile first and the id token second. An empty result means that neither named a
// mailbox, and the callers then skip their comparison; `name` is written only together with an
// address from one of the two.
std::string VerifiedAddress(const ProfileByCode& p, std::string& name) {
  if (auto n = GetOauthNormalizedProfile(p.Profile)) {
    name = n->Name;
    return n->Email;
  }
  const std::string id_token = p.Token.ExtraValue("id_token");
  if (id_token.empty()) return "";
  auto claims = GetMicrosoftOauthProfileFromIdToken(id_token);
  if (!claims) return "";
  name = claims->DisplayName;
  return claims->Email;
}

bool SameAddress(std::string a, std::string b) {
  for (auto* s : {&a, &b})
    for (auto& c : *s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return a == b;
}

// Gives an existing account a new login. It answers 401 for an account that is missing, belongs to
// another user or does not match the granted mailbox, 203 when the settings could not be
// configured, and 201 once the fetch is requested.
SetupAnswer Reauthorise(int64_t account_id, const std::string& provider, const OAuthToken& token,
                        const std::string& verified_address) {
  log::Info("updateEmailSettingsFromOauth.exec");
  log::Info("emailAccountId", account_id);
  log::Info("oauthServiceProvider", provider);
  auto a = store::GetEmailAccountById(account_id);
  // Ownership is checked here; SetUpByOauthCode has checked only that the account exists.
  if (!a || a->EmailAccountKezUserId != store::GetCurrentKezUserId()) return {401, ""};
  log::Info("oauthEmail", a->EmailAccountEmail);
  // A grant for another mailbox must not be stored as this account's login.
  if (!verified_address.empty() && !SameAddress(verified_address, a->EmailAccountEmail)) {
    return {401, ErrorBody("oauth", kOtherMailbox)};
  }
  auto configured = AutoConfigureOauthEmailSettings(provider, PairOf(token), a->EmailAccountEmail, *a);
  if (!configured) {
    nlohmann::ordered_json body;
    // The error is an object here, while the new-account and existing-account answers of
    // SetUpByOauthCode put a plain string under the same key.
    body["error"] = {{"error", "mail"}, {"error_description", configured.error().message}};
    return {203, body.dump()};
  }
  log::Info("updateEmailSettingsFromOauth");
  log::Info("requesting inbox email for the account ", a->EmailAccountEmail);
  log::Info("EmailAccountId", a->Id);
  QueueFirstFetch(store::GetCurrentKezUserId(), a->Id, "Oauth Email settings update");
  return {201, AccountBody(*a)};
}

}  // namespace

// Exchanges the code, settles which mailbox it stands for and then takes one of three ways: an
// account id leads to Reauthorise, an address the service accepts becomes a new row, and one it
// answers with 400 updates the user's existing row, if there is one. Anything else is answered as
// a refusal.
SetupAnswer SetUpByOauthCode(const OauthSetup& request) {
  log::Info("CreateFromOauthCode.Exec");
  const int64_t user = store::GetCurrentKezUserId();
  // An OAuth authorisation code is good for one exchange, so the token obtained here serves all
  // the branches below.
  auto profile = GetOauthUserProfileByCode(request.Provider, request.Code);
  if (!profile) return {401, ErrorBody("oauth", profile.error().message)};
  std::string name;
  // `granted` stays the address the provider vouched for, while `address` may be replaced by the
  // requested one. Reauthorise gets `granted`, so its check does not rest on what the request
  // says.
  const std::string granted = VerifiedAddress(*profile, name);
  std::string address = granted;
  if (request.Provider == kOauthGoogle) {
    // No profile is read for Google: the web application names the mailbox it authorised. A
    // grant whose id token names another mailbox must not be stored as that address's login.
    address = Trim(request.Email);
    name = Trim(request.Personal);
    // An empty requested address passes here because a re-authorisation by account id does not
    // need one; for a new account it is turned down further below.
    if (!granted.empty() && !address.empty() && !SameAddress(granted, address)) {
      return {401, ErrorBody("oauth", kOtherMailbox)};
    }
  }
  log::Info("emailAccountId", request.AccountId);
  if (request.AccountId > 0) {
    if (!store::GetEmailAccountById(request.AccountId)) return {401, ErrorBody("oauth", "Email Account not found")};
    return Reauthorise(request.AccountId, request.Provider, profile->Token, granted);
  }
  // Checked after the branch for existing accounts, which takes the address from the stored row.
  if (address.empty()) return {401, ErrorBody("oauth", "No email found by oauth")};

  auto [access, refresh] = store::GetKezAPIAccessToken();
  auto reply = service::AddEmailUser(access, refresh, address, name);
  if (reply.Status == 201 && reply.Value) {
    service::KeepRenewedTokens(reply.Renewed);
    log::Info("Entering new email successful");
    LogApiResponse("success", "POST", "emails/", "", reply.Status);
    store::EmailAccount a = NewAccountRow(*reply.Value, user);
    auto id = store::AddEmailAccount(a);
    if (!id || *id <= 0) {
      log::Error("AddEmailAccount failed", id ? "no id" : id.error().message);
      // The service forgets the address again, as in AddPasswordAccount, so that a later attempt
      // can register it.
      auto [a2, r2] = store::GetKezAPIAccessToken();
      service::KeepRenewedTokens(service::DeleteEmailAccount(a2, r2, reply.Value->Id).Renewed);
      return {500, ErrorBody("store_error", "The mail account could not be stored")};
    }
    a.Id = *id;
    auto configured = AutoConfigureOauthEmailSettings(request.Provider, PairOf(profile->Token), address, a);
    // The key step runs before the set-up result is examined, because the account row exists in
    // either case and its address belongs in the key's user ids.
    if (AddAddressToKeyPair(a.EmailAccountEmail, request.SessionPassphrase, "Add new email using oauth")) PushSyncUid();
    if (!configured) {
      // Without stored settings a fetch could only fail: the user retries the authorisation.
      log::Error("AutoConfigureOauthEmailSettings", configured.error().message);
      nlohmann::ordered_json body;
      body["email_address"] = GetSimpleJson(a);
      body["error"] = configured.error().message;
      return {203, body.dump()};
    }
    log::Info("requesting inbox email for the new oauth account ", address);
    QueueFirstFetch(user, a.Id, "Oauth Email settings update");
    return {201, AccountBody(a)};
  }
  // A 400 is taken as a sign that the service may already know the address. If this user has a
  // local row for it, the new grant becomes that row's login; otherwise the refusal is passed on.
  if (reply.Status == 400) {
    LogApiResponse("error", "POST", "emails/", reply.Error ? reply.Error->ErrorDescription : "", reply.Status);
    log::Info("Updating email settings");
    db::ListQuery q;
    q.filter = {{"EmailAccountEmail", db::V(address)}, {"EmailAccountKezUserId", db::V(std::to_string(user))}};
    q.limit = 1;
    auto found = store::GetAllEmailAccount(q);
    if (found && found->size() == 1) {
      log::Info("Existing email");
      const store::EmailAccount a = found->front();
      auto configured = AutoConfigureOauthEmailSettings(request.Provider, PairOf(profile->Token), address, a);
      // Built before the check because both the 203 and the 201 answer carry the account view.
      nlohmann::ordered_json body;
      body["email_address"] = GetSimpleJson(a);
      if (!configured) {
        body["error"] = configured.error().message;
        return {203, body.dump()};
      }
      log::Info("requesting inbox email for the existing in kez server account ", address);
      QueueFirstFetch(user, a.Id, "Oauth Email settings update for existing email");
      return {201, body.dump()};
    }
    log::Info("Email belongs to another user");
  }
  // Reached by every reply that neither created an account nor matched an existing row. RefusalOf
  // supplies the status and a text, for example 500 for a reply with status 0.
  auto refused = RefusalOf(reply);
  return {refused.Status, ErrorBody(refused.Error.Error, refused.Error.ErrorDescription)};
}

// Stops the connections, notes the file names, deletes the rows and then removes the files. A
// failed step is logged and the next one runs; the returned status is that of deleting the account
// row alone.
Status RemoveEmailAccountData(const store::EmailAccount& account) {
  const int64_t id = account.Id;
  log::Info("RemoveEmailAccountData", id);
  // Nothing may watch or hold a connection of the account while its rows go.
  StopIdle(id);
  DeleteImapConnectionPool(id);

  // Files named by rows that go, unless another row still names them.
  std::vector<std::string> files;
  if (auto paths = store::GetAccountAttachmentPaths(id)) files = std::move(*paths);
  else log::Error("RemoveEmailAccountData: attachment files", paths.error().message);
  // The file names are known only from these rows, so they have to be read before the rows are
  // deleted.
  auto signature_files = Paths("SELECT attachment_path FROM signature_attachment WHERE email_account_id = ?", id);
  files.insert(files.end(), signature_files.begin(), signature_files.end());

  // Rows that select through other tables go before those tables are emptied: the jobs of the
  // account's outgoing messages name the message rows.
  if (auto st = jobs::RemoveEmailAccountTasks(id); !st) log::Error("RemoveEmailAccountData: jobs", st.error().message);
  // email_meta is reached through the account's message rows, so this has to run before those are
  // deleted; afterwards the subquery would find nothing and the rows would remain.
  Step("DELETE FROM email_meta WHERE email_id IN (SELECT id FROM email WHERE email_account_id = ?)", id, 1);
  if (auto st = store::DeleteAccountAttachmentRows(id); !st) log::Error("RemoveEmailAccountData: attachments", st.error().message);
  // Recipients belong to a message id, which copies in several accounts can share. If accounts 1
  // and 2 both hold a message, removing account 1 keeps its recipients for account 2.
  Step("DELETE FROM recipient_email WHERE message_id IN (SELECT message_id FROM email WHERE email_account_id = ?) "
       "AND message_id NOT IN (SELECT message_id FROM email WHERE email_account_id <> ?)",
       id, 2);
  // Finds its rows through the folder table, so it must come before the folders are deleted below.
  Step("DELETE FROM folder_sync_state WHERE folder_id IN (SELECT id FROM folder WHERE folder_email_account_id = ?)", id, 1);
  Step("DELETE FROM kez_email_conversation_folders WHERE email_account_id = ?", id, 1);
  Step("DELETE FROM kez_email_conversations WHERE email_account_id = ?", id, 1);
  // What was kept of the account's bodies goes before the content records that name them.
  Step("DELETE FROM body_preview WHERE file_path IN (SELECT plain_text_message_file_name FROM kez_email_data WHERE "
       "email_account_id = ? UNION SELECT html_message_file_name FROM kez_email_data WHERE email_account_id = ?)",
       id, 2);
  Step("DELETE FROM safe_body WHERE email_account_id = ?", id, 1);
  Step("DELETE FROM kez_email_data WHERE email_account_id = ?", id, 1);
  Step("DELETE FROM email WHERE email_account_id = ?", id, 1);
  Step("DELETE FROM folder WHERE folder_email_account_id = ?", id, 1);
  Step("DELETE FROM signature_attachment WHERE email_account_id = ?", id, 1);
  // The account row goes last, after the rows that refer to it. Its status is kept for the return
  // value, and the files are still cleaned up if this fails.
  Status removed = store::DeleteEmailAccount(id);
  if (!removed) log::Error("DeleteEmailAccount", removed.error().message);

  std::error_code ec;
  for (const auto& f : files) {
    if (f.empty()) continue;
    // This account's rows have been deleted by now, so a hit normally means that another account
    // still uses the file, which then stays.
    auto still = db::QueryRaw(
        "SELECT 1 FROM email_attachment WHERE attachment_path = ? UNION SELECT 1 FROM signature_attachment WHERE "
        "attachment_path = ?",
        {db::V(f), db::V(f)});
    if (still && !still->rows.empty()) continue;
    std::filesystem::remove(f, ec);
  }
  const std::filesystem::path root = runtime::Get("kez_mail_dir");
  // Taken from the record passed in, since the account's row has already been deleted.
  const std::string dir = store::GetEmailDir(account);
  // An unset root or an empty folder name would name far more than the account's folder; the
  // folder is named after the address, so it stays while another account row has the address
  // (a friend's account of the same address, say).
  auto same_address = db::QueryRaw("SELECT 1 FROM email_account WHERE email_account_email = ? AND id <> ?",
                                   {db::V(account.EmailAccountEmail), db::V(id)});
  // A failed query counts as shared: in doubt the folder stays, because removing it could take
  // another account's mail.
  const bool shared = !same_address || !same_address->rows.empty();
  if (!root.empty() && !dir.empty() && !shared) {
    // Removes the folder with everything below it. A folder that does not exist is no error, and
    // the call resets `ec`, so a failure left from the file loop is not reported here.
    std::filesystem::remove_all(root / dir, ec);
    if (ec) log::Error("RemoveEmailAccountData: mail folder", ec.message());
  }
  return removed;
}

}  // namespace kez::accounts
