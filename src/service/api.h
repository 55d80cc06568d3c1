// The service API operations: one function per endpoint of the maker's service. Each takes the
// user's access and refresh token first (when it acts for the user), then its own arguments. Every
// reply carries the final HTTP status and hands back a renewed token pair that the caller must store.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "service/api_records.h"
#include "service/api_sdk.h"

namespace kez::service {

// What every reply carries besides its value.
struct ReplyStatus {
  // The final HTTP status (after a renewal, that of the repeated call); 503 when no answer came;
  // 0 when nothing was sent (a request record that could not be encoded, a value that cannot
  // stand in the path). Callers test it first: it equals the operation's success status exactly
  // when the reply holds the success value.
  int Status = 0;
  std::optional<response::AccessToken> Renewed;
};

// Result of a record or done operation: the success value, or else the error record. A renewed
// token comes back only together with the success value (and where an operation says so).
template <class T, class E = error::CommonError>
struct Reply : ReplyStatus {
  std::optional<T> Value;
  std::optional<E> Error;

  bool Ok() const { return Value.has_value(); }
};

// Result of a yes/no operation: never an error record; the renewed token whatever the answer.
struct YesNo : ReplyStatus {
  bool Yes = false;
};

// `UpdateAccountOTP`: success value, its own 400 record (with the renewed token), or a `CommonError`.
struct OtpReply : Reply<response::TwoFAEnableResponse> {
  std::optional<error::TwoFAEnableError> OtpError;
};

// `GetNotifications`: a 304 gives neither value nor error (NotModified set, renewed token kept).
struct NotificationsReply : Reply<response::NotificationResponse> {
  bool NotModified = false;
};

using Done = Reply<bool>;
using Tokens = Reply<response::AccessToken, error::AccessToken>;
using StringMap = std::map<std::string, std::string>;

// ---- tokens, sign-up and account ----
Tokens NewAccessToken(const std::string& grant_type, const std::string& username, const std::string& password,
                      const std::string& otp);
Tokens RefreshToken(const std::string& grant_type, const std::string& refresh_token);
Reply<model::KezUser> CreateNewUser(const std::string& email, const std::string& first_name,
                                    const std::string& last_name, const std::string& password);
YesNo ForgotPassword(const std::string& email);
Reply<model::KezUser> GetAccountInfo(const std::string& access, const std::string& refresh);
Reply<model::KezUser> UpdateUser(const std::string& access, const std::string& refresh, const StringMap& members);
YesNo ChangePassword(const std::string& access, const std::string& refresh, const std::string& old_password,
                     const std::string& new_password);
YesNo DeleteKezAccount(const std::string& access, const std::string& refresh);
YesNo VerifyAccount(const std::string& code, const std::string& access, const std::string& refresh);
Reply<response::OneTimeToken> GetAccountDashboardOneTimeToken(const std::string& access, const std::string& refresh);
Reply<std::string> GetAccount2FAQR(const std::string& access, const std::string& refresh, const std::string& size);
OtpReply UpdateAccountOTP(const std::string& access, const std::string& refresh, const std::string& otp,
                          const std::string& enabled);
Reply<std::vector<response::EmailAccount>> GetEmailAccounts(const std::string& access, const std::string& refresh);
Reply<response::EmailAccount> AddEmailUser(const std::string& access, const std::string& refresh,
                                           const std::string& address, const std::string& personal);
YesNo DeleteEmailAccount(const std::string& access, const std::string& refresh, int64_t id);
Reply<std::vector<model::SocialMediaSite>> GetSocialMediaSites(const std::string& access, const std::string& refresh);
Reply<model::SocialMediaSite> SubmitSocialMediaSite(const std::string& access, const std::string& refresh,
                                                    const std::string& site_type, const std::string& profile_url);
Reply<model::SocialMediaSite> GetSocialMediaSite(const std::string& access, const std::string& refresh, int64_t id);
Done UpdateSocialMediaSite(const std::string& access, const std::string& refresh, int64_t id,
                           const std::string& site_type, const std::string& profile_url);
YesNo DeleteSocialMediaSite(const std::string& access, const std::string& refresh, int64_t id);

// ---- contacts, invitations and notifications ----
Reply<response::ContactSubmit> SubmitContacts(const std::string& access, const std::string& refresh,
                                              const std::optional<std::vector<request::Contact>>& contacts);
Reply<model::GenericContact> GetContact(const std::string& access, const std::string& refresh, int64_t id);
Reply<std::vector<model::GenericContact>> GetContacts(const std::string& access, const std::string& refresh,
                                                      const std::string& kind, int64_t page, int64_t per_page);
Reply<model::PgpKey> GetPublicKeyByEmail(const std::string& access, const std::string& refresh,
                                         const std::string& email);
Reply<std::map<std::string, model::PgpKey>> GetPublicKeysByEmails(const std::string& access,
                                                                  const std::string& refresh,
                                                                  const std::string& emails);
YesNo DeleteContact(const std::string& access, const std::string& refresh, int64_t id);
YesNo SetPartialTrustOnContact(const std::string& access, const std::string& refresh, int64_t id);
YesNo SetFullTrustOnContact(const std::string& access, const std::string& refresh, int64_t id);
Reply<response::ContactSubmit> SendInvites(const std::string& access, const std::string& refresh,
                                           const std::optional<std::vector<request::Contact>>& invites);
YesNo AcceptInvite(const std::string& access, const std::string& refresh, int64_t id);
YesNo DeclineInvite(const std::string& access, const std::string& refresh, int64_t id);
YesNo BlockInvite(const std::string& access, const std::string& refresh, int64_t id);
NotificationsReply GetNotifications(const std::string& access, const std::string& refresh,
                                    const std::string& last_sync_time, const std::string& device_id);

// ---- keys ----
Reply<std::vector<model::PgpKey>> GetPGPKeys(const std::string& access, const std::string& refresh,
                                             const std::string& purpose);
Reply<model::PgpKey> GetPrivatePGPKeys(const std::string& access, const std::string& refresh);
Reply<response::PgpKeyExists> PrivateKeyExists(const std::string& access, const std::string& refresh);
Reply<model::PgpKey> GetPgpKey(const std::string& access, const std::string& refresh, int64_t id);
Reply<model::PgpKey> UploadNewPgpKey(const std::string& access, const std::string& refresh,
                                     const std::string& key_type, const std::string& key_id,
                                     const std::string& content, const std::string& purpose, int64_t time_to_live,
                                     const std::string& device_id);
Done UpdatePgpKey(const std::string& access, const std::string& refresh, int64_t id, const std::string& content,
                  int64_t time_to_live);
Done UpdatePgpKeyNew(const std::string& access, const std::string& refresh, int64_t id, const StringMap& members);
Done DeletePgpKey(const std::string& access, const std::string& refresh, int64_t id);

// ---- service-held encrypted messages ----
Reply<response::EncryptedEmailSend> SendEncryptedEmail(const std::string& access, const std::string& refresh,
                                                       const request::EncryptedEmail& email);
Reply<response::EncryptedEmailSend> SendEncryptedEmailReply(const std::string& access, const std::string& refresh,
                                                            const request::EncryptedEmailReply& reply);
Reply<std::vector<response::EncryptedEmailListItem>> GetEncryptedEmails(const std::string& access,
                                                                        const std::string& refresh);
Reply<response::EncryptedEmailDetails> GetEncryptedEmail(const std::string& access, const std::string& refresh,
                                                         const std::string& serial_num);
YesNo UpdateEncryptedEmail(const std::string& access, const std::string& refresh, const std::string& serial_num,
                           const std::string& email);

// ---- mail servers, provider configuration, address check and installation ----
Reply<response::EmailCheckResponse> EmailCheck(const std::string& email);
Reply<std::vector<response::EmailProvider>> GetPopularEmailProviders(const std::string& access,
                                                                     const std::string& refresh);
Reply<response::EmailProvider> GetEmailConfiguration(const std::string& access, const std::string& refresh,
                                                     const std::string& domain);
Reply<std::vector<response::EmailServer>> GetEmailServers(const std::string& access, const std::string& refresh);
Reply<response::EmailServer> AddEmailServer(const std::string& access, const std::string& refresh,
                                            const std::string& email, const std::string& server_type,
                                            const std::string& hostname, const std::string& ssl_level, int64_t port,
                                            const std::string& username);
Reply<response::EmailServer> GetEmailServer(const std::string& access, const std::string& refresh, int64_t id);
Done UpdateEmailServer(const std::string& access, const std::string& refresh, int64_t id, const std::string& email,
                       const std::string& server_type, const std::string& hostname, const std::string& ssl_level,
                       int64_t port, const std::string& username);
YesNo DeleteEmailServer(const std::string& access, const std::string& refresh, int64_t id);

struct InstallationInfo {
  std::string DeviceId;
  std::string AppIdentifier;
  std::string AppName;
  std::string AppVersion;
  std::string DeviceType;
  std::string DeviceToken;
  std::string LocaleIdentifier;
  std::string ApiVersion;
  int64_t UserId = 0;  // sent only when above 0
  std::string TimeZone;
  std::string Os;
  std::string OsVersion;
};
Reply<response::Installation> AddInstallation(const InstallationInfo& info);

}  // namespace kez::service
