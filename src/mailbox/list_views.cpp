// Message and conversation list lines: header facts, protection state, preview, sender avatars
// and attachment names of one message, read afresh from the store on every call.
#include "mailbox/list_views.h"

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "mailbox/avatar.h"
#include "mailbox/view_map.h"
#include "mime/mail_helpers.h"
#include "mime/safe_html.h"
#include "store/email_account.h"
#include "store/email_group.h"
#include "store/oauth_access_token.h"
#include "util/files.h"
#include "util/log.h"
#include "util/text.h"

namespace kez::mailbox {

using nlohmann::ordered_json;

namespace {

std::mutex settings_mu;
ViewSettings settings;

// The preview of the message and, for an encrypted one, the lock.
void SetPreviewKeys(ViewMap& v, const store::KezEmailData& d) {
  const ViewSettings s = GetViewSettings();
  if (!d.EncryptedDataFileName.empty()) {
    v["inline_content"] = s.encrypted_text;
    v["is_locked"] = 1;
    return;
  }
  std::string preview;
  if (!d.PlainTextMessageFileName.empty()) {
    if (auto text = ReadFile(d.PlainTextMessageFileName)) preview = PreviewOf(*text, s.text_limit);
  }
  if (preview.empty() && !d.HtmlMessageFileName.empty()) {
    if (auto html = ReadFile(d.HtmlMessageFileName)) preview = PreviewOf(*html, s.text_limit);
  }
  v["inline_content"] = std::move(preview);
}

void SetSenderKeys(ViewMap& v, const SenderView& s) {
  v["sender_avatar_text"] = s.avatar_text;
  v["sender_medium_avatar_url"] = s.medium_avatar_url;
  v["sender_avatar_url"] = s.avatar_url;
  v["sender_avatar_file_name"] = s.avatar_file_name;
  v["can_reply_encrypted_email"] = s.can_reply_encrypted;
}

ordered_json AttachmentNames(const store::KezEmailData& d) {
  ordered_json list = ordered_json::array();
  if (d.HasAttachments < 1) return list;
  for (const auto& a : AttachmentsOf(d)) list.push_back(ordered_json{{"id", a.Id}, {"filename", a.FileName}});
  return list;
}

}  // namespace

void SetViewSettings(const ViewSettings& s) {
  std::lock_guard lk(settings_mu);
  settings = s;
}

ViewSettings GetViewSettings() {
  std::lock_guard lk(settings_mu);
  return settings;
}

void SetMessageKeys(ViewMap& v, const store::KezEmail& e, const store::KezEmailData& d) {
  v["id"] = e.Id;
  v["from_name"] = d.FromPersonalString;
  v["from_email"] = d.FromEmailAddress;
  v["subject"] = d.Subject;
  v["time_sent"] = d.TimeSent;
  v["is_read"] = e.IsRead;
  v["is_flagged"] = e.IsFlagged;
  v["is_deleted"] = e.IsDeleted;
  v["is_locked"] = 0;
  v["recipient_email"] = d.ToEmailAddress;
  v["inline_content"] = "";
  v["detailed_content"] = "";
  v["identifier"] = e.Identifier;
  v["has_attachment"] = d.HasAttachments;
  v["is_verified"] = d.IsVerified;
  v["is_draft"] = e.IsDraft;
  v["has_uid"] = e.UniqueIdentifier.empty() ? 0 : 1;
}

std::string CutPreview(std::string text, int64_t limit) {
  if (limit < 0 || text.size() <= static_cast<size_t>(limit)) return text;
  return mime::MultibyteSubstr(text, 0, static_cast<size_t>(limit));
}

std::string PreviewOf(std::string_view bytes, int64_t limit) {
  return CutPreview(mime::HtmlToEscapedText(bytes), limit);
}

std::optional<store::KezUser> CurrentKezUser() {
  auto user = store::GetKezUserByKezId(store::GetCurrentKezUserId());
  if (!user) return std::nullopt;
  return *user;
}

SenderView SenderOf(const store::KezEmailData& data, const std::optional<store::KezUser>& user) {
  SenderView s;
  s.avatar_text = FormatKezEmailSenderAvatarText(data);
  s.medium_avatar_url = GetSenderAvatarByDomain(data.FromEmailAddress);
  if (!user) return s;
  if (auto accounts = store::GetEmailAccountsByKezUserId(user->KezId, "")) {
    for (const auto& a : *accounts) {
      if (a.EmailAccountEmail != data.FromEmailAddress) continue;
      s.medium_avatar_url = user->MediumAvatarUrl;
      s.avatar_url = user->AvatarUrl;
      s.avatar_file_name = user->AvatarFileName;
      s.own = true;
      s.can_reply_encrypted = true;
      return s;
    }
  }
  auto contact = store::GetEmailSenderDetails(user->Id, data.FromEmailAddress);
  if (contact && *contact && ((*contact)->TrustLevel == "full" || (*contact)->TrustLevel == "partial")) {
    s.medium_avatar_url = (*contact)->MediumAvatarUrl;
    s.avatar_url = (*contact)->AvatarUrl;
    s.avatar_file_name = (*contact)->AvatarFileName;
    s.can_reply_encrypted = (*contact)->KezUserStatus == "friend";
  }
  return s;
}

std::vector<store::EmailAttachment> AttachmentsOf(const store::KezEmailData& data) {
  auto rows = store::GetEmailAttachmentsOfMessage(data.EmailAccountId, data.MessageId);
  if (!rows) log::Error("AttachmentsOf", rows.error().message);
  return rows ? std::move(*rows) : std::vector<store::EmailAttachment>{};
}

ordered_json FormatKezEmail(const store::KezEmail& email, const store::EmailFolder& folder) {
  auto data = store::GetKezEmailDataByMessageId(email.EmailAccountId, email.MessageId);
  if (!data) return ordered_json::object();
  ViewMap v;
  SetMessageKeys(v, email, *data);
  v["is_signed"] = data->SignatureDataFileName.empty() ? data->IsSigned : 1;
  v["folder"] = store::ToJson(folder);
  if (folder.FolderType == "trash") v["is_deleted"] = 1;
  SetPreviewKeys(v, *data);
  SetSenderKeys(v, SenderOf(*data, CurrentKezUser()));
  v["attachments"] = AttachmentNames(*data);
  return SortedView(std::move(v));
}

ordered_json FormatKezEmailConversation(store::KezEmailConversationListItem row, const store::EmailFolder& folder,
                                        uint32_t conversation_count) {
  const std::string label = Sprintf("FormatKezEmailConversation[emailAccount: %v, conversation: %s, messageId: %s, "
                                    "folder: %s]",
                                    row.EmailAccountId, row.ConversationIdentifier, row.MessageId, folder.FullName);
  if (row.Id == 0) {
    auto newest = store::GetLatestConversationKezEmail(row.EmailAccountId, row.ConversationDbId, folder.Id);
    if (!newest) {
      log::Error(label, "Retrieving conversation Email error", newest.error().message);
      return ordered_json::object();
    }
    if (!*newest) return ordered_json::object();
    row = row.CopyKezEmailData(**newest);
  }
  auto data = store::GetKezEmailDataByMessageId(row.EmailAccountId, row.MessageId);
  if (!data) {
    log::Error(label, "kezEmailData is missing for id:", row.Id, "message_id", row.MessageId);
    return ordered_json::object();
  }
  ViewMap v;
  SetMessageKeys(v, row, *data);
  v["is_signed"] = data->SignatureDataFileName.empty() ? data->IsSigned : 1;
  v["id"] = row.ConversationDbId;
  v["subject"] = row.ConversationSubject;
  v["identifier"] = row.ConversationIdentifier;
  v["conversation_id"] = row.ConversationIdentifier;
  v["num_messages"] = 0;
  store::EmailFolder shown = folder;
  shown.MailCount = conversation_count;
  v["folder"] = store::ToJson(shown);
  SetPreviewKeys(v, *data);
  SetSenderKeys(v, SenderOf(*data, CurrentKezUser()));
  v["attachments"] = AttachmentNames(*data);

  auto meta = store::GetKezEmailConversationMeta(row.EmailAccountId, row.ConversationDbId);
  if (!meta) {
    log::Error("GetKezEmailConversationMeta error", meta.error().message);
    return SortedView(std::move(v));
  }
  v["has_attachments"] = meta->HasAttachments;
  v["is_locked"] = meta->IsLocked;
  v["is_signed"] = meta->IsSigned;
  v["is_verified"] = meta->IsVerified;
  v["num_messages"] = meta->NumMessages;
  v["has_uid"] = meta->HasUid;
  v["is_draft"] = meta->IsDraft;
  v["num_messages_trashed"] = meta->NumMessagesTrashed;
  return SortedView(std::move(v));
}

Result<std::vector<ordered_json>> GetAllFormattedKezEmail(const db::ListQuery& query, const store::EmailFolder& folder) {
  auto rows = store::GetKezEmailPage(query);
  if (!rows) return Fail(rows.error());
  std::vector<ordered_json> out;
  out.reserve(rows->size());
  for (const auto& e : *rows) out.push_back(FormatKezEmail(e, folder));
  return out;
}

Result<std::vector<ordered_json>> GetAllFormattedKezEmailConversation(
    const store::ConversationFilter& filter, const std::vector<std::string>& sortby,
    const std::vector<std::string>& order, int64_t offset, int64_t limit, const store::EmailFolder& folder,
    uint32_t total, bool with_message) {
  auto rows = store::GetKezEmailConversationPage(filter, sortby, order, offset, limit, folder, with_message);
  if (!rows) return Fail(rows.error());
  std::vector<ordered_json> out;
  out.reserve(rows->size());
  for (auto& r : *rows) out.push_back(FormatKezEmailConversation(std::move(r), folder, total));
  return out;
}

}  // namespace kez::mailbox
