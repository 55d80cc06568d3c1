// A mail account's servers, logins, OAuth tokens and provider key (table email_settings), the
// normalisation of the service's legacy server values and the provider predicates.
#pragma once
#include <nlohmann/json_fwd.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "db/entity.h"
#include "util/result.h"
#include "util/text.h"

namespace kez::store {

struct EmailSettings {
  int64_t Id = 0;
  int64_t EmailAccountId = 0;
  int KezIncomingId = 0;
  int KezOutgoingId = 0;
  std::string EmailAddress;
  std::string IncomingUsername;
  std::string IncomingPassword;  // armored, encrypted
  std::string IncomingServerType;
  std::string IncomingServerHost;
  int IncomingServerPort = 0;
  std::string IncomingSecurityType;
  std::string OutgoingUsername;
  std::string OutgoingPassword;  // armored, encrypted
  std::string OutgoingServerType;
  std::string OutgoingServerHost;
  int OutgoingServerPort = 0;
  std::string OutgoingSecurityType;
  int IsAuthenticated = 0;
  int UseOauth = 0;
  std::string AccessToken;
  std::string RefreshToken;
  int64_t TokenExpiresAt = 0;
  std::string OauthServiceProvider;
  int FailedLoginAttempt = 0;
  int SameIncomingOutgoingPassword = 0;
  std::string EmailProvider;

  static const db::Table<EmailSettings>& Table();
};

// The whole record under its column names, with the passwords and OAuth tokens emptied: the
// form may be answered or logged, the secrets may not.
nlohmann::ordered_json ToJson(const EmailSettings& s);

// Security types, stored and shown exactly as written.
inline constexpr const char* kSecuritySslTls = "SSL/TLS";
inline constexpr const char* kSecuritySslTlsAcceptAll = "SSL/TLS (Accept all certificates)";
inline constexpr const char* kSecurityStartTls = "STARTTLS";
inline constexpr const char* kSecurityStartTlsAcceptAll = "STARTTLS (Accept all certificates)";
inline constexpr const char* kSecurityNone = "None";
inline constexpr const char* kServerTypeIncoming = "Incoming";
inline constexpr const char* kServerTypeOutgoing = "Outgoing";

// Host names and catalogue provider keys that the provider predicates compare with.
namespace providers {
inline constexpr std::string_view kYahooImapHost = "imap.mail.yahoo.com";
inline constexpr std::string_view kAolImapHost = "imap.aol.com";
inline constexpr std::string_view kOffice365ImapHost = "outlook.office365.com";
inline constexpr std::string_view kOutlookImapHost = "imap-mail.outlook.com";
inline constexpr std::string_view kServiceImapHost = "imap.kestrune.com";
// Provider keys: the provider's mail domain as the service's catalogue names it (Google's by
// its alternate domain). Compared exactly.
inline constexpr std::string_view kGoogle = "googlemail.com";
inline constexpr std::string_view kOutlook = "outlook.com";
inline constexpr std::string_view kHotmail = "hotmail.com";
inline constexpr std::string_view kYahoo = "yahoo.com";
inline constexpr std::string_view kAol = "aol.com";
}  // namespace providers

// The record's provider key. Rows written by earlier versions hold short names ("gmail",
// "outlook", "hotmail", "yahoo", "aol"); they read as the catalogue's keys.
std::string ProviderKey(const EmailSettings& s);

Result<int64_t> AddEmailSettings(EmailSettings& s);
Result<EmailSettings> GetEmailSettingsById(int64_t id);
Status UpdateEmailSettingsById(const EmailSettings& s);
// The service's ids of the account's two servers alone, by id: saved after the service answered,
// while a login or a new password may have changed the rest of the row.
Status SetEmailSettingsServerIds(int64_t id, int kez_incoming_id, int kez_outgoing_id);
Status DeleteEmailSettings(int64_t id);
Result<EmailSettings> GetEmailSettingsByEmailAccountId(int64_t account_id);

// OAuth tokens of a mail account. They are kept encrypted with the owner's local password key
// pair, as passwords are; the record's AccessToken and RefreshToken hold that encrypted form.
struct EmailSettingsOAuthTokens {
  std::string AccessToken;
  std::string RefreshToken;
  int64_t ExpiresAt = 0;  // Unix seconds
};
// Encrypts the pair for the account's owner and writes the three token columns of that row
// only, so a refreshed pair is kept at once and nothing else of the row is touched (a whole-row
// write of an older copy could otherwise bring a rotated refresh token back). A missing row is
// an error of kind NotFound.
// Writes the provider key of a row that has none yet, and nothing else of it: a view that
// looked the key up over the network must not write back a copy it read before (tokens
// refreshed or a login state changed meanwhile would be undone). A row that got a key
// meanwhile keeps it.
Status SetEmailSettingsProviderIfEmpty(int64_t settings_id, const std::string& provider);
Status UpdateEmailSettingsOAuthTokens(int64_t settings_id, const std::string& access, const std::string& refresh,
                                      int64_t expires_at);
// Puts the encrypted pair into the record (for a row about to be added or written whole). The
// owner comes from the record's EmailAccountId.
Status SetEmailSettingsOAuthTokens(EmailSettings& s, const std::string& access, const std::string& refresh,
                                   int64_t expires_at);
// The clear pair of a stored record. Rows written before tokens were encrypted hold them in the
// clear; such values are given back as they are.
Result<EmailSettingsOAuthTokens> GetEmailSettingsOAuthTokens(const EmailSettings& s);

// "imap"/"smtp" in any letter case become "Incoming"/"Outgoing"; others stay.
std::string NormaliseServerType(const std::string& server_type);
// Exact lower-case legacy security words become the stored security types; others stay.
std::string NormaliseSecurityType(const std::string& level);
// A copy of the service's mail-server record with ServerType and SslLevel normalised.
template <class ServerRecord>
ServerRecord FixEmailServerLegacyData(ServerRecord r) {
  r.ServerType = NormaliseServerType(r.ServerType);
  r.SslLevel = NormaliseSecurityType(r.SslLevel);
  return r;
}

bool IsYahoo(const EmailSettings& s);
bool IsOutlook(const EmailSettings& s);
bool ForceTLS12(const EmailSettings& s);
bool CopyEmailToSentFolder(const EmailSettings& s);
bool UseImapConnectionWithoutPool(const EmailSettings& s);
bool ForceExpunge(const EmailSettings& s);
std::string GetInboxFolderName(const EmailSettings& s);
bool UseTlsDialer(const EmailSettings& s);
bool SkipVerification(std::string_view security_type);
bool SkipVerification(const EmailSettings& s);
std::string GetOauthProvider(const EmailSettings& s);

// The consecutive failed logins of an account's settings, counted in the database itself so
// that dials running at the same time never lose a count. Answers the new count (0 when the
// account has no settings row).
Result<int> CountFailedLogin(int64_t account_id);
Status ResetFailedLogins(int64_t account_id);

}  // namespace kez::store
