// Account views built from the account rows and their settings rows.
#include "accounts/account_views.h"

#include <optional>

#include <nlohmann/json.hpp>

#include "accounts/provider_catalogue.h"
#include "accounts/provider_config.h"
#include "mime/mail_helpers.h"
#include "store/email_provider.h"
#include "store/email_settings.h"
#include "store/kez_user.h"
#include "util/log.h"

namespace kez::accounts {
namespace {

// Only an empty text is replaced; a malformed font text passes through unchanged. The result is a
// new string, so callers may assign it back to the field it came from, as the account list does.
std::string OrDefault(const std::string& font, const char* fallback) {
  return font.empty() ? fallback : font;
}

// The keys every account view starts with.
void WriteAccountHead(nlohmann::ordered_json& j, const store::EmailAccount& a) {
  // The JSON type is ordered and keeps keys in insertion order, so callers run this on a fresh
  // object before adding their own keys. List items come in through their base class.
  j["id"] = a.Id;
  j["email_account_kez_email_account_id"] = a.EmailAccountKezEmailAccountId;
  j["email_account_email"] = a.EmailAccountEmail;
  j["email_account_kez_user_id"] = a.EmailAccountKezUserId;
  j["email_account_personal_string"] = a.EmailAccountPersonalString;
}

// The account's settings row for a view: a missing row is an account without servers yet;
// any other failure is logged and the view shows the defaults.
std::optional<store::EmailSettings> SettingsForView(const char* view, int64_t account_id) {
  auto row = store::GetEmailSettingsByEmailAccountId(account_id);
  if (row) return std::move(*row);
  if (row.error().kind != ErrorKind::NotFound) log::Error(view, row.error().message);
  return std::nullopt;
}

// Overwrites the two help keys that GetJson has already set to empty strings, so a provider that
// is not found simply leaves them empty.
void WriteHelpTexts(nlohmann::ordered_json& s, const store::EmailProviderProvider& provider) {
  auto [incoming, outgoing] = GetInstructionsForWeb(provider);
  s["incoming_server_type_info"] = std::move(incoming);
  s["outgoing_server_type_info"] = std::move(outgoing);
}

// The provider's help texts of the settings view. A row without a provider key gets the
// catalogue provider of its address's domain, stored so later views find it at once; a domain
// the catalogue and the service do not know leaves the keys as they are.
void AddProviderHelp(nlohmann::ordered_json& s, const store::EmailSettings& row, const std::string& address) {
  // A stored key settles the matter: if the catalogue has no provider under it, the function still
  // returns here instead of trying the domain, so an existing key is never replaced from this
  // path.
  const std::string key = store::ProviderKey(row);
  if (!key.empty()) {
    if (auto provider = store::GetEmailProviderProviderByName(key)) WriteHelpTexts(s, *provider);
    return;
  }
  const auto at = address.rfind('@');
  if (at == std::string::npos) return;
  auto config = GetEmailProviderConfigByKezApi(address.substr(at + 1));
  if (!config) return;
  // The domain's configuration leads to the provider through the server id of its "incoming"
  // entry; without that entry there is nothing to match against the catalogue.
  auto incoming = config->find("incoming");
  if (incoming == config->end()) return;
  auto provider = store::GetEmailProviderProviderByServerId(incoming->second.EmailProviderProviderServerId);
  if (!provider) return;
  // A failed write is only logged. The provider is already known at this point, so the current
  // view still shows its key and help texts.
  if (auto stored = store::SetEmailSettingsProviderIfEmpty(row.Id, provider->Name); !stored) {
    log::Error("[GetJson] storing the provider key:", stored.error().message);
  }
  s["email_provider"] = provider->Name;
  WriteHelpTexts(s, *provider);
}

}  // namespace

std::string AccountDomain(const std::string& address) {
  auto d = mime::GetDomainFromEmailAddress(address);
  return d ? *d : std::string();
}

Result<std::vector<AccountAddress>> GetAllEmailAccountAddressesByKezId(int64_t kez_user_id) {
  std::vector<AccountAddress> out;
  auto user = store::GetKezUserByKezId(kez_user_id);
  if (!user) {
    // An unknown user is a successful, empty answer; other lookup errors go back to the caller, so
    // an empty list does not hide a failed read.
    if (user.error().kind == ErrorKind::NotFound) return out;
    return Fail(user.error());
  }
  if (!user->PrimaryEmailAddress.empty()) {
    out.push_back({user->PrimaryEmailAddress, AccountDomain(user->PrimaryEmailAddress)});
  }
  // The primary address was put in front above, so it is excluded here to keep it from appearing
  // twice.
  auto rows = KEZ_TRY(store::GetEmailAccountsByKezUserIdExcept(kez_user_id, user->PrimaryEmailAddress));
  for (auto& a : rows) out.push_back({a.EmailAccountEmail, AccountDomain(a.EmailAccountEmail)});
  return out;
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
  // Parsing with exceptions turned off yields a discarded value for malformed text, which is not
  // an array. Valid JSON of another kind is treated alike: "{}" also becomes [], so the key always
  // holds an array.
  auto files = nlohmann::ordered_json::parse(i.SignatureAttachments, nullptr, false);
  j["signature_attachments"] = files.is_array() ? files : nlohmann::ordered_json::array();
  j["compose_email_font_family"] = i.ComposeEmailFontFamily;
  j["message_list_font_settings"] = i.MessageListFontSettings;
  j["message_view_font_settings"] = i.MessageViewFontSettings;
  return j;
}

Result<std::vector<EmailAccountListItem>> GetAllEmailAccountWithSettings(int64_t kez_user_id,
                                                                         const std::string& address) {
  auto accounts = KEZ_TRY(store::GetEmailAccountsByKezUserId(kez_user_id, address));
  std::vector<EmailAccountListItem> out;
  out.reserve(accounts.size());
  for (auto& a : accounts) {
    EmailAccountListItem r;
    // Moves the row into the base part only; the list item's own fields keep their defaults. From
    // here on the code must read from r, since a has been moved from.
    static_cast<store::EmailAccount&>(r) = std::move(a);
    r.Domain = AccountDomain(r.EmailAccountEmail);
    // An account without a settings row stays in the list with login state 0 and empty provider
    // texts. Any other read error fails the whole list, unlike the single-account views, which log
    // it and carry on.
    if (auto s = store::GetEmailSettingsByEmailAccountId(r.Id)) {
      r.IsAuthenticated = s->IsAuthenticated;
      r.OauthServiceProvider = s->OauthServiceProvider;
      r.EmailProvider = store::ProviderKey(*s);
    } else if (s.error().kind != ErrorKind::NotFound) {
      return Fail(s.error());
    }
    r.ComposeEmailFontFamily = OrDefault(r.ComposeEmailFontFamily, kDefaultComposeFont);
    r.MessageListFontSettings = OrDefault(r.MessageListFontSettings, kDefaultTextFont);
    r.MessageViewFontSettings = OrDefault(r.MessageViewFontSettings, kDefaultTextFont);
    out.push_back(std::move(r));
  }
  return out;
}

// Building this view can write to the store: for a settings row without a provider key,
// AddProviderHelp saves the one it finds.
nlohmann::ordered_json GetJson(const store::EmailAccount& a) {
  nlohmann::ordered_json j;
  WriteAccountHead(j, a);
  j["signature"] = a.Signature;
  j["compose_email_font_family"] = OrDefault(a.ComposeEmailFontFamily, kDefaultComposeFont);
  j["message_list_font_settings"] = OrDefault(a.MessageListFontSettings, kDefaultTextFont);
  j["message_view_font_settings"] = OrDefault(a.MessageViewFontSettings, kDefaultTextFont);
  j["email_account_is_primary"] = a.EmailAccountIsPrimary;
  j["email_account_enabled"] = a.EmailAccountEnabled;
  // Written as the number 1 or 0 here, whereas the list and the short view write the field as it
  // is.
  j["conversation_view_enabled"] = a.ConversationViewEnabled ? 1 : 0;
  j["domain"] = AccountDomain(a.EmailAccountEmail);

  nlohmann::ordered_json s;
  // This id stays the text "0" even when a settings row is found; the block below does not copy
  // the row's id.
  s["id"] = "0";
  for (const char* k : {"use_oauth", "is_authenticated", "same_incoming_outgoing_password"}) s[k] = 0;
  // Every settings key gets a value before the row is read, so the set of keys is the same with or
  // without a row. The ports also start as empty texts, not as 0.
  for (const char* k :
       {"incoming_username", "incoming_server_type", "incoming_server_host", "incoming_server_port",
        "incoming_security_type", "outgoing_username", "outgoing_server_type", "outgoing_server_host",
        "outgoing_server_port", "outgoing_security_type", "oauth_service_provider", "email_provider",
        "incoming_server_type_info", "outgoing_server_type_info", "incoming_password", "outgoing_password"}) {
    s[k] = "";
  }
  // Stored passwords stay out of the view; a save with an empty password keeps the stored one.
  if (auto row = SettingsForView("GetJson", a.Id)) {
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
    s["email_provider"] = store::ProviderKey(*row);
    s["same_incoming_outgoing_password"] = row->SameIncomingOutgoingPassword;
    // Must come after the assignments above: it may replace the empty "email_provider" with the
    // key it has just found, which a later copy from the row would wipe out again.
    AddProviderHelp(s, *row, a.EmailAccountEmail);
  }
  j["settings"] = std::move(s);
  return j;
}

nlohmann::ordered_json GetSimpleJson(const store::EmailAccount& a) {
  nlohmann::ordered_json j;
  WriteAccountHead(j, a);
  j["signature"] = a.Signature;
  j["email_account_is_primary"] = a.EmailAccountIsPrimary;
  j["email_account_enabled"] = a.EmailAccountEnabled;
  j["conversation_view_enabled"] = a.ConversationViewEnabled;
  j["domain"] = AccountDomain(a.EmailAccountEmail);
  j["is_authenticated"] = 0;
  j["oauth_service_provider"] = "";
  // Without a settings row the two defaults above remain, but "email_provider" is then absent
  // altogether, so readers of this view have to allow for the missing key.
  if (auto row = SettingsForView("GetSimpleJson", a.Id)) {
    j["is_authenticated"] = row->IsAuthenticated;
    j["oauth_service_provider"] = row->OauthServiceProvider;
    j["email_provider"] = store::ProviderKey(*row);
  }
  return j;
}

}  // namespace kez::accounts
