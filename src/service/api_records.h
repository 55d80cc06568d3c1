// Records that travel to and from the maker's service: bodies sent (request), bodies read
// (response), records shared by several answers (model) and error bodies (error). Plain
// structures; their JSON field tables live in api_json.h.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kez::service {

// An RFC 3339 time of an answer. Empty (text "") when the member was missing or unreadable.
struct DateTime {
  std::string text;
  int64_t unix_seconds = 0;
  bool IsZero() const { return text.empty(); }
};

namespace model {
struct PgpKey;
struct SocialMediaSite;
struct TrustStats;
}  // namespace model

namespace response {

struct AccessToken {
  std::string AccessToken;
  std::string TokenType;
  int64_t ExpiresIn = 0;
  std::string RefreshToken;
  int64_t CreatedAt = 0;
};

struct Avatar {
  std::string Default;
  std::string Thumb;
  int64_t Small = 0;  // the service sends a number here, unlike its neighbours
  std::string Medium;
  std::string Original;
};

struct EmailServer {
  int64_t Id = 0;
  std::string Email;
  std::string ServerType;
  std::string Hostname;
  std::string SslLevel;
  int64_t Port = 0;
  std::string Username;
};

struct EmailAccount {
  int64_t Id = 0;
  bool Primary = false;
  std::string Address;
  std::string Personal;
  std::vector<EmailServer> Email_servers;
};

struct OneTimeToken {
  int64_t Id = 0;
  std::string Token;
};

struct TwoFAEnableResponse {
  bool OtpEnabled = false;
};

struct ContactSubmit {
  int64_t Submitted = 0;
};

struct NotificationData {
  std::string NotificationType;
  std::string Name;
  int64_t FriendId = 0;
};

struct Notification {
  int64_t Id = 0;
  int64_t SenderId = 0;
  int64_t ReceiverId = 0;
  std::string Channel;
  std::string Alert;
  std::string Priority;
  NotificationData Data;
};

struct NotificationResponse {
  std::string LastSyncTime;
  std::vector<Notification> Notifications;
};

struct PgpKeyExists {
  bool Exists = false;
};

struct EncryptedEmailSend {
  std::string Subject;
  std::string SerialNum;
  int64_t Recipients = 0;
  std::string Status;
  std::string ExpirationTime;
  bool HasAttachment = false;
};

struct Mailbox {
  std::string Email;
};

struct EncryptedEmailSender {
  std::string Name;
  std::string Email;
  std::string PublicKey;
};

struct EncryptedEmailRecipient {
  std::string Name;
  std::string Email;
  std::string Status;
  std::string PublicKey;
};

struct EncryptedEmailRecipients {
  std::vector<EncryptedEmailRecipient> To;
  std::vector<EncryptedEmailRecipient> Cc;
  std::vector<EncryptedEmailRecipient> Bcc;
};

struct EncryptedEmailListItem {
  int64_t Id = 0;
  std::string Subject;
  std::string Status;
  std::string SerialNum;
  std::string TimeSent;
  std::string ExpirationTime;
  bool HasAttachment = false;
  response::Mailbox Mailbox;
  int64_t ImapSynchId = 0;
  EncryptedEmailSender Sender;
  EncryptedEmailRecipients Recipients;
};

struct EncryptedEmailMessage {
  std::string Body;
  std::string Attachment;  // any JSON value, kept as its JSON text ("" when missing or null)
  std::vector<std::string> Attachments;
  std::string PasswordAttachment;
};

struct EncryptedEmailDetails {
  int64_t Id = 0;
  std::string Subject;
  std::string Status;
  std::string SerialNum;
  DateTime TimeSent;
  DateTime ExpirationTime;
  bool HasAttachment = false;
  response::Mailbox Mailbox;
  int64_t ImapSynchId = 0;
  EncryptedEmailSender Sender;
  EncryptedEmailRecipients Recipients;
  EncryptedEmailMessage Message;
};

struct EmailCheckResponse {
  bool Free = false;
};

struct EmailProviderInstruction {
  int64_t Id = 0;
  int64_t EmailProviderProviderId = 0;
  std::string DeviceType;
  std::string ServerType;
  std::string Content;
  DateTime CreatedAt;
  DateTime UpdatedAt;
};

struct EmailProviderProvider {
  int64_t Id = 0;
  std::string Name;
  bool Popular = false;
  DateTime CreatedAt;
  DateTime UpdatedAt;
  std::vector<EmailProviderInstruction> Instructions;
};

struct EmailProviderDomain {
  int64_t Id = 0;
  int64_t EmailProviderProviderId = 0;
  std::string Name;
  DateTime CreatedAt;
  DateTime UpdatedAt;
};

struct EmailProviderServer {
  int64_t Id = 0;
  int64_t EmailProviderProviderId = 0;
  std::string ServerType;
  std::string Host;
  int64_t Port = 0;
  std::string SocketType;
  std::string Authentications;
  std::string Usernames;
  DateTime CreatedAt;
  DateTime UpdatedAt;
};

struct EmailProvider {
  EmailProviderProvider Provider;
  std::vector<EmailProviderDomain> Domains;
  std::vector<EmailProviderServer> Servers;
};

struct Installation {
  int64_t Id = 0;
  std::string DeviceId;
  std::string AppIdentifier;
  std::string AppName;
  std::string AppVersion;
  std::string DeviceType;
  std::string DeviceToken;
  std::string LocaleIdentifier;
  std::string ApiVersion;
  int64_t UserId = 0;
  std::string TimeZone;
  std::vector<std::string> Channels;
};

}  // namespace response

namespace model {

struct TrustStats {
  int64_t FullyTrustedBy = 0;
  int64_t PartiallyTrusts = 0;
  int64_t FullyTrusts = 0;
};

struct SocialMediaSite {
  int64_t Id = 0;
  std::string SiteType;
  std::string ProfileUrl;
};

struct PgpKey {
  int64_t Id = 0;
  bool Active = false;
  std::string KeyType;
  std::string Purpose;
  std::string KeyId;
  std::string Content;
  int64_t TimeToLive = 0;
  std::string UploadedAt;
};

struct KezUser {
  int64_t Id = 0;
  bool KezUser = false;
  std::string ServiceId;
  response::Avatar Avatar;
  std::string FirstName;
  std::string LastName;
  std::string CompanyName;
  std::string Status;
  std::string PrimaryEmailAddress;
  std::vector<response::EmailAccount> Emails;
  std::string InvitedAt;
  std::string ExpiresAt;
  std::string AcceptedAt;
  std::string BlockedAt;
  std::string RequestedAt;
  std::vector<::kez::service::model::PgpKey> PgpKeys;
  std::vector<std::vector<::kez::service::model::KezUser>> Invites;
  ::kez::service::model::TrustStats Trusted;
  std::string TrustLevel;
  std::vector<::kez::service::model::KezUser> MutualContacts;
  std::vector<::kez::service::model::SocialMediaSite> VerificationLinks;
  bool Otp = false;
  // Whether the answer held "emails", "keys" and "verification_links" as lists. A member that was
  // missing or of another type decodes as an empty list too; mirrors delete nothing for it.
  bool EmailsListed = false;
  bool PgpKeysListed = false;
  bool VerificationLinksListed = false;

  // "first last" when either name is set (one empty name leaves its blank), else the address.
  std::string FullName() const;
};

struct GenericContact {
  int64_t Id = 0;
  bool KezUser = false;
  std::string ServiceId;
  response::Avatar Avatar;
  std::string FirstName;
  std::string LastName;
  std::string CompanyName;
  std::string Status;
  std::string Email;
  std::vector<response::EmailAccount> Emails;
  std::string InvitedAt;
  std::string ExpiresAt;
  std::string RequestedAt;
  std::string BlockedAt;
  std::string AcceptedAt;
  std::vector<::kez::service::model::PgpKey> PgpKeys;
  ::kez::service::model::TrustStats Trusted;
  std::string TrustLevel;
  std::vector<::kez::service::model::KezUser> MutualContacts;
  std::vector<::kez::service::model::SocialMediaSite> VerificationLinks;
  // As in KezUser: whether the answer held these members as lists.
  bool EmailsListed = false;
  bool PgpKeysListed = false;
  bool VerificationLinksListed = false;
};

}  // namespace model

namespace request {

// Lists held in std::optional go out as null when the caller leaves them unset.
struct SocialMediaSite {
  std::string SiteType;
  std::string ProfileUrl;
};

struct Contact {
  std::string Email;
  std::string FirstName;
  std::string LastName;
  std::string CompanyName;
};

struct Contacts {
  std::optional<std::vector<Contact>> Contacts;
};

struct Invites {
  std::optional<std::vector<Contact>> Invites;
};

struct UploadPgpKey {
  std::string KeyType;
  std::string KeyId;
  std::string Content;
  std::string Purpose;
  int64_t TimeToLive = 0;
  std::string DeviceId;
};

struct UpdatePgpKey {
  std::string Content;
  int64_t TimeToLive = 0;
};

struct EncryptedEmailRecipient {
  std::string Email;
  std::string Name;
};

struct EncryptedEmailVerifiedRecipients {
  std::optional<std::vector<std::string>> To;
  std::optional<std::vector<std::string>> Cc;
  std::optional<std::vector<std::string>> Bcc;
};

struct EncryptedEmailRecipients {
  std::optional<std::vector<EncryptedEmailRecipient>> To;
  std::optional<std::vector<EncryptedEmailRecipient>> Cc;
  std::optional<std::vector<EncryptedEmailRecipient>> Bcc;
  EncryptedEmailVerifiedRecipients Verified;
};

struct EncryptedEmailAttachment {
  std::string Filename;
  std::string Content;  // the file's bytes in standard base64
  std::string Identifier;

  // The content decoded from strict standard base64 (with its "=" pads); anything else gives
  // an empty result.
  std::string Base64DecodedContent() const;
};

struct EncryptedEmailMessage {
  std::string Subject;
  std::string Body;
  std::optional<std::vector<EncryptedEmailAttachment>> Attachments;
};

struct EncryptedEmail {
  std::string From;
  EncryptedEmailRecipients Recipients;
  EncryptedEmailMessage Message;
  std::string Passphrase;
  std::string PassphraseHint;
  std::string ExpirationTime;
  std::string MessageType;  // "encrypted_plus", "passwordless" or "symmetric"

  bool HasVerifiedRecipient() const;
};

struct EncryptedEmailReplyMessage {
  std::string Subject;
  std::string EncryptedBody;
  std::optional<std::vector<EncryptedEmailAttachment>> EncryptedAttachments;
};

struct EncryptedEmailReplyToData {
  std::string Type;
  std::string SerialNum;
};

struct EncryptedEmailReplyTo {
  EncryptedEmailReplyToData Data;
};

struct EncryptedEmailRelationShip {
  EncryptedEmailReplyTo ReplyTo;
};

struct EncryptedEmailReply {
  std::string From;
  EncryptedEmailRecipients Recipients;
  EncryptedEmailReplyMessage Message;
  EncryptedEmailRelationShip Relationships;

  bool HasVerifiedRecipient() const;
};

struct EmailServer {
  std::string Email;
  std::string ServerType;
  std::string Hostname;
  std::string SslLevel;
  int64_t Port = 0;
  std::string Username;
};

}  // namespace request

namespace error {

inline constexpr const char* OTP_CODE_REQUIRED = "otp_code_required";
inline constexpr const char* INVALID_OTP_CODE = "invalid_otp_code";

struct CommonError {
  std::string Error;
  std::string ErrorDescription;
};

// The error answer of the token endpoint.
struct AccessToken {
  std::string Error;
  std::string ErrorDescription;

  // A missing or a wrong one-time code, as opposed to other login failures.
  bool IsOtpError() const { return Error == OTP_CODE_REQUIRED || Error == INVALID_OTP_CODE; }
};

struct TwoFAEnableError {
  std::vector<std::string> Errors;
};

}  // namespace error
}  // namespace kez::service
