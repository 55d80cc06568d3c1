// Mail account rows, the owner's addresses, mail folder names, the user clean-up, the banner
// block, the mail-store wipe and the one-time migration that triggers it.
#include "store/email_account.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "store/account_settings.h"
#include "store/email_settings.h"
#include "store/kez_user.h"
#include "store/mail_hooks.h"
#include "store/oauth_access_token.h"
#include "util/encoding.h"
#include "util/files.h"
#include "util/log.h"
#include "util/version.h"
#include "util/text.h"

namespace kez::store {
namespace {

std::string DomainOf(const std::string& address) {
  const auto& fn = Hooks().domain_of;
  if (!fn) return "";
  auto d = fn(address);
  return d ? *d : std::string();
}

void WipeStep(const char* sql, const char* fail_text, const char* ok_text) {
  auto r = db::Exec(sql);
  if (!r) log::Error(fail_text, r.error().message);
  else log::Info(*r, ok_text);
}

std::string OrDefault(const std::string& font, const char* fallback) {
  return font.empty() ? fallback : font;
}

// The keys every account view starts with; the account record and the list row share the fields.
template <class A>
void WriteAccountHead(nlohmann::ordered_json& j, const A& a) {
  j["id"] = a.Id;
  j["email_account_kez_email_account_id"] = a.EmailAccountKezEmailAccountId;
  j["email_account_email"] = a.EmailAccountEmail;
  j["email_account_kez_user_id"] = a.EmailAccountKezUserId;
  j["email_account_personal_string"] = a.EmailAccountPersonalString;
}

}  // namespace

const db::Table<EmailAccount>& EmailAccount::Table() {
  using A = EmailAccount;
  static const auto t =
      db::Table<A>("email_account")
          .Col("Id", &A::Id)
          .Col("EmailAccountKezEmailAccountId", &A::EmailAccountKezEmailAccountId, {.bigint = true})
          .Col("EmailAccountEmail", &A::EmailAccountEmail, {.size = 128})
          .Col("EmailAccountKezUserId", &A::EmailAccountKezUserId)
          .Col("EmailAccountPersonalString", &A::EmailAccountPersonalString, {.size = 128})
          .Col("EmailAccountIsPrimary", &A::EmailAccountIsPrimary)
          .Col("EmailAccountEnabled", &A::EmailAccountEnabled)
          .Col("Signature", &A::Signature, {.size = 128})
          .Col("ConversationViewEnabled", &A::ConversationViewEnabled, {.def = db::V(true)})
          .Col("ComposeEmailFontFamily", &A::ComposeEmailFontFamily, {.size = 128})
          .Col("MessageListFontSettings", &A::MessageListFontSettings, {.size = 128})
          .Col("MessageViewFontSettings", &A::MessageViewFontSettings, {.size = 128})
          .Index({"EmailAccountKezUserId", "EmailAccountIsPrimary"});
  return t;
}

Result<int64_t> AddEmailAccount(EmailAccount& a) { return db::Add(a); }
Result<EmailAccount> GetEmailAccountById(int64_t id) { return db::GetById<EmailAccount>(id); }
Result<std::vector<EmailAccount>> GetAllEmailAccount(const db::ListQuery& q) {
  return db::GetAll<EmailAccount>(q, db::LimitMode::Capped);
}
Result<std::vector<db::FieldMap>> GetAllEmailAccountFields(const db::ListQuery& q) {
  return db::GetAllFields<EmailAccount>(q, db::LimitMode::Capped);
}
Status UpdateEmailAccountById(const EmailAccount& a) { return db::UpdateById(a); }

Status DeleteEmailAccount(int64_t id) {
  auto result = db::Delete<EmailAccount>(id);
  if (auto s = GetEmailSettingsByEmailAccountId(id)) (void)DeleteEmailSettings(s->Id);
  return result;
}

Result<EmailAccount> GetPrimaryEmailAccount(int64_t kez_user_id) {
  return db::GetFirst<EmailAccount>({{"EmailAccountKezUserId", db::V(kez_user_id)}, {"EmailAccountIsPrimary", db::V(1)}});
}

std::vector<AccountAddress> GetAllEmailAccountAddressesByKezId(int64_t kez_user_id) {
  std::vector<AccountAddress> out;
  auto user = GetKezUserByKezId(kez_user_id);
  if (!user) return out;
  if (!user->PrimaryEmailAddress.empty()) {
    out.push_back({user->PrimaryEmailAddress, DomainOf(user->PrimaryEmailAddress)});
  }
  auto rows = db::Query<EmailAccount>(
      "SELECT * FROM email_account WHERE email_account_kez_user_id = ? AND email_account_email != ? ORDER BY id",
      {db::V(kez_user_id), db::V(user->PrimaryEmailAddress)});
  if (rows) {
    for (auto& a : *rows) out.push_back({a.EmailAccountEmail, DomainOf(a.EmailAccountEmail)});
  }
  return out;
}

const db::Table<EmailAccountListItem>& EmailAccountListItem::Table() {
  using I = EmailAccountListItem;
  // Read from email_account rows by column name; the other fields are filled afterwards.
  static const auto t = db::Table<I>("")
                            .Col("Id", &I::Id)
                            .Col("EmailAccountKezEmailAccountId", &I::EmailAccountKezEmailAccountId)
                            .Col("EmailAccountEmail", &I::EmailAccountEmail)
                            .Col("EmailAccountKezUserId", &I::EmailAccountKezUserId)
                            .Col("EmailAccountPersonalString", &I::EmailAccountPersonalString)
                            .Col("EmailAccountIsPrimary", &I::EmailAccountIsPrimary)
                            .Col("EmailAccountEnabled", &I::EmailAccountEnabled)
                            .Col("Signature", &I::Signature)
                            .Col("ConversationViewEnabled", &I::ConversationViewEnabled)
                            .Col("ComposeEmailFontFamily", &I::ComposeEmailFontFamily)
                            .Col("MessageListFontSettings", &I::MessageListFontSettings)
                            .Col("MessageViewFontSettings", &I::MessageViewFontSettings);
  return t;
}

nlohmann::ordered_json ToJson(const EmailAccountListItem& i) {
  nlohmann::ordered_json j;
  WriteAccountHead(j, i);
  j["email_account_is_primary"] = i.EmailAccountIsPrimary;
  j["email_account_enabled"] = i.EmailAccountEnabled;
  j["domain"] = i.Domain;
  j["is_authenticated"] = i.IsAuthenticated;
  j["oauth_service_provider"] = i.OauthServiceProvider;
  j["email_provider"] = i.EmailProvider;
  j["signature"] = i.Signature;
  j["conversation_view_enabled"] = i.ConversationViewEnabled;
  auto files = nlohmann::ordered_json::parse(i.SignatureAttachments, nullptr, false);
  j["signature_attachments"] = files.is_array() ? files : nlohmann::ordered_json::array();
  j["compose_email_font_family"] = i.ComposeEmailFontFamily;
  j["message_list_font_settings"] = i.MessageListFontSettings;
  j["message_view_font_settings"] = i.MessageViewFontSettings;
  return j;
}

std::vector<EmailAccountListItem> GetAllEmailAccountWithSettings(int64_t kez_user_id, const std::string& address) {
  std::string sql = "SELECT * FROM email_account WHERE email_account_kez_user_id = ?";
  db::Params params{db::V(kez_user_id)};
  if (!address.empty()) {
    sql += " AND email_account_email = ?";
    params.push_back(db::V(address));
  }
  // Row id breaks ties so that the order of the other accounts does not depend on the plan.
  sql += " ORDER BY email_account_is_primary DESC, id";
  auto rows = db::Query<EmailAccountListItem>(sql, params);
  if (!rows) return {};
  const auto& attachments = Hooks().signature_attachments;
  for (auto& r : *rows) {
    r.Domain = DomainOf(r.EmailAccountEmail);
    if (auto s = GetEmailSettingsByEmailAccountId(r.Id)) {
      r.IsAuthenticated = s->IsAuthenticated;
      r.OauthServiceProvider = s->OauthServiceProvider;
      r.EmailProvider = s->EmailProvider;
    }
    if (attachments) {
      auto files = attachments(r.Id, kez_user_id);
      r.SignatureAttachments = files.is_array() ? files.dump() : "[]";
    }
    r.ComposeEmailFontFamily = OrDefault(r.ComposeEmailFontFamily, kDefaultComposeFont);
    r.MessageListFontSettings = OrDefault(r.MessageListFontSettings, kDefaultTextFont);
    r.MessageViewFontSettings = OrDefault(r.MessageViewFontSettings, kDefaultTextFont);
  }
  return std::move(*rows);
}

nlohmann::ordered_json GetJson(const EmailAccount& a) {
  nlohmann::ordered_json j;
  WriteAccountHead(j, a);
  j["signature"] = a.Signature;
  j["compose_email_font_family"] = OrDefault(a.ComposeEmailFontFamily, kDefaultComposeFont);
  j["message_list_font_settings"] = OrDefault(a.MessageListFontSettings, kDefaultTextFont);
  j["message_view_font_settings"] = OrDefault(a.MessageViewFontSettings, kDefaultTextFont);
  j["email_account_is_primary"] = a.EmailAccountIsPrimary;
  j["email_account_enabled"] = a.EmailAccountEnabled;
  j["conversation_view_enabled"] = a.ConversationViewEnabled ? 1 : 0;
  j["domain"] = DomainOf(a.EmailAccountEmail);

  nlohmann::ordered_json s;
  s["id"] = "0";
  for (const char* k : {"use_oauth", "is_authenticated", "same_incoming_outgoing_password"}) s[k] = 0;
  for (const char* k :
       {"incoming_username", "incoming_server_type", "incoming_server_host", "incoming_server_port",
        "incoming_security_type", "outgoing_username", "outgoing_server_type", "outgoing_server_host",
        "outgoing_server_port", "outgoing_security_type", "oauth_service_provider", "email_provider",
        "incoming_server_type_info", "outgoing_server_type_info", "incoming_password", "outgoing_password"}) {
    s[k] = "";
  }
  if (auto row = GetEmailSettingsByEmailAccountId(a.Id)) {
    s["incoming_username"] = row->IncomingUsername;
    s["incoming_server_type"] = row->IncomingServerType;
    s["incoming_server_host"] = row->IncomingServerHost;
    s["incoming_server_port"] = row->IncomingServerPort;
    s["incoming_security_type"] = row->IncomingSecurityType;
    s["outgoing_username"] = row->OutgoingUsername;
    s["outgoing_server_type"] = row->OutgoingServerType;
    s["outgoing_server_host"] = row->OutgoingServerHost;
    s["outgoing_server_port"] = row->OutgoingServerPort;
    s["outgoing_security_type"] = row->OutgoingSecurityType;
    s["use_oauth"] = row->UseOauth;
    s["is_authenticated"] = row->IsAuthenticated;
    s["oauth_service_provider"] = row->OauthServiceProvider;
    s["email_provider"] = row->EmailProvider;
    s["same_incoming_outgoing_password"] = row->SameIncomingOutgoingPassword;
    // Stored passwords stay out of the view; a save with an empty password keeps the stored one.
    const auto& hooks = Hooks();
    auto set_help = [&](const std::string& provider) {
      if (!hooks.provider_help) return;
      if (auto help = hooks.provider_help(provider)) {
        s["incoming_server_type_info"] = help->first;
        s["outgoing_server_type_info"] = help->second;
      }
    };
    if (!row->EmailProvider.empty()) {
      set_help(row->EmailProvider);
    } else if (auto parts = Split(a.EmailAccountEmail, "@"); parts.size() >= 2 && hooks.provider_for_domain) {
      // Accounts made before the catalogue knew their provider learn it here, once.
      if (auto provider = hooks.provider_for_domain(parts.back()); provider && !provider->empty()) {
        row->EmailProvider = *provider;
        if (auto st = UpdateEmailSettingsById(*row); !st) log::Error("GetJson", st.error().message);
        s["email_provider"] = *provider;
        set_help(*provider);
      }
    }
  }
  j["settings"] = std::move(s);
  return j;
}

nlohmann::ordered_json GetSimpleJson(const EmailAccount& a) {
  nlohmann::ordered_json j;
  WriteAccountHead(j, a);
  j["signature"] = a.Signature;
  j["email_account_is_primary"] = a.EmailAccountIsPrimary;
  j["email_account_enabled"] = a.EmailAccountEnabled;
  j["conversation_view_enabled"] = a.ConversationViewEnabled;
  j["domain"] = DomainOf(a.EmailAccountEmail);
  j["is_authenticated"] = 0;
  j["oauth_service_provider"] = "";
  if (auto row = GetEmailSettingsByEmailAccountId(a.Id)) {
    j["is_authenticated"] = row->IsAuthenticated;
    j["oauth_service_provider"] = row->OauthServiceProvider;
    j["email_provider"] = row->EmailProvider;
  }
  return j;
}

std::string GetEmailDir(const EmailAccount& a) { return Md5Hex(a.EmailAccountEmail, true); }

void ProcessAccountDeletion(int64_t kez_user_id) {
  auto user = GetKezUserByKezId(kez_user_id);
  if (!user) {
    log::Error("Kez user ", kez_user_id, "does not exist");
    return;
  }
  if (auto s = DeleteKezUser(user->Id); !s) log::Error("ProcessAccountDeletion", s.error().message);
  AfterDeleteKezUser(user->Id, user->KezId);
  if (auto s = DeleteAllOautAccessTokens(); !s) log::Error("ProcessAccountDeletion", s.error().message);
  if (const auto& jobs = Hooks().remove_background_jobs) jobs();
  else log::Error("ProcessAccountDeletion", "no job remover installed");
}

std::string GetAccountWithSettingsMessage() {
  int64_t id = GetCurrentKezUserId();
  if (id == 0) return "";
  auto user = GetKezUserByKezId(id);
  if (!user) return "";
  auto settings = GetAccountSettingsByKezUserId(id);
  if (!settings) return "";
  const std::string sep(35, '=');
  const std::string nl = "\r\n";
  bool has_key = false;
  if (const auto& count = Hooks().count_active_public_keys) {
    auto n = count(id);
    has_key = n && *n > 0;
  }
  std::string s = "Account info:" + nl + sep + nl;
  s += Sprintf("KEZ user id: %d", id) + nl;
  s += "Account status: " + user->KezUserStatus + nl;
  s += Sprintf("Public key available: %v", has_key) + nl;
  db::ListQuery q;
  q.filter = {{"EmailAccountKezUserId", db::V(std::to_string(id))}};
  q.limit = -1;
  if (auto accounts = GetAllEmailAccount(q); accounts && !accounts->empty()) {
    s += Sprintf("Email accounts number: %d", static_cast<int64_t>(accounts->size())) + nl;
  }
  s += sep + nl + "Application settings info:" + nl + sep + nl;
  s += Sprintf("Always encrypt my email messages: %v", settings->EncryptEmail == 1) + nl;
  s += Sprintf("Always sign/verify my email messages: %v", settings->VerifyEmail == 1) + nl;
  s += Sprintf("Enter super-secret email passphrase after: %v", settings->RememberPassphraseDuration) + nl;
  s += Sprintf("Check for new email messages in: %d minutes", settings->CheckForNewEmailInterval) + nl;
  s += sep + nl;
  return s;
}

void WipeOutEmailAccountData() {
  log::Info("WipeOutEmailAccountData", "started");
  WipeStep("DROP TABLE IF EXISTS recipient_email", "recipient_email drop error", "recipient_email table dropped");
  WipeStep("DELETE FROM email_attachment", "email_attachment deletion error", "email_attachment rows deleted");
  WipeStep("DROP TABLE IF EXISTS email", "email table drop error", "email table dropped");
  WipeStep("DELETE FROM folder", "folder deletion error", "folder rows deleted");
  // A later download must start clean: content records and folder links would otherwise
  // point at copies and folders that no longer exist.
  WipeStep("DELETE FROM kez_email_data", "kez_email_data deletion error", "kez_email_data rows deleted");
  WipeStep("DELETE FROM kez_email_conversation_folders", "kez_email_conversation_folders deletion error",
           "kez_email_conversation_folders rows deleted");
  WipeStep("UPDATE email_settings SET is_authenticated = 0, access_token='', refresh_token=''",
           "email_settings reset error", "email_settings rows updated");
  if (auto s = DeleteAllOautAccessTokens(); !s) log::Error("WipeOutEmailAccountData", s.error().message);
  ClearOauthAccessToken();
  auto root = GetMailRoot().lexically_normal();
  log::Info("mailDir", root.string());
  // An unset root would name the working folder; nothing is removed then.
  if (root.empty() || root == "." || root == root.root_path()) {
    log::Error("mail directory remove error", "mail root is not set");
  } else {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    if (ec) log::Error("mail directory remove error", ec.message());
    else if (auto s = MakePrivateDirs(root); !s) log::Error("mail directory create error", s.error().message);
  }
  if (auto s = db::SyncSchema(); !s) log::Error("RunSyncdb error:", s.error().message);
  log::Info("WipeOutEmailAccountData", "completed");
}

Status MigrateToEmailConversation() {
  auto raw = db::QueryRaw("SELECT app_version FROM version LIMIT 1");
  if (!raw || raw->rows.empty()) return Ok();
  auto stored = kez::ParseVersion(db::ToText(raw->rows.front().front()));
  if (!stored) return Fail(stored.error());
  auto target = KEZ_TRY(kez::ParseVersion("2.1.1"));
  if (kez::CompareVersions(*stored, target) < 0) {
    log::Info("Migrate to conversation changes");
    WipeOutEmailAccountData();
  }
  return Ok();
}

}  // namespace kez::store
