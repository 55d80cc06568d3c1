// Header batch download: attachment information from BODYSTRUCTURE and the protection marks
// it gives a message's content record.
#include "sync/header_batch.h"

#include <charconv>
#include <chrono>
#include <map>

#include "accounts/imap_connections.h"
#include "imap/client.h"
#include "store/email_account.h"
#include "store/email_folder.h"
#include "store/email_settings.h"
#include "store/kez_email_data.h"
#include "sync/body_store.h"
#include "sync/sync_services.h"
#include "util/log.h"
#include "util/text.h"

namespace kez::sync {
namespace {

constexpr const char* kPrefix = "ProcessPendingEmailsHeaderBatchDownload..";

bool ParseUid(const std::string& text, uint32_t& uid) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), uid);
  return ec == std::errc() && end == text.data() + text.size() && uid > 0;
}

std::string JoinedType(const imap::BodyStructure& part) { return ToLower(part.type + "/" + part.subtype); }

}  // namespace

bool IsAttachmentPart(const imap::BodyStructure& part) {
  return ToLower(part.disposition) == "attachment" || JoinedType(part) == "application/octet-stream";
}

bool IsInlineAttachmentPart(const imap::BodyStructure& part) {
  const std::string disposition = ToLower(part.disposition);
  const std::string type = JoinedType(part);
  if (disposition == "inline") return !type.starts_with("multipart/");
  if (!disposition.empty()) return false;
  return type.starts_with("image");
}

store::EmailAttachment BuildEmailAttachmentInfo(int inline_flag, const imap::BodyStructure& part) {
  store::EmailAttachment a;
  // The client decodes RFC 2231 and RFC 2047 names; a name it cannot decode stays as sent.
  a.FileName = part.FileName();
  a.Inline = inline_flag;
  return a;
}

std::vector<store::EmailAttachment> ExtractAttachmentsInfo(const std::vector<imap::BodyStructure>& parts) {
  std::vector<store::EmailAttachment> out;
  for (const auto& part : parts) {
    if (IsAttachmentPart(part)) out.push_back(BuildEmailAttachmentInfo(0, part));
    else if (IsInlineAttachmentPart(part)) out.push_back(BuildEmailAttachmentInfo(1, part));
    auto below = ExtractAttachmentsInfo(part.parts);
    out.insert(out.end(), std::make_move_iterator(below.begin()), std::make_move_iterator(below.end()));
  }
  return out;
}

Status DownloadPendingEmailHeader(const store::KezUser&, const store::KezEmail& copy,
                                  const imap::FetchMessage& message, bool conversation_view, const std::string& prefix) {
  auto data = store::GetKezEmailDataByMessageId(copy.EmailAccountId, copy.MessageId);
  if (!data) {
    log::Error(prefix + " -> DownloadPendingEmailHeader.Exec.. dbId:", copy.Id, ", MessageId:", copy.MessageId,
               kKezEmailDataNotFound);
    return Fail(ErrorKind::NotFound, kKezEmailDataNotFound);
  }
  // The structure of another message than the copy's (a row a pass has not caught up with) never
  // marks the copy's record.
  const std::string* block = message.Section("HEADER");
  if (!IsCopysMessage(copy, &*data, MessageAtUidOf(message, block ? std::string_view(*block) : std::string_view()))) {
    log::Error(prefix + " -> DownloadPendingEmailHeader.Exec.. dbId:", copy.Id, "UID", copy.UniqueIdentifier,
               "holds a message that is not the copy's", copy.MessageId, ": nothing is marked");
    return Fail(ErrorKind::NotFound, std::string(kNotTheCopysMessage));
  }
  std::vector<store::EmailAttachment> attachments;
  if (message.body_structure) attachments = ExtractAttachmentsInfo(message.body_structure->parts);
  // Only the structure makes a message encrypted: an attachment that happens to be called
  // "encrypted.asc" in an ordinary message is just an attachment.
  const bool encrypted = message.body_structure && JoinedType(*message.body_structure) == "multipart/encrypted";
  bool is_signed = false;
  for (const auto& a : attachments)
    if (ToLower(a.FileName) == "signature.asc") is_signed = true;
  // Only the marks this step owns are written: the body of the same message may have been
  // stored since the record was read, and writing the whole row back would undo it.
  const int has_attachments = !attachments.empty() && !encrypted ? 1 : 0;
  if (auto st = store::UpdateKezEmailDataStructureMarks(data->Id, has_attachments, is_signed,
                                                        encrypted ? "encrypted.asc" : "");
      !st) {
    log::Error(prefix + " -> DownloadPendingEmailHeader.Exec.. dbId:", copy.Id, st.error().message);
    return st;
  }
  if (auto now = store::GetKezEmailDataByMessageId(copy.EmailAccountId, copy.MessageId)) data = std::move(now);

  if (conversation_view) PushSingleConversation(copy.ConversationID, copy.FolderId);
  else PushEmailStatus(copy, *data);
  return Ok();
}

Status ProcessPendingEmailsHeaderBatchDownload(int64_t kez_user_id, int64_t account_id, int64_t folder_id,
                                               const std::vector<int64_t>& email_ids) {
  auto fail = [](const char* text) -> Status {
    log::Error(kPrefix, text);
    return Fail(ErrorKind::NotFound, text);
  };
  auto user = store::GetKezUserByKezId(kez_user_id);
  if (!user) return fail("kez user not found");
  auto account = store::GetEmailAccountById(account_id);
  if (!account) return fail("email account not found");
  auto folder = store::GetEmailFolderById(folder_id);
  if (!folder) return fail("email folder not found");
  if (email_ids.empty()) return fail("empty email ids");
  auto settings = store::GetEmailSettingsByEmailAccountId(account_id);
  if (!settings) return fail("email settings not found");

  imap::SeqSet uids;
  std::map<std::string, store::KezEmail> by_uid;
  size_t counted = 0;
  for (int64_t id : email_ids) {
    auto copy = store::GetKezEmailById(id);
    if (!copy || copy->IsDownloaded != 0) continue;
    uint32_t uid = 0;
    if (!ParseUid(copy->UniqueIdentifier, uid)) continue;
    uids.Add(uid);
    by_uid.insert_or_assign(copy->UniqueIdentifier, std::move(*copy));
    ++counted;
  }
  if (uids.Empty()) return fail(kEmptyUidsSet);

  log::Info(kPrefix, "Start imap operation to download email attachment info", uids.String());
  auto conn = accounts::BorrowImapConnection(account->Id, kPrefix);
  if (!conn) {
    log::Error(kPrefix, "GetImapConnection error", conn.error().message);
    return Fail(conn.error());
  }
  auto selected = (*conn)->Select(folder->FullName, true);
  if (!selected) {
    log::Error(kPrefix, "Folder selection error", selected.error().message);
    return Fail(selected.error());
  }
  log::Info(kPrefix, "imap folder selection ok", folder->FullName);
  // The UIDs were read under the numbering the folder's passes keep; under another they name
  // other messages: nothing is fetched, and the folder's pass stores its messages anew.
  KEZ_CHECK(CheckStoredNumbering(account->Id, *folder, selected->uid_validity, kPrefix));
  if (selected->messages == 0) {
    log::Info(kPrefix, kNoMessageInThisFolder);
    return Fail(ErrorKind::NotFound, kNoMessageInThisFolder);
  }
  log::Info(kPrefix, "total mbox.Messages", selected->messages);

  // Structures are small (no bodies are asked for), so the answers are kept until the command
  // ends and the content records are written only afterwards.
  std::vector<imap::FetchMessage> fetched;
  fetched.reserve(counted);
  const auto started = std::chrono::steady_clock::now();
  auto done = (*conn)->Fetch(uids, {"ENVELOPE", "UID", "FLAGS", "RFC822.SIZE", "BODYSTRUCTURE", "BODY.PEEK[HEADER]"}, true,
                             [&](imap::FetchMessage&& m) -> Status {
                               fetched.push_back(std::move(m));
                               return Ok();
                             });
  if (!done) log::Info(kPrefix, "uid fetch error", done.error().message);
  const auto fetched_at = std::chrono::steady_clock::now();
  log::Info(kPrefix, "uid fetch returned total", fetched.size(), "in",
            std::chrono::duration_cast<std::chrono::milliseconds>(fetched_at - started).count(), "ms");
  // The connection is not needed for the store work.
  conn->Close();

  log::Info(kPrefix, "proceed DownloadPendingEmailHeader");
  const std::string prefix = std::string(kPrefix) + " [" + account->EmailAccountEmail + "] " + folder->FullName;
  for (const auto& m : fetched) {
    auto it = by_uid.find(std::to_string(m.uid));
    if (it == by_uid.end()) continue;
    (void)DownloadPendingEmailHeader(*user, it->second, m, account->ConversationViewEnabled, prefix);
  }
  log::Info(kPrefix, "processed in",
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - fetched_at).count(),
            "ms");
  return Ok();
}

}  // namespace kez::sync
