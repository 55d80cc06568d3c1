// The service API operations: one function per endpoint of the maker's service. Each takes the
// user's access and refresh token first (when it acts for the user), then its own arguments,
// then the status out-value, and hands back a renewed token pair that the caller must store.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "service/api_records.h"
#include "service/api_sdk.h"

namespace kez::service {

// Result of a record or done operation: the success value, or else the error record. A renewed
// token comes back only together with the success value (and where an operation says so).
template <class T, class E = error::CommonError>
struct Reply {
  std::optional<T> Value;
  std::optional<E> Error;
  std::optional<response::AccessToken> Renewed;

  bool Ok() const { return Value.has_value(); }
};

// Result of a yes/no operation: never an error record; the renewed token whatever the answer.
struct YesNo {
  bool Yes = false;
  std::optional<response::AccessToken> Renewed;
};

// `UpdateAccountOTP`: success value, its own 400 record, or a `CommonError`.
struct OtpReply {
  std::optional<response::TwoFAEnableResponse> Value;
  std::optional<error::TwoFAEnableError> OtpError;
  std::optional<error::CommonError> Error;
  std::optional<response::AccessToken> Renewed;
};

// `GetNotifications`: a 304 gives neither value nor error (NotModified set).
struct NotificationsReply {
  std::optional<response::NotificationResponse> Value;
  bool NotModified = false;
  std::optional<error::CommonError> Error;
  std::optional<response::AccessToken> Renewed;
};

using Done = Reply<bool>;
using Tokens = Reply<response::AccessToken, error::AccessToken>;
using StringMap = std::map<std::string, std::string>;

// ---- tokens, sign-up and account ----
Tokens NewAccessToken(const std::string& grant_type, const std::string& username, const std::string& password,
                      const std::string& otp, int& status);
Tokens RefreshToken(const std::string& grant_type, const std::string& refresh_token, int& status);
Reply<model::KezUser> CreateNewUser(const std::string& email, const std::string& first_name,
                                    const std::string& last_name, const std::string& password, int& status);
YesNo ForgotPassword(const std::string& email, int& status);
Reply<model::KezUser> GetAccountInfo(const std::string& access, const std::string& refresh, int& status);
Reply<model::KezUser> UpdateUser(const std::string& access, const std::string& refresh, const StringMap& members,
                                 int& status);
YesNo ChangePassword(const std::string& access, const std::string& refresh, const std::string& old_password,
                     const std::string& new_password, int& status);
YesNo DeleteKezAccount(const std::string& access, const std::string& refresh, int& status);
YesNo VerifyAccount(const std::string& code, const std::string& access, const std::string& refresh, int& status);
Reply<response::OneTimeToken> GetAccountDashboardOneTimeToken(const std::string& access, const std::string& refresh,
                                                              int& status);
Reply<std::string> GetAccount2FAQR(const std::string& access, const std::string& refresh, const std::string& size,
                                   int& status);
OtpReply UpdateAccountOTP(const std::string& access, const std::string& refresh, const std::string& otp,
                          const std::string& enabled, int& status);
Reply<std::vector<response::EmailAccount>> GetEmailAccounts(const std::string& access, const std::string& refresh,
                                                            int& status);
Reply<response::EmailAccount> AddEmailUser(const std::string& access, const std::string& refresh,
                                           const std::string& address, const std::string& personal, int& status);
YesNo DeleteEmailAccount(const std::string& access, const std::string& refresh, int64_t id, int& status);
Reply<std::vector<model::SocialMediaSite>> GetSocialMediaSites(const std::string& access, const std::string& refresh,
                                                               int& status);
Reply<model::SocialMediaSite> SubmitSocialMediaSite(const std::string& access, const std::string& refresh,
                                                    const std::string& site_type, const std::string& profile_url,
                                                    int& status);
Reply<model::SocialMediaSite> GetSocialMediaSite(const std::string& access, const std::string& refresh, int64_t id,
                                                 int& status);
Done UpdateSocialMediaSite(const std::string& access, const std::string& refresh, int64_t id,
                           const std::string& site_type, const std::string& profile_url, int& status);
YesNo DeleteSocialMediaSite(const std::string& access, const std::string& refresh, int64_t id, int& status);

// ---- contacts, invitations and notifications ----
Reply<response::ContactSubmit> SubmitContacts(const std::string& access, const std::string& refresh,
                                              const std::optional<std::vector<request::Contact>>& contacts,
                                              int& status);
Reply<model::GenericContact> GetContact(const std::string& access, const std::string& refresh, int64_t id,
                                        int& status);
Reply<std::vector<model::GenericContact>> GetContacts(const std::string& access, const std::string& refresh,
                                                      const std::string& kind, int64_t page, int64_t per_page,
                                                      int& status);
Reply<model::PgpKey> GetPublicKeyByEmail(const std::string& access, const std::string& refresh,
                                         const std::string& email, int& status);
Reply<std::map<std::string, model::PgpKey>> GetPublicKeysByEmails(const std::string& access,
                                                                  const std::string& refresh,
                                                                  const std::string& emails, int& status);
YesNo DeleteContact(const std::string& access, const std::string& refresh, int64_t id, int& status);
YesNo SetPartialTrustOnContact(const std::string& access, const std::string& refresh, int64_t id, int& status);
YesNo SetFullTrustOnContact(const std::string& access, const std::string& refresh, int64_t id, int& status);
Reply<response::ContactSubmit> SendInvites(const std::string& access, const std::string& refresh,
                                           const std::optional<std::vector<request::Contact>>& invites, int& status);
YesNo AcceptInvite(const std::string& access, const std::string& refresh, int64_t id, int& status);
YesNo DeclineInvite(const std::string& access, const std::string& refresh, int64_t id, int& status);
YesNo BlockInvite(const std::string& access, const std::string& refresh, int64_t id, int& status);
NotificationsReply GetNotifications(const std::string& access, const std::string& refresh,
                                    const std::string& last_sync_time, const std::string& device_id, int& status);

// ---- keys ----
Reply<std::vector<model::PgpKey>> GetPGPKeys(const std::string& access, const std::string& refresh,
                                             const std::string& purpose, int& status);
Reply<model::PgpKey> GetPrivatePGPKeys(const std::string& access, const std::string& refresh, int& status);
Reply<response::PgpKeyExists> PrivateKeyExists(const std::string& access, const std::string& refresh, int& status);
Reply<model::PgpKey> GetPgpKey(const std::string& access, const std::string& refresh, int64_t id, int& status);
Reply<model::PgpKey> UploadNewPgpKey(const std::string& access, const std::string& refresh,
                                     const std::string& key_type, const std::string& key_id,
                                     const std::string& content, const std::string& purpose, int64_t time_to_live,
                                     const std::string& device_id, int& status);
Done UpdatePgpKey(const std::string& access, const std::string& refresh, int64_t id, const std::string& content,
                  int64_t time_to_live, int& status);
Done UpdatePgpKeyNew(const std::string& access, const std::string& refresh, int64_t id, const StringMap& members,
                     int& status);
Done DeletePgpKey(const std::string& access, const std::string& refresh, int64_t id, int& status);

// ---- service-held encrypted messages ----
Reply<response::EncryptedEmailSend> SendEncryptedEmail(const std::string& access, const std::string& refresh,
                                                       const request::EncryptedEmail& email, int& status);
Reply<response::EncryptedEmailSend> SendEncryptedEmailReply(const std::string& access, const std::string& refresh,
                                                            const request::EncryptedEmailReply& reply, int& status);
Reply<std::vector<response::EncryptedEmailListItem>> GetEncryptedEmails(const std::string& access,
                                                                        const std::string& refresh, int& status);
Reply<response::EncryptedEmailDetails> GetEncryptedEmail(const std::string& access, const std::string& refresh,
                                                         const std::string& serial_num, int& status);
// No status out-value: callers only need yes or no.
YesNo UpdateEncryptedEmail(const std::string& access, const std::string& refresh, const std::string& serial_num,
                           const std::string& email);

// ---- mail servers, provider configuration, address check and installation ----
Reply<response::EmailCheckResponse> EmailCheck(const std::string& email, int& status);
Reply<std::vector<response::EmailProvider>> GetPopularEmailProviders(const std::string& access,
                                                                     const std::string& refresh, int& status);
Reply<response::EmailProvider> GetEmailConfiguration(const std::string& access, const std::string& refresh,
                                                     const std::string& domain, int& status);
Reply<std::vector<response::EmailServer>> GetEmailServers(const std::string& access, const std::string& refresh,
                                                          int& status);
Reply<response::EmailServer> AddEmailServer(const std::string& access, const std::string& refresh,
                                            const std::string& email, const std::string& server_type,
                                            const std::string& hostname, const std::string& ssl_level, int64_t port,
                                            const std::string& username, int& status);
Reply<response::EmailServer> GetEmailServer(const std::string& access, const std::string& refresh, int64_t id,
                                            int& status);
Done UpdateEmailServer(const std::string& access, const std::string& refresh, int64_t id, const std::string& email,
                       const std::string& server_type, const std::string& hostname, const std::string& ssl_level,
                       int64_t port, const std::string& username, int& status);
YesNo DeleteEmailServer(const std::string& access, const std::string& refresh, int64_t id, int& status);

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
Reply<response::Installation> AddInstallation(const InstallationInfo& info, int& status);

}  // namespace kez::service
