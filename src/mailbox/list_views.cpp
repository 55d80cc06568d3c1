// Message and conversation list lines: header facts, protection state, preview, sender avatars
// and attachment names of one message. The lines of one page share what they read once (the
// user, the sender lookups, the content records and the kept previews).
#include "mailbox/list_views.h"

#include <map>
#include <mutex>
#include <set>
#include <nlohmann/json.hpp>

#include "mailbox/avatar.h"
#include "mailbox/body_previews.h"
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

// Guards `settings`. Both accessors copy the whole struct under the lock, so no caller keeps a
// reference that a later set could change in mid-read.
std::mutex settings_mu;
ViewSettings settings;

// The preview of the message and, for an encrypted one, the lock.
void SetPreviewKeys(ViewMap& v, const store::KezEmailData& d, const ViewSettings& s, BodyPreviews& previews) {
  // Must run after SetMessageKeys, whose defaults (lock 0, empty preview) it overwrites. An
  // encrypted message returns here, before any kept preview is asked for.
  if (!d.EncryptedDataFileName.empty()) {
    v["inline_content"] = s.encrypted_text;
    v["is_locked"] = 1;
    return;
  }
  std::string preview;
  if (!d.PlainTextMessageFileName.empty()) {
    if (auto text = previews.Of(d.PlainTextMessageFileName)) preview = std::move(*text);
  }
  // The HTML body is a fallback: it is used when there is no plain text file, when its preview
  // could not be had, or when that preview is empty. If both give nothing, the key holds an empty
  // string.
  if (preview.empty() && !d.HtmlMessageFileName.empty()) {
    if (auto html = previews.Of(d.HtmlMessageFileName)) preview = std::move(*html);
  }
  v["inline_content"] = std::move(preview);
}

// `own` is not written to the line; it stays a fact for C++ callers of the sender rules.
void SetSenderKeys(ViewMap& v, const SenderView& s) {
  v["sender_avatar_text"] = s.avatar_text;
  v["sender_medium_avatar_url"] = s.medium_avatar_url;
  v["sender_avatar_url"] = s.avatar_url;
  v["sender_avatar_file_name"] = s.avatar_file_name;
  v["can_reply_encrypted_email"] = s.can_reply_encrypted;
}

// `message_id` is passed separately because Conversation may have replaced the row's message by
// the time it logs.
std::string ConversationLabel(const store::KezEmailConversationListItem& row, const std::string& message_id,
                              const store::EmailFolder& folder) {
  return Sprintf("FormatKezEmailConversation[emailAccount: %v, conversation: %s, messageId: %s, folder: %s]",
                 row.EmailAccountId, row.ConversationIdentifier, message_id, folder.FullName);
}

ordered_json AttachmentNames(const store::KezEmailData& d) {
  ordered_json list = ordered_json::array();
  // Spares a store query for each message whose record counts no attachments.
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

// Header facts come from the content record `d`, flags and identifiers from the copy `e`. Call
// this first on a fresh map: it also sets defaults that the callers' later steps overwrite, and
// run after them it would undo their values.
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
  // 0 marks a copy with no server UID, such as an outbox record or a moved copy still waiting for
  // its new UID.
  v["has_uid"] = e.UniqueIdentifier.empty() ? 0 : 1;
}

std::string CutPreview(std::string text, int64_t limit) {
  // The test counts bytes, the cut below counts characters. With a limit of 500, a text of 300
  // two-byte characters (600 bytes) goes on to the cut, which still keeps all 300. A negative
  // limit means no cut and has to be caught before the cast to size_t, which would turn it into a
  // huge number.
  if (limit < 0 || text.size() <= static_cast<size_t>(limit)) return text;
  return mime::MultibyteSubstr(text, 0, static_cast<size_t>(limit));
}

std::string PreviewOf(std::string_view bytes, int64_t limit) {
  // The text is escaped before it is cut, so the limit counts escaped characters: one "&" written
  // as "&amp;" uses up five of them.
  return CutPreview(mime::HtmlToEscapedText(bytes), limit);
}

// A failed lookup also gives nullopt, without a log entry. The sender rules then stop at the
// initials and the domain picture.
std::optional<store::KezUser> CurrentKezUser() {
  auto user = store::GetKezUserByKezId(store::GetCurrentKezUserId());
  if (!user) return std::nullopt;
  return *user;
}

SenderLookup::SenderLookup(std::optional<store::KezUser> user) : user_(std::move(user)) {}

SenderView SenderLookup::Of(const store::KezEmailData& data) {
  SenderView s;
  // The weakest sources are filled in first; an own account or a trusted contact overwrites the
  // picture below.
  s.avatar_text = FormatKezEmailSenderAvatarText(data);
  s.medium_avatar_url = GetSenderAvatarByDomain(data.FromEmailAddress);
  if (!user_) return s;
  if (!accounts_read_) {
    // Set before the read, so a failed query is not repeated for every line. The list then stays
    // empty and the user's own addresses are treated like any other sender.
    accounts_read_ = true;
    if (auto accounts = store::GetEmailAccountsByKezUserId(user_->KezId, "")) accounts_ = std::move(*accounts);
  }
  // A match returns before the contact lookup, so an own address costs no contact query.
  for (const auto& a : accounts_) {
    if (a.EmailAccountEmail != data.FromEmailAddress) continue;
    s.medium_avatar_url = user_->MediumAvatarUrl;
    s.avatar_url = user_->AvatarUrl;
    s.avatar_file_name = user_->AvatarFileName;
    s.own = true;
    s.can_reply_encrypted = true;
    return s;
  }
  // The cache keeps misses too: a sender without a contact record and a failed lookup are both
  // stored as nullopt, so each address is queried at most once in the life of this object. The
  // query takes the user's `Id`, whereas the accounts above are found by `KezId`.
  auto found = contacts_.find(data.FromEmailAddress);
  if (found == contacts_.end()) {
    auto contact = store::GetEmailSenderDetails(user_->Id, data.FromEmailAddress);
    found = contacts_.emplace(data.FromEmailAddress, contact ? std::move(*contact) : std::nullopt).first;
  }
  const auto& contact = found->second;
  // Other trust levels keep the domain picture and cannot get an encrypted reply. Trust and
  // friendship are separate conditions: a "full" contact whose status is not "friend" shows its
  // avatars, but `can_reply_encrypted` stays false.
  if (contact && (contact->TrustLevel == "full" || contact->TrustLevel == "partial")) {
    s.medium_avatar_url = contact->MediumAvatarUrl;
    s.avatar_url = contact->AvatarUrl;
    s.avatar_file_name = contact->AvatarFileName;
    s.can_reply_encrypted = contact->KezUserStatus == "friend";
  }
  return s;
}

SenderView SenderOf(const store::KezEmailData& data, const std::optional<store::KezUser>& user) {
  // The lookup lives for this one call, so nothing is cached between calls. For several messages,
  // keep one SenderLookup and call Of on it.
  return SenderLookup(user).Of(data);
}

// A failed read is logged and then looks to the caller like a message without attachments.
std::vector<store::EmailAttachment> AttachmentsOf(const store::KezEmailData& data) {
  auto rows = store::GetEmailAttachmentsOfMessage(data.EmailAccountId, data.MessageId);
  if (!rows) log::Error("AttachmentsOf", rows.error().message);
  return rows ? std::move(*rows) : std::vector<store::EmailAttachment>{};
}

struct ListLines::State {
  // A snapshot for the whole page, so a SetViewSettings call meanwhile does not mix limits between
  // lines. It must be declared before `previews`, which is initialised from it: members are
  // initialised in declaration order.
  ViewSettings settings = GetViewSettings();
  BodyPreviews previews{settings.text_limit};
  std::optional<SenderLookup> senders;
  // Content records read ahead, by account and Message-ID; `preloaded` names the pairs looked
  // up, so a pair absent from `data` has no record.
  std::map<std::pair<int64_t, std::string>, store::KezEmailData> data;
  std::set<std::pair<int64_t, std::string>> preloaded;
  // The folder record of the last line as shown (with its mail count): the lines of a page
  // mostly show one folder, whose record need be written only once.
  std::optional<store::EmailFolder> shown_folder;
  // The JSON of `shown_folder`; the two are only valid as a pair and are replaced together.
  ordered_json folder_json;
  // Conversation aggregates read ahead, by account and conversation row id.
  std::map<std::pair<int64_t, int64_t>, store::KezEmailConversationListItemMeta> metas;

  // The current user is looked up when the first line needs a sender, not when the ListLines is
  // made.
  SenderLookup& Senders() {
    if (!senders) senders.emplace(CurrentKezUser());
    return *senders;
  }

  // There are three cases: a pair never read ahead is queried now, a pair read ahead without a
  // record answers NotFound without a query, and a pair with a record returns a copy of it.
  Result<store::KezEmailData> Data(int64_t account_id, const std::string& message_id) {
    auto key = std::make_pair(account_id, message_id);
    if (!preloaded.contains(key)) return store::GetKezEmailDataByMessageId(account_id, message_id);
    auto it = data.find(key);
    if (it == data.end()) return Fail(ErrorKind::NotFound, db::kNoRowError);
    return it->second;
  }

  // The record a line of this copy shows. A copy whose record went (its folder's next pass
  // fetches record and body again) is shown with what the copy itself holds: an empty line
  // could never be opened.
  Result<store::KezEmailData> ShownData(const store::KezEmail& e) {
    auto d = Data(e.EmailAccountId, e.MessageId);
    // Only a missing record is replaced by the copy's own facts. Any other error is passed on, and
    // the line becomes an empty object.
    if (d || d.error().kind != ErrorKind::NotFound) return d;
    log::Warning("listed without its content record:", e.Identifier);
    // The body file names stay empty here, so the line gets an empty preview and no lock from
    // SetPreviewKeys.
    store::KezEmailData own;
    own.EmailAccountId = e.EmailAccountId;
    own.MessageId = e.MessageId;
    own.Subject = e.Subject;
    own.FromPersonalString = e.FromPersonalString;
    own.FromEmailAddress = e.FromEmailAddress;
    own.TimeSent = e.TimeSent;
    own.KezUserId = e.KezUserId;
    return own;
  }

  // The returned reference is to the cached JSON, which the next call may rewrite, so copy it
  // before calling again.
  const ordered_json& FolderJson(const store::EmailFolder& folder, uint32_t mail_count) {
    store::EmailFolder shown = folder;
    // Set before the comparison, so the same folder with another count, say 12 after 11, is
    // written anew.
    shown.MailCount = mail_count;
    if (!shown_folder || !(*shown_folder == shown)) {
      folder_json = store::ToJson(shown);
      shown_folder = std::move(shown);
    }
    return folder_json;
  }

  Result<store::KezEmailConversationListItemMeta> Meta(int64_t account_id, int64_t conversation_id) {
    // Unlike in Data, absence here proves nothing: the conversation may not have been read ahead
    // or its query may have failed, so the store is asked.
    auto it = metas.find({account_id, conversation_id});
    if (it != metas.end()) return it->second;
    return store::GetKezEmailConversationMeta(account_id, conversation_id);
  }
};

ListLines::ListLines() : s_(std::make_unique<State>()) {}
// Defined here because unique_ptr needs the complete State to destroy it, and the header only
// declares that type.
ListLines::~ListLines() = default;

void ListLines::Preload(const std::vector<const store::KezEmail*>& copies) {
  std::map<int64_t, std::vector<std::string>> by_account;
  for (const auto* e : copies) {
    if (e->Id == 0) continue;  // its message is looked up when the line is made
    // The set also removes duplicates: copies of one message in the same account share a record,
    // so its Message-ID is asked for once, even across several Preload calls.
    if (s_->preloaded.emplace(e->EmailAccountId, e->MessageId).second)
      by_account[e->EmailAccountId].push_back(e->MessageId);
  }
  std::vector<std::string> files;
  for (const auto& [account, ids] : by_account) {
    auto rows = store::GetKezEmailDataByMessageIds(account, ids);
    // A failed query does not prove the records absent. If the marks stayed, Data would answer
    // NotFound and the lines would be built from the copies alone.
    if (!rows) {
      // Read line by line instead, with each line's own error.
      for (const auto& id : ids) s_->preloaded.erase({account, id});
      continue;
    }
    for (auto& [id, d] : *rows) {
      // Encrypted messages show the configured text, so their previews are not read. The names are
      // taken here because the record is moved away below.
      if (d.EncryptedDataFileName.empty()) {
        files.push_back(d.PlainTextMessageFileName);
        files.push_back(d.HtmlMessageFileName);
      }
      s_->data.insert_or_assign({account, id}, std::move(d));
    }
  }
  s_->previews.Preload(files);
}

void ListLines::Preload(const std::vector<store::KezEmailConversationListItem>& rows) {
  std::vector<const store::KezEmail*> copies;
  copies.reserve(rows.size());
  std::map<int64_t, std::vector<int64_t>> by_account;
  for (const auto& r : rows) {
    // The pointers refer to elements of `rows` and are used only within this call. A row without a
    // message (Id 0) is skipped by the other overload, but its conversation's aggregate is still
    // read ahead.
    copies.push_back(&r);
    by_account[r.EmailAccountId].push_back(r.ConversationDbId);
  }
  Preload(copies);
  for (const auto& [account, ids] : by_account) {
    // On failure each line reads its own aggregate and logs its own error.
    auto metas = store::GetKezEmailConversationMetas(account, ids);
    if (!metas) continue;
    for (const auto& [id, m] : *metas) s_->metas.insert_or_assign({account, id}, m);
  }
}

ordered_json ListLines::Message(const store::KezEmail& email, const store::EmailFolder& folder) {
  auto data = s_->ShownData(email);
  if (!data) return ordered_json::object();
  ViewMap v;
  SetMessageKeys(v, email, *data);
  // A signature file on record marks the message as signed whatever the stored flag says.
  v["is_signed"] = data->SignatureDataFileName.empty() ? data->IsSigned : 1;
  v["folder"] = s_->FolderJson(folder, folder.MailCount);
  // A copy in the trash is shown as deleted even when its own flag is not set, so this must follow
  // SetMessageKeys.
  if (folder.FolderType == "trash") v["is_deleted"] = 1;
  SetPreviewKeys(v, *data, s_->settings, s_->previews);
  SetSenderKeys(v, s_->Senders().Of(*data));
  v["attachments"] = AttachmentNames(*data);
  return SortedView(std::move(v));
}

ordered_json ListLines::Conversation(store::KezEmailConversationListItem row, const store::EmailFolder& folder,
                                     uint32_t conversation_count) {
  const std::string listed_message_id = row.MessageId;  // the logs name the row as it was listed
  // Id 0 means the row came without a message. From the assignment below on, the row is used as if
  // the listing had carried its newest message in this folder. A conversation with no message
  // there gives an empty object without a log entry.
  if (row.Id == 0) {
    auto newest = store::GetLatestConversationKezEmail(row.EmailAccountId, row.ConversationDbId, folder.Id);
    if (!newest) {
      log::Error(ConversationLabel(row, listed_message_id, folder), "Retrieving conversation Email error",
                 newest.error().message);
      return ordered_json::object();
    }
    if (!*newest) return ordered_json::object();
    row = row.CopyKezEmailData(**newest);
  }
  auto data = s_->ShownData(row);
  if (!data) {
    log::Error(ConversationLabel(row, listed_message_id, folder), "kezEmailData is missing for id:", row.Id,
               "message_id", row.MessageId);
    return ordered_json::object();
  }
  ViewMap v;
  SetMessageKeys(v, row, *data);
  v["is_signed"] = data->SignatureDataFileName.empty() ? data->IsSigned : 1;
  // From here the conversation's values replace the message's: `id` is the conversation's row id,
  // not that of the copy.
  v["id"] = row.ConversationDbId;
  v["subject"] = row.ConversationSubject;
  v["identifier"] = row.ConversationIdentifier;
  v["conversation_id"] = row.ConversationIdentifier;
  // Stands only when the aggregate cannot be read. The line is then still returned, with the flags
  // of its one message and without `has_attachments` and `num_messages_trashed`.
  v["num_messages"] = 0;
  v["folder"] = s_->FolderJson(folder, conversation_count);
  SetPreviewKeys(v, *data, s_->settings, s_->previews);
  SetSenderKeys(v, s_->Senders().Of(*data));
  v["attachments"] = AttachmentNames(*data);

  auto meta = s_->Meta(row.EmailAccountId, row.ConversationDbId);
  if (!meta) {
    log::Error("GetKezEmailConversationMeta error", meta.error().message);
    return SortedView(std::move(v));
  }
  // "signed" and "verified" stay those of the message whose sender and words the line shows:
  // another message's signature vouches for nothing of these.
  v["has_attachments"] = meta->HasAttachments;
  // Overwrites the lock set by SetPreviewKeys with the conversation's, so a line with a readable
  // preview can still be shown as locked. `has_attachment` (singular) keeps describing the shown
  // message, next to the aggregated `has_attachments`.
  v["is_locked"] = meta->IsLocked;
  v["num_messages"] = meta->NumMessages;
  v["has_uid"] = meta->HasUid;
  v["is_draft"] = meta->IsDraft;
  v["num_messages_trashed"] = meta->NumMessagesTrashed;
  return SortedView(std::move(v));
}

ordered_json FormatKezEmail(const store::KezEmail& email, const store::EmailFolder& folder) {
  // The temporary object has nothing read ahead, so each call makes its own queries. Use the page
  // functions for more than one line.
  return ListLines().Message(email, folder);
}

ordered_json FormatKezEmailConversation(store::KezEmailConversationListItem row, const store::EmailFolder& folder,
                                        uint32_t conversation_count) {
  return ListLines().Conversation(std::move(row), folder, conversation_count);
}

std::vector<ordered_json> FormatKezEmailPage(const std::vector<store::KezEmail>& rows,
                                             const store::EmailFolder& folder) {
  ListLines lines;
  std::vector<const store::KezEmail*> copies;
  copies.reserve(rows.size());
  for (const auto& e : rows) copies.push_back(&e);
  // Has to come before the first line is made; otherwise each line would query its record by
  // itself.
  lines.Preload(copies);
  std::vector<ordered_json> out;
  out.reserve(rows.size());
  // One entry per row, in row order. A line that could not be made is an empty object, so the
  // result is as long as `rows`.
  for (const auto& e : rows) out.push_back(lines.Message(e, folder));
  return out;
}

Result<std::vector<ordered_json>> GetAllFormattedKezEmail(const db::ListQuery& query, const store::EmailFolder& folder) {
  auto rows = store::GetKezEmailPage(query);
  // Only a failed page query is returned as an error; a failure in a single line shows up as an
  // empty object among the others.
  if (!rows) return Fail(rows.error());
  return FormatKezEmailPage(*rows, folder);
}

Result<std::vector<ordered_json>> GetAllFormattedKezEmailConversation(
    const store::ConversationFilter& filter, const std::vector<std::string>& sortby,
    const std::vector<std::string>& order, int64_t offset, int64_t limit, const store::EmailFolder& folder,
    uint32_t total, bool with_message) {
  auto rows = store::GetKezEmailConversationPage(filter, sortby, order, offset, limit, folder, with_message);
  if (!rows) return Fail(rows.error());
  ListLines lines;
  lines.Preload(*rows);
  std::vector<ordered_json> out;
  out.reserve(rows->size());
  // The rows are moved out here, so reading ahead has to be finished by now and `rows` must not be
  // used after the loop. Each line shows the folder with the same `total`, so its JSON is normally
  // built once.
  for (auto& r : *rows) out.push_back(lines.Conversation(std::move(r), folder, total));
  return out;
}

}  // namespace kez::mailbox
