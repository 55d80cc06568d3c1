// Server settings rows, legacy value normalisation and the provider predicates.
#include "store/email_settings.h"

#include <nlohmann/json.hpp>

#include "db/database.h"
#include "store/email_account.h"
#include "store/record_json.h"
#include "store/secret_codec.h"

namespace kez::store {

namespace p = providers;

// Maps the settings rows to their table and gathers the rules read from them. Whole-row writes sit
// beside narrow UPDATE statements that touch a few columns, so that work running at the same time
// does not overwrite the rest of a row. OAuth tokens pass through Seal on the way in and Open on
// the way out, both with the key of the user that OwnerOf finds through the mail account. The
// provider predicates do no I/O: some compare the incoming host, others the key from ProviderKey,
// and a few use both. Failed logins are counted by the database itself.
const db::Table<EmailSettings>& EmailSettings::Table() {
  using S = EmailSettings;
  // Built on the first call and shared afterwards. Lookups through db:: use the names given here,
  // such as "EmailAccountId", while the SQL written out below uses the column form,
  // email_account_id; a renamed field has to be changed in both.
  static const auto t = db::Table<S>("email_settings")
                            .Col("Id", &S::Id)
                            .Col("EmailAccountId", &S::EmailAccountId, {.bigint = true})
                            .Col("KezIncomingId", &S::KezIncomingId)
                            .Col("KezOutgoingId", &S::KezOutgoingId)
                            .Col("EmailAddress", &S::EmailAddress, {.size = 128})
                            .Col("IncomingUsername", &S::IncomingUsername, {.size = 128})
                            .Col("IncomingPassword", &S::IncomingPassword, {.size = 128})
                            .Col("IncomingServerType", &S::IncomingServerType, {.size = 128})
                            .Col("IncomingServerHost", &S::IncomingServerHost, {.size = 128})
                            .Col("IncomingServerPort", &S::IncomingServerPort)
                            .Col("IncomingSecurityType", &S::IncomingSecurityType)
                            .Col("OutgoingUsername", &S::OutgoingUsername, {.size = 128})
                            .Col("OutgoingPassword", &S::OutgoingPassword, {.size = 128})
                            .Col("OutgoingServerType", &S::OutgoingServerType, {.size = 128})
                            .Col("OutgoingServerHost", &S::OutgoingServerHost, {.size = 128})
                            .Col("OutgoingServerPort", &S::OutgoingServerPort)
                            .Col("OutgoingSecurityType", &S::OutgoingSecurityType)
                            .Col("IsAuthenticated", &S::IsAuthenticated)
                            .Col("UseOauth", &S::UseOauth)
                            .Col("AccessToken", &S::AccessToken, {.size = 128})
                            .Col("RefreshToken", &S::RefreshToken, {.size = 128})
                            .Col("TokenExpiresAt", &S::TokenExpiresAt, {.bigint = true})
                            .Col("OauthServiceProvider", &S::OauthServiceProvider, {.size = 128})
                            .Col("FailedLoginAttempt", &S::FailedLoginAttempt)
                            .Col("SameIncomingOutgoingPassword", &S::SameIncomingOutgoingPassword)
                            .Col("EmailProvider", &S::EmailProvider, {.size = 128})
                            .Index({"EmailAccountId"});
  return t;
}

Result<int64_t> AddEmailSettings(EmailSettings& s) { return db::Add(s); }
Result<EmailSettings> GetEmailSettingsById(int64_t id) { return db::GetById<EmailSettings>(id); }
Status UpdateEmailSettingsById(const EmailSettings& s) { return db::UpdateById(s); }
Status SetEmailSettingsServerIds(int64_t id, int kez_incoming_id, int kez_outgoing_id) {
  // The number of changed rows is not looked at, so an id without a row still answers Ok.
  KEZ_CHECK(db::Exec("UPDATE email_settings SET kez_incoming_id = ?, kez_outgoing_id = ? WHERE id = ?",
                     {db::V(kez_incoming_id), db::V(kez_outgoing_id), db::V(id)}));
  return Ok();
}
Status DeleteEmailSettings(int64_t id) { return db::Delete<EmailSettings>(id); }
// The index on EmailAccountId is not declared unique here; with several rows for an account, one
// of them is answered.
Result<EmailSettings> GetEmailSettingsByEmailAccountId(int64_t account_id) {
  return db::GetFirst<EmailSettings>({{"EmailAccountId", db::V(account_id)}});
}

namespace {

// The opening line of an armored PGP message. It is the only mark that tells an encrypted token
// from one stored in the clear.
constexpr std::string_view kArmoredMessage = "-----BEGIN PGP MESSAGE-----";

// The tokens are encrypted for a user, not for the account, so the account row must exist before
// tokens can be sealed or opened.
Result<int64_t> OwnerOf(int64_t account_id) {
  auto account = GetEmailAccountById(account_id);
  if (!account) return Fail(account.error().Wrap("mail account of the OAuth tokens"));
  return static_cast<int64_t>(account->EmailAccountKezUserId);
}

// An empty token stays empty instead of becoming an encrypted empty text, so a missing refresh
// token can still be recognised in the row.
Result<std::string> Seal(int64_t owner, const std::string& token) {
  if (token.empty()) return std::string();
  auto sealed = EncryptEmailPassword(owner, token);
  if (!sealed) return Fail(sealed.error().Wrap("encrypting an OAuth token"));
  return sealed;
}

// The counterpart of Seal. A value without the armor line is returned unchanged, which covers both
// the empty token and old clear ones.
Result<std::string> Open(int64_t owner, const std::string& stored) {
  if (!std::string_view(stored).starts_with(kArmoredMessage)) return stored;
  auto plain = DecryptEmailPassword(owner, stored);
  if (!plain) return Fail(plain.error().Wrap("decrypting an OAuth token"));
  return plain;
}

}  // namespace

Status SetEmailSettingsProviderIfEmpty(int64_t settings_id, const std::string& provider) {
  // The test for an empty key is part of the UPDATE itself; a separate read first would leave a
  // gap in which another writer's key could be overwritten.
  auto changed = db::Exec(
      "UPDATE email_settings SET email_provider = ? WHERE id = ? AND (email_provider IS NULL OR email_provider = '')",
      {db::V(provider), db::V(settings_id)});
  if (!changed) return Fail(changed.error());
  // Ok also when no row changed, because a key that is already there is an expected outcome.
  return Ok();
}

Status UpdateEmailSettingsOAuthTokens(int64_t settings_id, const std::string& access, const std::string& refresh,
                                      int64_t expires_at) {
  auto row = GetEmailSettingsById(settings_id);
  if (!row) return Fail(row.error());
  auto owner = OwnerOf(row->EmailAccountId);
  if (!owner) return Fail(owner.error());
  // Both tokens are sealed before anything is written, so a failure in either leaves the stored
  // pair and its expiry as they were.
  auto sealed_access = Seal(*owner, access);
  if (!sealed_access) return Fail(sealed_access.error());
  auto sealed_refresh = Seal(*owner, refresh);
  if (!sealed_refresh) return Fail(sealed_refresh.error());
  auto changed = db::Exec("UPDATE email_settings SET access_token = ?, refresh_token = ?, token_expires_at = ? WHERE id = ?",
                          {db::V(*sealed_access), db::V(*sealed_refresh), db::V(expires_at), db::V(settings_id)});
  if (!changed) return Fail(changed.error());
  // Catches a row deleted between the read above and this update.
  if (*changed == 0) return Fail(ErrorKind::NotFound, db::kNoRowError);
  return Ok();
}

Status SetEmailSettingsOAuthTokens(EmailSettings& s, const std::string& access, const std::string& refresh,
                                   int64_t expires_at) {
  auto owner = OwnerOf(s.EmailAccountId);
  if (!owner) return Fail(owner.error());
  auto sealed_access = Seal(*owner, access);
  if (!sealed_access) return Fail(sealed_access.error());
  auto sealed_refresh = Seal(*owner, refresh);
  if (!sealed_refresh) return Fail(sealed_refresh.error());
  // The record is changed only once both tokens are sealed; on an earlier failure it still holds
  // its old pair.
  s.AccessToken = std::move(*sealed_access);
  s.RefreshToken = std::move(*sealed_refresh);
  s.TokenExpiresAt = expires_at;
  return Ok();
}

Result<EmailSettingsOAuthTokens> GetEmailSettingsOAuthTokens(const EmailSettings& s) {
  auto owner = OwnerOf(s.EmailAccountId);
  if (!owner) return Fail(owner.error());
  auto access = Open(*owner, s.AccessToken);
  if (!access) return Fail(access.error());
  auto refresh = Open(*owner, s.RefreshToken);
  if (!refresh) return Fail(refresh.error());
  return EmailSettingsOAuthTokens{std::move(*access), std::move(*refresh), s.TokenExpiresAt};
}

std::string NormaliseServerType(const std::string& server_type) {
  // Only the comparison ignores case. "IMAP" gives "Incoming", while an unknown word goes back
  // with its own spelling.
  std::string lower = ToLower(server_type);
  if (lower == "imap") return kServerTypeIncoming;
  if (lower == "smtp") return kServerTypeOutgoing;
  return server_type;
}

// Unlike the server type, case counts here: "ssl" becomes "SSL/TLS" but "SSL" stays "SSL". None of
// the results is itself a legacy word, so a second pass changes nothing.
std::string NormaliseSecurityType(const std::string& level) {
  if (level == "ssl") return kSecuritySslTls;
  if (level == "ssl_accept_all") return kSecuritySslTlsAcceptAll;
  if (level == "starttls") return kSecurityStartTls;
  if (level == "starttls_accept_all") return kSecurityStartTlsAcceptAll;
  if (level == "plain") return kSecurityNone;
  return level;
}

// Only a complete short name is translated: "gmail" reads as "googlemail.com", but "gmail.com" is
// returned as it stands and then equals none of the keys the predicates test.
std::string ProviderKey(const EmailSettings& s) {
  static const std::pair<std::string_view, std::string_view> kLegacy[] = {
      {"gmail", p::kGoogle}, {"outlook", p::kOutlook}, {"hotmail", p::kHotmail}, {"yahoo", p::kYahoo}, {"aol", p::kAol}};
  for (const auto& [old_key, key] : kLegacy) {
    if (s.EmailProvider == old_key) return std::string(key);
  }
  return s.EmailProvider;
}

// Goes by host alone and is wider than its name: AOL's host and the service's own host count too.
bool IsYahoo(const EmailSettings& s) {
  const auto& h = s.IncomingServerHost;
  return h == p::kYahooImapHost || h == p::kServiceImapHost || h == p::kAolImapHost;
}

bool IsOutlook(const EmailSettings& s) { return s.IncomingServerHost == p::kOffice365ImapHost; }

// Narrower than IsYahoo, since the service's own host is left out.
bool ForceTLS12(const EmailSettings& s) {
  return s.IncomingServerHost == p::kYahooImapHost || s.IncomingServerHost == p::kAolImapHost;
}

// A known key decides before the host does. With the key "aol.com" the answer is false on any
// host; with "yahoo.com" it is false only on Yahoo's own IMAP host. The AOL host matters only when
// the key is empty.
bool CopyEmailToSentFolder(const EmailSettings& s) {
  const std::string e = ProviderKey(s);
  if (!e.empty()) {
    if (e == p::kGoogle || e == p::kOutlook || e == p::kHotmail || e == p::kAol) return false;
    return s.IncomingServerHost != p::kYahooImapHost;
  }
  // These servers file sent mail in the Sent folder themselves.
  return s.IncomingServerHost != p::kYahooImapHost && s.IncomingServerHost != p::kAolImapHost;
}

// True for Hotmail as well as for an empty or unknown key; only the Google and Outlook keys give
// false.
bool UseImapConnectionWithoutPool(const EmailSettings& s) {
  const std::string e = ProviderKey(s);
  return !(e == p::kGoogle || e == p::kOutlook);
}

// Covers both Microsoft hosts, whereas IsOutlook knows only the Office 365 one.
bool ForceExpunge(const EmailSettings& s) {
  return s.IncomingServerHost == p::kOutlookImapHost || s.IncomingServerHost == p::kOffice365ImapHost;
}

std::string GetInboxFolderName(const EmailSettings&) { return "INBOX"; }

// Only "plain" and "none", in any letter case, give false; an empty or unknown type gives true.
bool UseTlsDialer(const EmailSettings& s) {
  std::string t = ToLower(s.IncomingSecurityType);
  return t != "plain" && t != "none";
}

// One substring covers both the SSL/TLS and the STARTTLS variant. The legacy word "ssl_accept_all"
// does not contain it, so such values must go through NormaliseSecurityType first.
bool SkipVerification(std::string_view security_type) {
  return ToLower(security_type).find("accept all certificates") != std::string::npos;
}

bool SkipVerification(const EmailSettings& s) { return SkipVerification(s.IncomingSecurityType); }

// Hotmail and Outlook share one OAuth provider. Old rows work too: "gmail" becomes
// "googlemail.com" in ProviderKey and so gives "google". An empty answer means that no provider is
// known for the key.
std::string GetOauthProvider(const EmailSettings& s) {
  const std::string e = ProviderKey(s);
  if (e == p::kAol) return "aol";
  if (e == p::kYahoo) return "yahoo";
  if (e == p::kHotmail || e == p::kOutlook) return "microsoft";
  if (e == p::kGoogle) return "google";
  return "";
}

Result<int> CountFailedLogin(int64_t account_id) {
  const int64_t changed = KEZ_TRY(db::Exec(
      "UPDATE email_settings SET failed_login_attempt = failed_login_attempt + 1 WHERE email_account_id = ?", {db::V(account_id)}));
  // Without a row there is nothing to read back, and MAX over no rows would be NULL.
  if (changed == 0) return 0;
  // A second statement, so it may already include another dial's failure: two failures starting
  // from 2 can both read 4. MAX picks the highest count if the account has several rows.
  const int64_t total = KEZ_TRY(db::QueryTotal(
      "SELECT MAX(failed_login_attempt) AS total FROM email_settings WHERE email_account_id = ?", {db::V(account_id)}));
  return static_cast<int>(total);
}

Status ResetFailedLogins(int64_t account_id) {
  KEZ_CHECK(db::Exec("UPDATE email_settings SET failed_login_attempt = 0 WHERE email_account_id = ?", {db::V(account_id)}));
  return Ok();
}

// Works on a copy, so the caller's record keeps its secrets. A new secret column needs its own
// clear here.
nlohmann::ordered_json ToJson(const EmailSettings& s) {
  // Passwords and OAuth tokens never leave the program through this form: the keys stay, so
  // readers see the whole record, but their values are empty.
  EmailSettings shown = s;
  shown.IncomingPassword.clear();
  shown.OutgoingPassword.clear();
  shown.AccessToken.clear();
  shown.RefreshToken.clear();
  return RecordJson(shown);
}

}  // namespace kez::store
