// The JSON field tables of the service records, one Describe per record (key order is the wire
// order), and the few answer readers that are not a plain record. Internal to the service module: it carries the JSON
// library, so only the module's own sources include it.
#pragma once
#include <string>
#include <string_view>

#include "service/api_records.h"
#include "service/json_codec.h"

namespace kez::service::json {

// ---- records shared by several answers, and their parts ----

inline void Describe(Table<response::AccessToken>& t) {
  using R = response::AccessToken;
  // Each Field call ties one JSON key to a pointer to member and returns the table, so calls
  // chain. The key is a text of its own: renaming a member does not change the wire, and changing
  // the text does.
  t.Field("access_token", &R::AccessToken)
      .Field("token_type", &R::TokenType)
      .Field("expires_in", &R::ExpiresIn)
      .Field("refresh_token", &R::RefreshToken)
      .Field("created_at", &R::CreatedAt);
}

inline void Describe(Table<response::Avatar>& t) {
  using R = response::Avatar;
  t.Field("default", &R::Default)
      .Field("thumb", &R::Thumb)
      .Field("small", &R::Small)
      .Field("medium", &R::Medium)
      .Field("original", &R::Original);
}

// The members a mail server is registered with; the answer puts the service's "id" in front.
template <class R>
void DescribeEmailServer(Table<R>& t) {
  // Used for both response::EmailServer and request::EmailServer, so a key added here shows up in
  // the answer and in what is sent, and both types must have every member named.
  t.Field("email", &R::Email)
      .Field("server_type", &R::ServerType)
      .Field("hostname", &R::Hostname)
      .Field("ssl_level", &R::SslLevel)
      .Field("port", &R::Port)
      .Field("username", &R::Username);
}

inline void Describe(Table<response::EmailServer>& t) {
  // Must come before the shared part; after it, "id" would follow "username" in the key order.
  t.Field("id", &response::EmailServer::Id);
  DescribeEmailServer(t);
}

inline void Describe(Table<response::EmailAccount>& t) {
  using R = response::EmailAccount;
  // The server list is the one member here whose C++ name keeps an underscore.
  t.Field("id", &R::Id)
      .Field("primary", &R::Primary)
      .Field("address", &R::Address)
      .Field("personal", &R::Personal)
      .Field("email_servers", &R::Email_servers);
}

inline void Describe(Table<model::TrustStats>& t) {
  using R = model::TrustStats;
  // Partial trust is described in one direction, while full trust has both a "trusted by" and a
  // "trusts" key.
  t.Field("fully_trusted_by", &R::FullyTrustedBy)
      .Field("partially_trusts", &R::PartiallyTrusts)
      .Field("fully_trusts", &R::FullyTrusts);
}

inline void Describe(Table<model::SocialMediaSite>& t) {
  using R = model::SocialMediaSite;
  // The form read from the service, with "id" in front; request::SocialMediaSite sends the other
  // two keys without it.
  t.Field("id", &R::Id).Field("site_type", &R::SiteType).Field("profile_url", &R::ProfileUrl);
}

// The key as the service returns it. request::UploadPgpKey has its own table because it lacks
// "id", "active" and "uploaded_at", adds "device_id" and puts "key_id" and "content" before
// "purpose".
inline void Describe(Table<model::PgpKey>& t) {
  using R = model::PgpKey;
  t.Field("id", &R::Id)
      .Field("active", &R::Active)
      .Field("key_type", &R::KeyType)
      .Field("purpose", &R::Purpose)
      .Field("key_id", &R::KeyId)
      .Field("content", &R::Content)
      .Field("time_to_live", &R::TimeToLive)
      .Field("uploaded_at", &R::UploadedAt);
}

// A user and a contact start alike and end alike; what lies between differs in members and order.
template <class R>
void DescribePersonHead(Table<R>& t) {
  // Both model::KezUser and model::GenericContact start with this part, so a change here moves
  // both. The key "avatar_urls" fills a member named Avatar; the other keys match their member
  // names.
  t.Field("id", &R::Id)
      .Field("kez_user", &R::KezUser)
      .Field("service_id", &R::ServiceId)
      .Field("avatar_urls", &R::Avatar)
      .Field("first_name", &R::FirstName)
      .Field("last_name", &R::LastName)
      .Field("company_name", &R::CompanyName)
      .Field("status", &R::Status);
}

// The shared closing part of both person tables. It ends the contact's table, but in the user's
// table "otp" still follows.
template <class R>
void DescribeTrust(Table<R>& t) {
  // The last entry ties one key to two members, the list and its Listed companion. The "emails"
  // and "keys" entries of both person tables use the same form; keep each pair matched when adding
  // a list.
  t.Field("trusted", &R::Trusted)
      .Field("trust_level", &R::TrustLevel)
      .Field("mutual_contacts", &R::MutualContacts)
      .Field("verification_links", &R::VerificationLinks, &R::VerificationLinksListed);
}

// The order is built in four steps: the shared head from "id" to "status", the user's own keys
// from "primary_email_address" to "invites", the shared trust part, and "otp" last.
inline void Describe(Table<model::KezUser>& t) {
  using R = model::KezUser;
  DescribePersonHead(t);
  t.Field("primary_email_address", &R::PrimaryEmailAddress)
      .Field("emails", &R::Emails, &R::EmailsListed)
      .Field("invited_at", &R::InvitedAt)
      .Field("expires_at", &R::ExpiresAt)
      .Field("accepted_at", &R::AcceptedAt)
      .Field("blocked_at", &R::BlockedAt)
      .Field("requested_at", &R::RequestedAt)
      .Field("keys", &R::PgpKeys, &R::PgpKeysListed)
      .Field("invites", &R::Invites);
  // Has to stay between "invites" and "otp"; merging the two Field chains around it would push the
  // trust keys to the wrong place.
  DescribeTrust(t);
  t.Field("otp", &R::Otp);
}

// Unlike a user: no "primary_email_address", "invites" or "otp", and the time texts stand in
// another order.
inline void Describe(Table<model::GenericContact>& t) {
  using R = model::GenericContact;
  DescribePersonHead(t);
  // "email" stands where a user has "primary_email_address". The times run requested, blocked,
  // accepted, whereas a user has accepted, blocked, requested, which is why this middle part is
  // not shared.
  t.Field("email", &R::Email)
      .Field("emails", &R::Emails, &R::EmailsListed)
      .Field("invited_at", &R::InvitedAt)
      .Field("expires_at", &R::ExpiresAt)
      .Field("requested_at", &R::RequestedAt)
      .Field("blocked_at", &R::BlockedAt)
      .Field("accepted_at", &R::AcceptedAt)
      .Field("keys", &R::PgpKeys, &R::PgpKeysListed);
  // The contact's table ends with the trust part, so keys of its own belong before this call.
  DescribeTrust(t);
}

// ---- answers of one operation ----

inline void Describe(Table<response::OneTimeToken>& t) {
  using R = response::OneTimeToken;
  t.Field("id", &R::Id).Field("token", &R::Token);
}

inline void Describe(Table<response::TwoFAEnableResponse>& t) {
  using R = response::TwoFAEnableResponse;
  // The success body has this one key; error::TwoFAEnableError describes a body with "errors" in
  // its place.
  t.Field("otp_enabled", &R::OtpEnabled);
}

// Read by both SubmitContacts and SendInvites, so a change to this key affects both operations.
inline void Describe(Table<response::ContactSubmit>& t) { t.Field("submitted", &response::ContactSubmit::Submitted); }

inline void Describe(Table<response::PgpKeyExists>& t) { t.Field("exists", &response::PgpKeyExists::Exists); }

inline void Describe(Table<response::EmailCheckResponse>& t) { t.Field("free", &response::EmailCheckResponse::Free); }

// Also the stored form of a notification's data (device notifications keep it as JSON text).
inline void Describe(Table<response::NotificationData>& t) {
  using R = response::NotificationData;
  // The key "type" fills NotificationType. Since this form is also stored, renaming a key would
  // leave texts already saved under the old name without a match.
  t.Field("type", &R::NotificationType).Field("name", &R::Name).Field("friend_id", &R::FriendId);
}

inline void Describe(Table<response::Notification>& t) {
  using R = response::Notification;
  t.Field("id", &R::Id)
      .Field("sender_id", &R::SenderId)
      .Field("receiver_id", &R::ReceiverId)
      .Field("channel", &R::Channel)
      .Field("alert", &R::Alert)
      .Field("priority", &R::Priority)
      .Field("data", &R::Data);
}

inline void Describe(Table<response::NotificationResponse>& t) {
  using R = response::NotificationResponse;
  // "last_sync_time" is also the name of the query value GetNotifications sends, so the mark has
  // the same name in both directions.
  t.Field("last_sync_time", &R::LastSyncTime).Field("notifications", &R::Notifications);
}

inline void Describe(Table<response::Installation>& t) {
  using R = response::Installation;
  // Besides the service's own "id", the installation carries "device_id" and "device_token" as
  // separate keys; take care not to swap their members.
  t.Field("id", &R::Id)
      .Field("device_id", &R::DeviceId)
      .Field("app_identifier", &R::AppIdentifier)
      .Field("app_name", &R::AppName)
      .Field("app_version", &R::AppVersion)
      .Field("device_type", &R::DeviceType)
      .Field("device_token", &R::DeviceToken)
      .Field("locale_identifier", &R::LocaleIdentifier)
      .Field("api_version", &R::ApiVersion)
      .Field("user_id", &R::UserId)
      .Field("time_zone", &R::TimeZone)
      .Field("channels", &R::Channels);
}

// ---- service-held encrypted messages, as read ----

inline void Describe(Table<response::EncryptedEmailSend>& t) {
  using R = response::EncryptedEmailSend;
  // The answer to both SendEncryptedEmail and SendEncryptedEmailReply, although the two settle
  // against different statuses.
  t.Field("subject", &R::Subject)
      .Field("serial_num", &R::SerialNum)
      .Field("recipients", &R::Recipients)
      .Field("status", &R::Status)
      .Field("expiration_time", &R::ExpirationTime)
      .Field("has_attachment", &R::HasAttachment);
}

inline void Describe(Table<response::Mailbox>& t) { t.Field("email", &response::Mailbox::Email); }

inline void Describe(Table<response::EncryptedEmailSender>& t) {
  using R = response::EncryptedEmailSender;
  // "public-key" has a hyphen, unlike the underscored keys of most tables here; "public_key" would
  // be a different key.
  t.Field("name", &R::Name).Field("email", &R::Email).Field("public-key", &R::PublicKey);
}

inline void Describe(Table<response::EncryptedEmailRecipient>& t) {
  using R = response::EncryptedEmailRecipient;
  // Differs from the sender by the "status" between "email" and "public-key".
  t.Field("name", &R::Name).Field("email", &R::Email).Field("status", &R::Status).Field("public-key", &R::PublicKey);
}

// Recipients by list, as read and as sent (the sent form adds the verified addresses).
template <class R>
void DescribeRecipientLists(Table<R>& t) {
  // Three types go through here: the recipients as read, the recipients as sent and the verified
  // recipients. Each must have To, Cc and Bcc, but their element types may differ.
  t.Field("to", &R::To).Field("cc", &R::Cc).Field("bcc", &R::Bcc);
}

inline void Describe(Table<response::EncryptedEmailRecipients>& t) { DescribeRecipientLists(t); }

inline void Describe(Table<response::EncryptedEmailMessage>& t) {
  using R = response::EncryptedEmailMessage;
  // "attachment" and "attachments" are separate keys with separate members. The singular one
  // passes kAnyJson, the only entry in this header to do so.
  t.Field("body", &R::Body)
      .Field("attachment", &R::Attachment, kAnyJson)
      .Field("attachments", &R::Attachments)
      .Field("password_attachment", &R::PasswordAttachment);
}

// The list item and the full message share their first members; only the two times differ in
// kind (texts in the list, date-times in the full message).
template <class R>
void DescribeEncryptedEmail(Table<R>& t) {
  // Because members are named through R, one table serves both kinds of time. A date-time member
  // is filled only by a text ParseRfc3339 accepts and otherwise keeps its former value, while the
  // list's text member takes any string.
  t.Field("id", &R::Id)
      .Field("subject", &R::Subject)
      .Field("status", &R::Status)
      .Field("serial_num", &R::SerialNum)
      .Field("time_sent", &R::TimeSent)
      .Field("expiration_time", &R::ExpirationTime)
      .Field("has_attachment", &R::HasAttachment)
      .Field("mailbox", &R::Mailbox)
      .Field("imap_synch_id", &R::ImapSynchId)
      .Field("sender", &R::Sender)
      .Field("recipients", &R::Recipients);
}

inline void Describe(Table<response::EncryptedEmailListItem>& t) { DescribeEncryptedEmail(t); }

inline void Describe(Table<response::EncryptedEmailDetails>& t) {
  DescribeEncryptedEmail(t);
  // The message content is the full record's one extra key and follows all the shared ones.
  t.Field("message", &response::EncryptedEmailDetails::Message);
}

// ---- provider catalogue ----

inline void Describe(Table<response::EmailProviderInstruction>& t) {
  using R = response::EmailProviderInstruction;
  // "email_provider_provider_id", with "provider" twice, is the literal key; domains and servers
  // repeat it.
  t.Field("id", &R::Id)
      .Field("email_provider_provider_id", &R::EmailProviderProviderId)
      .Field("device_type", &R::DeviceType)
      .Field("server_type", &R::ServerType)
      .Field("content", &R::Content)
      .Field("created_at", &R::CreatedAt)
      .Field("updated_at", &R::UpdatedAt);
}

inline void Describe(Table<response::EmailProviderProvider>& t) {
  using R = response::EmailProviderProvider;
  // Instructions are nested inside the provider, whereas domains and servers stand beside it in
  // response::EmailProvider.
  t.Field("id", &R::Id)
      .Field("name", &R::Name)
      .Field("popular", &R::Popular)
      .Field("created_at", &R::CreatedAt)
      .Field("updated_at", &R::UpdatedAt)
      .Field("instructions", &R::Instructions);
}

inline void Describe(Table<response::EmailProviderDomain>& t) {
  using R = response::EmailProviderDomain;
  // Has "name" where an instruction has its device, server type and content; the id keys in front
  // and the two times at the end are alike.
  t.Field("id", &R::Id)
      .Field("email_provider_provider_id", &R::EmailProviderProviderId)
      .Field("name", &R::Name)
      .Field("created_at", &R::CreatedAt)
      .Field("updated_at", &R::UpdatedAt);
}

inline void Describe(Table<response::EmailProviderServer>& t) {
  using R = response::EmailProviderServer;
  // A catalogue server is not laid out like a mail server in DescribeEmailServer: it has "host"
  // and "socket_type" where that one has "hostname" and "ssl_level", and its "usernames" is
  // plural.
  t.Field("id", &R::Id)
      .Field("email_provider_provider_id", &R::EmailProviderProviderId)
      .Field("server_type", &R::ServerType)
      .Field("host", &R::Host)
      .Field("port", &R::Port)
      .Field("socket_type", &R::SocketType)
      .Field("authentications", &R::Authentications)
      .Field("usernames", &R::Usernames)
      .Field("created_at", &R::CreatedAt)
      .Field("updated_at", &R::UpdatedAt);
}

inline void Describe(Table<response::EmailProvider>& t) {
  using R = response::EmailProvider;
  // Three parts side by side; the provider's own id and name lie one level down, under "provider".
  t.Field("provider", &R::Provider).Field("domains", &R::Domains).Field("servers", &R::Servers);
}

// ---- error bodies ----

// The service's error body, and the token endpoint's, which has the same members.
template <class R>
void DescribeErrorBody(Table<R>& t) {
  // One layout for two distinct types. Each still needs its own Describe overload below, because
  // the overload is picked by the type inside Table.
  t.Field("error", &R::Error).Field("error_description", &R::ErrorDescription);
}

inline void Describe(Table<error::CommonError>& t) { DescribeErrorBody(t); }

inline void Describe(Table<error::AccessToken>& t) { DescribeErrorBody(t); }

// Uses the plural "errors", the key UpdateErrorDescription falls back to when there is no "error".
inline void Describe(Table<error::TwoFAEnableError>& t) { t.Field("errors", &error::TwoFAEnableError::Errors); }

// ---- request bodies ----

inline void Describe(Table<request::SocialMediaSite>& t) {
  using R = request::SocialMediaSite;
  t.Field("site_type", &R::SiteType).Field("profile_url", &R::ProfileUrl);
}

inline void Describe(Table<request::Contact>& t) {
  using R = request::Contact;
  // The element sent by both SubmitContacts and SendInvites. It has no id, as the service's own
  // members appear only in model::GenericContact.
  t.Field("email", &R::Email)
      .Field("first_name", &R::FirstName)
      .Field("last_name", &R::LastName)
      .Field("company_name", &R::CompanyName);
}

// Gives the list a named key, so the body is an object and not a bare array.
inline void Describe(Table<request::Contacts>& t) { t.Field("contacts", &request::Contacts::Contacts); }

// Holds the same kind of list as request::Contacts under another key; SendInvites fails to match
// its path if the two wrappers are swapped.
inline void Describe(Table<request::Invites>& t) { t.Field("invites", &request::Invites::Invites); }

inline void Describe(Table<request::UploadPgpKey>& t) {
  using R = request::UploadPgpKey;
  // The order differs from the key as read, where "purpose" comes before "key_id", so copying
  // entries from model::PgpKey would change the wire order.
  t.Field("key_type", &R::KeyType)
      .Field("key_id", &R::KeyId)
      .Field("content", &R::Content)
      .Field("purpose", &R::Purpose)
      .Field("time_to_live", &R::TimeToLive)
      .Field("device_id", &R::DeviceId);
}

inline void Describe(Table<request::UpdatePgpKey>& t) {
  using R = request::UpdatePgpKey;
  // An update names just the content and the lifetime; the key's type, id and purpose are not part
  // of this body.
  t.Field("content", &R::Content).Field("time_to_live", &R::TimeToLive);
}

// The shared server members alone; "id" belongs to the answer form.
inline void Describe(Table<request::EmailServer>& t) { DescribeEmailServer(t); }

inline void Describe(Table<request::EncryptedEmailRecipient>& t) {
  using R = request::EncryptedEmailRecipient;
  // Here "email" comes before "name", the reverse of the recipient as read.
  t.Field("email", &R::Email).Field("name", &R::Name);
}

inline void Describe(Table<request::EncryptedEmailVerifiedRecipients>& t) { DescribeRecipientLists(t); }

inline void Describe(Table<request::EncryptedEmailRecipients>& t) {
  // The three lists come first and "verified" follows "bcc". The verified addresses have the same
  // three lists in a record of their own, one level down.
  DescribeRecipientLists(t);
  t.Field("verified", &request::EncryptedEmailRecipients::Verified);
}

inline void Describe(Table<request::EncryptedEmailAttachment>& t) {
  using R = request::EncryptedEmailAttachment;
  // The sent attachment has three named members, unlike the free-form "attachment" of a message as
  // read.
  t.Field("filename", &R::Filename).Field("content", &R::Content).Field("identifier", &R::Identifier);
}

inline void Describe(Table<request::EncryptedEmailMessage>& t) {
  using R = request::EncryptedEmailMessage;
  // "subject" lies inside the message here, while the answers carry it at the top level.
  t.Field("subject", &R::Subject).Field("body", &R::Body).Field("attachments", &R::Attachments);
}

inline void Describe(Table<request::EncryptedEmail>& t) {
  using R = request::EncryptedEmail;
  // The passphrase, its hint and the expiry stand beside "message", not inside it.
  t.Field("from", &R::From)
      .Field("recipients", &R::Recipients)
      .Field("message", &R::Message)
      .Field("passphrase", &R::Passphrase)
      .Field("passphrase_hint", &R::PassphraseHint)
      .Field("expiration_time", &R::ExpirationTime)
      .Field("message_type", &R::MessageType);
}

inline void Describe(Table<request::EncryptedEmailReplyMessage>& t) {
  using R = request::EncryptedEmailReplyMessage;
  // "subject" is followed by two hyphenated keys, so a reply's body and attachments go under other
  // names than those of request::EncryptedEmailMessage.
  t.Field("subject", &R::Subject)
      .Field("encrypted-body", &R::EncryptedBody)
      .Field("encrypted-attachments", &R::EncryptedAttachments);
}

// The innermost part of the reference to the message being answered. With the two tables below, a
// reply carries {"relationships": {"reply-to": {"data": {"type": ..., "serial_num": ...}}}}, one
// record for each level.
inline void Describe(Table<request::EncryptedEmailReplyToData>& t) {
  using R = request::EncryptedEmailReplyToData;
  t.Field("type", &R::Type).Field("serial_num", &R::SerialNum);
}

inline void Describe(Table<request::EncryptedEmailReplyTo>& t) {
  using R = request::EncryptedEmailReplyTo;
  t.Field("data", &R::Data);
}

inline void Describe(Table<request::EncryptedEmailRelationShip>& t) {
  using R = request::EncryptedEmailRelationShip;
  // The hyphen in "reply-to" is part of the key, although "serial_num" two levels further in has
  // an underscore.
  t.Field("reply-to", &R::ReplyTo);
}

inline void Describe(Table<request::EncryptedEmailReply>& t) {
  using R = request::EncryptedEmailReply;
  // Shares "from", "recipients" and "message" with request::EncryptedEmail, but has
  // "relationships" where that one has its passphrase, expiry and type keys.
  t.Field("from", &R::From)
      .Field("recipients", &R::Recipients)
      .Field("message", &R::Message)
      .Field("relationships", &R::Relationships);
}

// ---- answers that are not a plain record ----

// `UpdateUser`'s failure description: the top-level "error" text when the member exists,
// else the "errors" texts joined by ", ", else empty.
std::string UpdateErrorDescription(std::string_view body);

}  // namespace kez::service::json
