// JSON encoding of request records (ordered_json: member order is the wire form) and the
// lenient decoding of every answer of the service.
#include "service/api_json.h"

#include <chrono>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>

namespace kez::service::json {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// ---- encoding ----

template <class T, class F>
ordered_json ListOrNull(const std::optional<std::vector<T>>& list, F&& one) {
  if (!list) return nullptr;
  ordered_json arr = ordered_json::array();
  for (const auto& item : *list) arr.push_back(one(item));
  return arr;
}

ordered_json ToJ(const std::string& s) { return s; }

ordered_json ToJ(const request::Contact& c) {
  ordered_json j;
  j["email"] = c.Email;
  j["first_name"] = c.FirstName;
  j["last_name"] = c.LastName;
  j["company_name"] = c.CompanyName;
  return j;
}

ordered_json ToJ(const request::EncryptedEmailRecipient& r) {
  ordered_json j;
  j["email"] = r.Email;
  j["name"] = r.Name;
  return j;
}

ordered_json ToJ(const request::EncryptedEmailAttachment& a) {
  ordered_json j;
  j["filename"] = a.Filename;
  j["content"] = a.Content;
  j["identifier"] = a.Identifier;
  return j;
}

template <class T>
ordered_json ListJ(const std::optional<std::vector<T>>& list) {
  return ListOrNull(list, [](const T& v) { return ToJ(v); });
}

ordered_json ToJ(const request::EncryptedEmailRecipients& r) {
  ordered_json j;
  j["to"] = ListJ(r.To);
  j["cc"] = ListJ(r.Cc);
  j["bcc"] = ListJ(r.Bcc);
  ordered_json v;
  v["to"] = ListJ(r.Verified.To);
  v["cc"] = ListJ(r.Verified.Cc);
  v["bcc"] = ListJ(r.Verified.Bcc);
  j["verified"] = std::move(v);
  return j;
}

Result<std::string> Dump(const ordered_json& j) {
  try {
    return j.dump();
  } catch (const std::exception& e) {
    return Fail(ErrorKind::Parse, e.what());
  }
}

// ---- lenient decoding ----

json Parse(std::string_view body) { return json::parse(body.begin(), body.end(), nullptr, false); }

const json* Member(const json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

void Get(const json& j, const char* key, std::string& out) {
  if (const json* m = Member(j, key); m && m->is_string()) out = m->get<std::string>();
}

void Get(const json& j, const char* key, int64_t& out) {
  const json* m = Member(j, key);
  if (!m) return;
  // Unsigned first: the library counts unsigned numbers as integers too.
  if (m->is_number_unsigned()) {
    uint64_t u = m->get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) out = static_cast<int64_t>(u);
  } else if (m->is_number_integer()) {
    out = m->get<int64_t>();
  }
}

void Get(const json& j, const char* key, bool& out) {
  if (const json* m = Member(j, key); m && m->is_boolean()) out = m->get<bool>();
}

bool ParseRfc3339(const std::string& text, int64_t& unix_seconds) {
  // YYYY-MM-DDThh:mm:ss[.frac](Z|+hh:mm|-hh:mm)
  int y, mo, d, h, mi, s;
  int consumed = 0;
  if (text.size() < 20) return false;
  // sscanf alone would take signs and blanks inside the fields ("+024-..", "2024- 2-..").
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%*1[Tt]%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &consumed) != 6) return false;
  if (consumed != 19 || text[4] != '-' || text[7] != '-' || text[13] != ':' || text[16] != ':') return false;
  size_t pos = 19;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    if (pos == start) return false;
  }
  int offset = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos + 6 == text.size() && (text[pos] == '+' || text[pos] == '-') && text[pos + 3] == ':') {
    auto digit2 = [&](size_t p) -> int {
      if (text[p] < '0' || text[p] > '9' || text[p + 1] < '0' || text[p + 1] > '9') return -1;
      return (text[p] - '0') * 10 + (text[p + 1] - '0');
    };
    int oh = digit2(pos + 1), om = digit2(pos + 4);
    if (oh < 0 || om < 0 || oh > 23 || om > 59) return false;
    offset = (oh * 60 + om) * 60 * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return false;
  }
  if (pos != text.size()) return false;
  if (mo < 1 || mo > 12 || h > 23 || mi > 59 || s > 60) return false;
  using namespace std::chrono;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return false;
  auto tp = sys_days{ymd} + hours{h} + minutes{mi} + seconds{s};
  unix_seconds = tp.time_since_epoch().count() - offset;
  return true;
}

void Get(const json& j, const char* key, DateTime& out) {
  std::string text;
  Get(j, key, text);
  int64_t secs = 0;
  if (!text.empty() && ParseRfc3339(text, secs)) {
    out.text = text;
    out.unix_seconds = secs;
  }
}

void From(const json& j, std::string& out) {
  if (j.is_string()) out = j.get<std::string>();
}

// Every reader is declared first so that the list and member templates find them all.
void From(const json& j, std::string& out);
void From(const json& j, response::AccessToken& o);
void From(const json& j, response::Avatar& o);
void From(const json& j, response::EmailServer& o);
void From(const json& j, response::EmailAccount& o);
void From(const json& j, response::OneTimeToken& o);
void From(const json& j, response::TwoFAEnableResponse& o);
void From(const json& j, response::ContactSubmit& o);
void From(const json& j, response::PgpKeyExists& o);
void From(const json& j, response::EmailCheckResponse& o);
void From(const json& j, response::NotificationData& o);
void From(const json& j, response::Notification& o);
void From(const json& j, response::NotificationResponse& o);
void From(const json& j, response::EncryptedEmailSend& o);
void From(const json& j, response::Mailbox& o);
void From(const json& j, response::EncryptedEmailSender& o);
void From(const json& j, response::EncryptedEmailRecipient& o);
void From(const json& j, response::EncryptedEmailRecipients& o);
void From(const json& j, response::EncryptedEmailListItem& o);
void From(const json& j, response::EncryptedEmailMessage& o);
void From(const json& j, response::EncryptedEmailDetails& o);
void From(const json& j, response::EmailProviderInstruction& o);
void From(const json& j, response::EmailProviderProvider& o);
void From(const json& j, response::EmailProviderDomain& o);
void From(const json& j, response::EmailProviderServer& o);
void From(const json& j, response::EmailProvider& o);
void From(const json& j, response::Installation& o);
void From(const json& j, model::TrustStats& o);
void From(const json& j, model::SocialMediaSite& o);
void From(const json& j, model::PgpKey& o);
void From(const json& j, model::KezUser& o);
void From(const json& j, std::vector<model::KezUser>& o);
void From(const json& j, model::GenericContact& o);
void From(const json& j, error::CommonError& o);
void From(const json& j, error::AccessToken& o);
void From(const json& j, error::TwoFAEnableError& o);

template <class T>
void GetList(const json& j, const char* key, std::vector<T>& out) {
  const json* m = Member(j, key);
  if (!m || !m->is_array()) return;
  out.clear();
  for (const auto& item : *m) {
    T value{};
    From(item, value);
    out.push_back(std::move(value));
  }
}

template <class T>
void GetObj(const json& j, const char* key, T& out) {
  if (const json* m = Member(j, key)) From(*m, out);
}

void From(const json& j, response::AccessToken& o) {
  Get(j, "access_token", o.AccessToken);
  Get(j, "token_type", o.TokenType);
  Get(j, "expires_in", o.ExpiresIn);
  Get(j, "refresh_token", o.RefreshToken);
  Get(j, "created_at", o.CreatedAt);
}

void From(const json& j, response::Avatar& o) {
  Get(j, "default", o.Default);
  Get(j, "thumb", o.Thumb);
  Get(j, "small", o.Small);
  Get(j, "medium", o.Medium);
  Get(j, "original", o.Original);
}

void From(const json& j, response::EmailServer& o) {
  Get(j, "id", o.Id);
  Get(j, "email", o.Email);
  Get(j, "server_type", o.ServerType);
  Get(j, "hostname", o.Hostname);
  Get(j, "ssl_level", o.SslLevel);
  Get(j, "port", o.Port);
  Get(j, "username", o.Username);
}

void From(const json& j, response::EmailAccount& o) {
  Get(j, "id", o.Id);
  Get(j, "primary", o.Primary);
  Get(j, "address", o.Address);
  Get(j, "personal", o.Personal);
  GetList(j, "email_servers", o.Email_servers);
}

void From(const json& j, response::OneTimeToken& o) {
  Get(j, "id", o.Id);
  Get(j, "token", o.Token);
}

void From(const json& j, response::TwoFAEnableResponse& o) { Get(j, "otp_enabled", o.OtpEnabled); }
void From(const json& j, response::ContactSubmit& o) { Get(j, "submitted", o.Submitted); }
void From(const json& j, response::PgpKeyExists& o) { Get(j, "exists", o.Exists); }
void From(const json& j, response::EmailCheckResponse& o) { Get(j, "free", o.Free); }

void From(const json& j, response::NotificationData& o) {
  Get(j, "type", o.NotificationType);
  Get(j, "name", o.Name);
  Get(j, "friend_id", o.FriendId);
}

void From(const json& j, response::Notification& o) {
  Get(j, "id", o.Id);
  Get(j, "sender_id", o.SenderId);
  Get(j, "receiver_id", o.ReceiverId);
  Get(j, "channel", o.Channel);
  Get(j, "alert", o.Alert);
  Get(j, "priority", o.Priority);
  GetObj(j, "data", o.Data);
}

void From(const json& j, response::NotificationResponse& o) {
  Get(j, "last_sync_time", o.LastSyncTime);
  GetList(j, "notifications", o.Notifications);
}

void From(const json& j, response::EncryptedEmailSend& o) {
  Get(j, "subject", o.Subject);
  Get(j, "serial_num", o.SerialNum);
  Get(j, "recipients", o.Recipients);
  Get(j, "status", o.Status);
  Get(j, "expiration_time", o.ExpirationTime);
  Get(j, "has_attachment", o.HasAttachment);
}

void From(const json& j, response::Mailbox& o) { Get(j, "email", o.Email); }

void From(const json& j, response::EncryptedEmailSender& o) {
  Get(j, "name", o.Name);
  Get(j, "email", o.Email);
  Get(j, "public-key", o.PublicKey);
}

void From(const json& j, response::EncryptedEmailRecipient& o) {
  Get(j, "name", o.Name);
  Get(j, "email", o.Email);
  Get(j, "status", o.Status);
  Get(j, "public-key", o.PublicKey);
}

void From(const json& j, response::EncryptedEmailRecipients& o) {
  GetList(j, "to", o.To);
  GetList(j, "cc", o.Cc);
  GetList(j, "bcc", o.Bcc);
}

void From(const json& j, response::EncryptedEmailListItem& o) {
  Get(j, "id", o.Id);
  Get(j, "subject", o.Subject);
  Get(j, "status", o.Status);
  Get(j, "serial_num", o.SerialNum);
  Get(j, "time_sent", o.TimeSent);
  Get(j, "expiration_time", o.ExpirationTime);
  Get(j, "has_attachment", o.HasAttachment);
  GetObj(j, "mailbox", o.Mailbox);
  Get(j, "imap_synch_id", o.ImapSynchId);
  GetObj(j, "sender", o.Sender);
  GetObj(j, "recipients", o.Recipients);
}

void From(const json& j, response::EncryptedEmailMessage& o) {
  Get(j, "body", o.Body);
  if (const json* m = Member(j, "attachment")) o.Attachment = m->dump(-1, ' ', false, json::error_handler_t::replace);
  GetList(j, "attachments", o.Attachments);
  Get(j, "password_attachment", o.PasswordAttachment);
}

void From(const json& j, response::EncryptedEmailDetails& o) {
  Get(j, "id", o.Id);
  Get(j, "subject", o.Subject);
  Get(j, "status", o.Status);
  Get(j, "serial_num", o.SerialNum);
  Get(j, "time_sent", o.TimeSent);
  Get(j, "expiration_time", o.ExpirationTime);
  Get(j, "has_attachment", o.HasAttachment);
  GetObj(j, "mailbox", o.Mailbox);
  Get(j, "imap_synch_id", o.ImapSynchId);
  GetObj(j, "sender", o.Sender);
  GetObj(j, "recipients", o.Recipients);
  GetObj(j, "message", o.Message);
}

void From(const json& j, response::EmailProviderInstruction& o) {
  Get(j, "id", o.Id);
  Get(j, "email_provider_provider_id", o.EmailProviderProviderId);
  Get(j, "device_type", o.DeviceType);
  Get(j, "server_type", o.ServerType);
  Get(j, "content", o.Content);
  Get(j, "created_at", o.CreatedAt);
  Get(j, "updated_at", o.UpdatedAt);
}

void From(const json& j, response::EmailProviderProvider& o) {
  Get(j, "id", o.Id);
  Get(j, "name", o.Name);
  Get(j, "popular", o.Popular);
  Get(j, "created_at", o.CreatedAt);
  Get(j, "updated_at", o.UpdatedAt);
  GetList(j, "instructions", o.Instructions);
}

void From(const json& j, response::EmailProviderDomain& o) {
  Get(j, "id", o.Id);
  Get(j, "email_provider_provider_id", o.EmailProviderProviderId);
  Get(j, "name", o.Name);
  Get(j, "created_at", o.CreatedAt);
  Get(j, "updated_at", o.UpdatedAt);
}

void From(const json& j, response::EmailProviderServer& o) {
  Get(j, "id", o.Id);
  Get(j, "email_provider_provider_id", o.EmailProviderProviderId);
  Get(j, "server_type", o.ServerType);
  Get(j, "host", o.Host);
  Get(j, "port", o.Port);
  Get(j, "socket_type", o.SocketType);
  Get(j, "authentications", o.Authentications);
  Get(j, "usernames", o.Usernames);
  Get(j, "created_at", o.CreatedAt);
  Get(j, "updated_at", o.UpdatedAt);
}

void From(const json& j, response::EmailProvider& o) {
  GetObj(j, "provider", o.Provider);
  GetList(j, "domains", o.Domains);
  GetList(j, "servers", o.Servers);
}

void From(const json& j, response::Installation& o) {
  Get(j, "id", o.Id);
  Get(j, "device_id", o.DeviceId);
  Get(j, "app_identifier", o.AppIdentifier);
  Get(j, "app_name", o.AppName);
  Get(j, "app_version", o.AppVersion);
  Get(j, "device_type", o.DeviceType);
  Get(j, "device_token", o.DeviceToken);
  Get(j, "locale_identifier", o.LocaleIdentifier);
  Get(j, "api_version", o.ApiVersion);
  Get(j, "user_id", o.UserId);
  Get(j, "time_zone", o.TimeZone);
  GetList(j, "channels", o.Channels);
}

void From(const json& j, model::TrustStats& o) {
  Get(j, "fully_trusted_by", o.FullyTrustedBy);
  Get(j, "partially_trusts", o.PartiallyTrusts);
  Get(j, "fully_trusts", o.FullyTrusts);
}

void From(const json& j, model::SocialMediaSite& o) {
  Get(j, "id", o.Id);
  Get(j, "site_type", o.SiteType);
  Get(j, "profile_url", o.ProfileUrl);
}

void From(const json& j, model::PgpKey& o) {
  Get(j, "id", o.Id);
  Get(j, "active", o.Active);
  Get(j, "key_type", o.KeyType);
  Get(j, "purpose", o.Purpose);
  Get(j, "key_id", o.KeyId);
  Get(j, "content", o.Content);
  Get(j, "time_to_live", o.TimeToLive);
  Get(j, "uploaded_at", o.UploadedAt);
}

void From(const json& j, model::KezUser& o);

void From(const json& j, std::vector<model::KezUser>& o) {
  if (!j.is_array()) return;
  for (const auto& item : j) {
    model::KezUser u;
    From(item, u);
    o.push_back(std::move(u));
  }
}

void From(const json& j, model::KezUser& o) {
  if (!j.is_object()) return;
  Get(j, "id", o.Id);
  Get(j, "kez_user", o.KezUser);
  Get(j, "service_id", o.ServiceId);
  GetObj(j, "avatar_urls", o.Avatar);
  Get(j, "first_name", o.FirstName);
  Get(j, "last_name", o.LastName);
  Get(j, "company_name", o.CompanyName);
  Get(j, "status", o.Status);
  Get(j, "primary_email_address", o.PrimaryEmailAddress);
  GetList(j, "emails", o.Emails);
  Get(j, "invited_at", o.InvitedAt);
  Get(j, "expires_at", o.ExpiresAt);
  Get(j, "accepted_at", o.AcceptedAt);
  Get(j, "blocked_at", o.BlockedAt);
  Get(j, "requested_at", o.RequestedAt);
  GetList(j, "keys", o.PgpKeys);
  GetList(j, "invites", o.Invites);
  GetObj(j, "trusted", o.Trusted);
  Get(j, "trust_level", o.TrustLevel);
  GetList(j, "mutual_contacts", o.MutualContacts);
  GetList(j, "verification_links", o.VerificationLinks);
  Get(j, "otp", o.Otp);
}

void From(const json& j, model::GenericContact& o) {
  Get(j, "id", o.Id);
  Get(j, "kez_user", o.KezUser);
  Get(j, "service_id", o.ServiceId);
  GetObj(j, "avatar_urls", o.Avatar);
  Get(j, "first_name", o.FirstName);
  Get(j, "last_name", o.LastName);
  Get(j, "company_name", o.CompanyName);
  Get(j, "status", o.Status);
  Get(j, "email", o.Email);
  GetList(j, "emails", o.Emails);
  Get(j, "invited_at", o.InvitedAt);
  Get(j, "expires_at", o.ExpiresAt);
  Get(j, "requested_at", o.RequestedAt);
  Get(j, "blocked_at", o.BlockedAt);
  Get(j, "accepted_at", o.AcceptedAt);
  GetList(j, "keys", o.PgpKeys);
  GetObj(j, "trusted", o.Trusted);
  Get(j, "trust_level", o.TrustLevel);
  GetList(j, "mutual_contacts", o.MutualContacts);
  GetList(j, "verification_links", o.VerificationLinks);
}

void From(const json& j, error::CommonError& o) {
  Get(j, "error", o.Error);
  Get(j, "error_description", o.ErrorDescription);
}

void From(const json& j, error::AccessToken& o) {
  Get(j, "error", o.Error);
  Get(j, "error_description", o.ErrorDescription);
}

void From(const json& j, error::TwoFAEnableError& o) { GetList(j, "errors", o.Errors); }

// A record expects an object, a list an array; any other top-level shape leaves the value empty.
template <class T>
void DecodeObject(std::string_view body, T& out) {
  json j = Parse(body);
  if (j.is_object()) From(j, out);
}

template <class T>
void DecodeArray(std::string_view body, std::vector<T>& out) {
  json j = Parse(body);
  if (!j.is_array()) return;
  out.clear();
  for (const auto& item : j) {
    T value{};
    if (item.is_object()) From(item, value);
    out.push_back(std::move(value));
  }
}

}  // namespace

// Encoding.

Result<std::string> Encode(const request::SocialMediaSite& r) {
  ordered_json j;
  j["site_type"] = r.SiteType;
  j["profile_url"] = r.ProfileUrl;
  return Dump(j);
}

Result<std::string> Encode(const request::Contacts& r) {
  ordered_json j;
  j["contacts"] = ListJ(r.Contacts);
  return Dump(j);
}

Result<std::string> Encode(const request::Invites& r) {
  ordered_json j;
  j["invites"] = ListJ(r.Invites);
  return Dump(j);
}

Result<std::string> Encode(const request::UploadPgpKey& r) {
  ordered_json j;
  j["key_type"] = r.KeyType;
  j["key_id"] = r.KeyId;
  j["content"] = r.Content;
  j["purpose"] = r.Purpose;
  j["time_to_live"] = r.TimeToLive;
  j["device_id"] = r.DeviceId;
  return Dump(j);
}

Result<std::string> Encode(const request::UpdatePgpKey& r) {
  ordered_json j;
  j["content"] = r.Content;
  j["time_to_live"] = r.TimeToLive;
  return Dump(j);
}

Result<std::string> Encode(const request::EncryptedEmail& r) {
  ordered_json j;
  j["from"] = r.From;
  j["recipients"] = ToJ(r.Recipients);
  ordered_json m;
  m["subject"] = r.Message.Subject;
  m["body"] = r.Message.Body;
  m["attachments"] = ListJ(r.Message.Attachments);
  j["message"] = std::move(m);
  j["passphrase"] = r.Passphrase;
  j["passphrase_hint"] = r.PassphraseHint;
  j["expiration_time"] = r.ExpirationTime;
  j["message_type"] = r.MessageType;
  return Dump(j);
}

Result<std::string> Encode(const request::EncryptedEmailReply& r) {
  ordered_json j;
  j["from"] = r.From;
  j["recipients"] = ToJ(r.Recipients);
  ordered_json m;
  m["subject"] = r.Message.Subject;
  m["encrypted-body"] = r.Message.EncryptedBody;
  m["encrypted-attachments"] = ListJ(r.Message.EncryptedAttachments);
  j["message"] = std::move(m);
  ordered_json data;
  data["type"] = r.Relationships.ReplyTo.Data.Type;
  data["serial_num"] = r.Relationships.ReplyTo.Data.SerialNum;
  ordered_json reply_to;
  reply_to["data"] = std::move(data);
  ordered_json rel;
  rel["reply-to"] = std::move(reply_to);
  j["relationships"] = std::move(rel);
  return Dump(j);
}

Result<std::string> Encode(const request::EmailServer& r) {
  ordered_json j;
  j["email"] = r.Email;
  j["server_type"] = r.ServerType;
  j["hostname"] = r.Hostname;
  j["ssl_level"] = r.SslLevel;
  j["port"] = r.Port;
  j["username"] = r.Username;
  return Dump(j);
}

Result<std::string> EncodeStringMap(const std::map<std::string, std::string>& members) {
  ordered_json j = ordered_json::object();
  for (const auto& [k, v] : members) j[k] = v;
  return Dump(j);
}

std::string EncodeFields(const std::map<std::string, std::string>& members) {
  ordered_json j = ordered_json::object();
  for (const auto& [k, v] : members) j[k] = v;
  return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// Decoding.

void Decode(std::string_view b, response::AccessToken& o) { DecodeObject(b, o); }
void Decode(std::string_view b, response::OneTimeToken& o) { DecodeObject(b, o); }
void Decode(std::string_view b, response::TwoFAEnableResponse& o) { DecodeObject(b, o); }
void Decode(std::string_view b, response::EmailAccount& o) { DecodeObject(b, o); }
void Decode(std::string_view b, std::vector<response::EmailAccount>& o) { DecodeArray(b, o); }
void Decode(std::string_view b, response::EmailServer& o) { DecodeObject(b, o); }
void Decode(std::string_view b, std::vector<response::EmailServer>& o) { DecodeArray(b, o); }
void Decode(std::string_view b, response::ContactSubmit& o) { DecodeObject(b, o); }
void Decode(std::string_view b, response::NotificationResponse& o) { DecodeObject(b, o); }
void Decode(std::string_view b, response::PgpKeyExists& o) { DecodeObject(b, o); }
void Decode(std::string_view b, response::EncryptedEmailSend& o) { DecodeObject(b, o); }
void Decode(std::string_view b, std::vector<response::EncryptedEmailListItem>& o) { DecodeArray(b, o); }
void Decode(std::string_view b, response::EncryptedEmailDetails& o) { DecodeObject(b, o); }
void Decode(std::string_view b, response::EmailCheckResponse& o) { DecodeObject(b, o); }
void Decode(std::string_view b, response::EmailProvider& o) { DecodeObject(b, o); }
void Decode(std::string_view b, std::vector<response::EmailProvider>& o) { DecodeArray(b, o); }
void Decode(std::string_view b, response::Installation& o) { DecodeObject(b, o); }
void Decode(std::string_view b, model::KezUser& o) { DecodeObject(b, o); }
void Decode(std::string_view b, model::SocialMediaSite& o) { DecodeObject(b, o); }
void Decode(std::string_view b, std::vector<model::SocialMediaSite>& o) { DecodeArray(b, o); }
void Decode(std::string_view b, model::PgpKey& o) { DecodeObject(b, o); }
void Decode(std::string_view b, std::vector<model::PgpKey>& o) { DecodeArray(b, o); }
void Decode(std::string_view b, model::GenericContact& o) { DecodeObject(b, o); }
void Decode(std::string_view b, std::vector<model::GenericContact>& o) { DecodeArray(b, o); }
void Decode(std::string_view b, error::CommonError& o) { DecodeObject(b, o); }
void Decode(std::string_view b, error::AccessToken& o) { DecodeObject(b, o); }
void Decode(std::string_view b, error::TwoFAEnableError& o) { DecodeObject(b, o); }
void Decode(std::string_view b, std::string& o) { o.assign(b); }

void Decode(std::string_view b, std::map<std::string, model::PgpKey>& o) {
  json j = Parse(b);
  if (!j.is_object()) return;
  o.clear();
  for (const auto& [address, item] : j.items()) {
    model::PgpKey key;
    if (item.is_object()) From(item, key);
    o[address] = std::move(key);
  }
}

std::string UpdateErrorDescription(std::string_view body) {
  json j = Parse(body);
  if (!j.is_object()) return {};
  if (j.contains("error")) {
    std::string text;
    Get(j, "error", text);
    return text;
  }
  if (j.contains("errors")) {
    std::vector<std::string> errors;
    GetList(j, "errors", errors);
    std::string out;
    for (size_t i = 0; i < errors.size(); ++i) {
      if (i) out += ", ";
      out += errors[i];
    }
    return out;
  }
  return {};
}

std::string ToJsonText(const response::NotificationData& data) {
  ordered_json j;
  j["type"] = data.NotificationType;
  j["name"] = data.Name;
  j["friend_id"] = data.FriendId;
  return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace kez::service::json
