// Group updates over every copy of a message, flag reconciliation, copy moves, sender lookup.
#include "store/email_group.h"

#include "store/email_account.h"
#include "store/kez_email_conversation.h"
#include "util/ids.h"
#include "util/log.h"

namespace kez::store {
namespace {

void GroupSet(const char* column, int64_t account_id, int64_t user_id, const std::string& message_id, int value,
              const char* label) {
  auto r = db::Exec(std::string("UPDATE email SET ") + column +
                        " = ? WHERE email_account_id = ? AND kez_user_id = ? AND message_id = ?",
                    {db::V(value), db::V(account_id), db::V(user_id), db::V(message_id)});
  if (!r) {
    if (label) log::Error(label, r.error().message);
    else log::Error(r.error().message);
  }
}

// Counts a changed copy: by its conversation in conversation view, else with its content
// record; a copy without a content record is not counted.
void NoteChanged(FlagChanges& changes, const KezEmail& e) {
  auto data = GetKezEmailDataByMessageId(e.EmailAccountId, e.MessageId);
  if (!data) return;
  if (changes.conversation_view) changes.conversations.insert(e.ConversationID);
  else changes.emails.emplace_back(e, std::move(*data));
}

}  // namespace

void MarkEmailGroupReadUnread(int64_t account_id, int64_t user_id, const std::string& message_id, int read) {
  GroupSet("is_read", account_id, user_id, message_id, read, nullptr);
}

void MarkEmailGroupFlaggedUnflagged(int64_t account_id, int64_t user_id, const std::string& message_id, int flagged) {
  GroupSet("is_flagged", account_id, user_id, message_id, flagged, "MarkEmailGroupFlaggedUnflagged");
}

void MarkEmailGroupAsDraft(int64_t account_id, int64_t user_id, const std::string& message_id, int draft) {
  GroupSet("is_draft", account_id, user_id, message_id, draft, "MarkEmailGroupAsDraft");
}

void UpdateEmailGroupFlags(const KezEmail& e) {
  auto r = db::Exec(
      "UPDATE email SET is_read = ?, is_flagged = ? WHERE email_account_id = ? AND kez_user_id = ? AND message_id = ?",
      {db::V(e.IsRead), db::V(e.IsFlagged), db::V(e.EmailAccountId), db::V(e.KezUserId), db::V(e.MessageId)});
  if (!r) log::Error(r.error().message);
}

void MarkEmailGroupIsVerified(int64_t account_id, int64_t user_id, const std::string& message_id) {
  auto r = db::Exec(
      "UPDATE kez_email_data SET is_verified = 1 WHERE email_account_id = ? AND kez_user_id = ? AND message_id = ?",
      {db::V(account_id), db::V(user_id), db::V(message_id)});
  if (!r) log::Error("MarkEmailGroupIsVerified", r.error().message);
}

Result<std::vector<KezEmail>> GetFolderEmails(int64_t user_id, int64_t folder_id) {
  return db::Query<KezEmail>("SELECT * FROM email WHERE folder_id = ? AND kez_user_id = ? ORDER BY id",
                             {db::V(folder_id), db::V(user_id)});
}

Result<FlagChanges> UpdateKezEmailFlags(int64_t account_id, int64_t folder_id, int64_t user_id, int read,
                                        int flagged, uint32_t uid) {
  auto account = GetEmailAccountById(account_id);
  if (!account) {
    log::Error("emailAccount is empty on UpdateKezEmailFlags");
    return Fail(account.error());
  }
  auto rows = db::Query<KezEmail>(
      "SELECT * FROM email WHERE email_account_id = ? AND unique_identifier = ? AND folder_id = ? AND kez_user_id = ? "
      "ORDER BY id",
      {db::V(account_id), db::V(std::to_string(uid)), db::V(folder_id), db::V(user_id)});
  if (!rows) return Fail(rows.error());
  FlagChanges changes;
  changes.conversation_view = account->ConversationViewEnabled;
  for (auto& e : *rows) {
    if (e.IsRead == read && e.IsFlagged == flagged) continue;
    e.IsRead = read;
    e.IsFlagged = flagged;
    UpdateEmailGroupFlags(e);
    NoteChanged(changes, e);
  }
  return changes;
}

Result<FlagChanges> UpdateKezEmailDeleted(int64_t account_id, int64_t folder_id, int deleted, uint32_t uid) {
  auto account = GetEmailAccountById(account_id);
  if (!account) return Fail(account.error());
  auto rows = db::Query<KezEmail>(
      "SELECT * FROM email WHERE email_account_id = ? AND unique_identifier = ? AND folder_id = ? AND is_deleted <> ? "
      "ORDER BY id",
      {db::V(account_id), db::V(std::to_string(uid)), db::V(folder_id), db::V(deleted)});
  if (!rows) return Fail(rows.error());
  FlagChanges changes;
  changes.conversation_view = account->ConversationViewEnabled;
  for (auto& e : *rows) {
    KEZ_CHECK(db::Exec("UPDATE email SET is_deleted = ? WHERE id = ?", {db::V(deleted), db::V(e.Id)}));
    e.IsDeleted = deleted;
    NoteChanged(changes, e);
  }
  return changes;
}

Status CloneEmailToNewFolder(KezEmail& e, const EmailFolder& destination, MovedBy by, const std::string& uid) {
  const std::string named = by == MovedBy::Server ? uid : "";
  bool was_draft = e.IsDraft == 1;
  e.Identifier = NewUniqueId();
  e.FolderId = destination.Id;
  e.UniqueIdentifier = named;
  e.IsDraft = (destination.FolderType == "drafts" || (destination.FullName == "[Gmail]/All Mail" && was_draft)) ? 1 : 0;
  // `e` was read before the server moved the message: only the move's columns are written, so a
  // body download or a read mark stored meanwhile stays.
  KEZ_CHECK(db::Exec("UPDATE email SET identifier = ?, folder_id = ?, unique_identifier = ?, is_draft = ? WHERE id = ?",
                     {db::V(e.Identifier), db::V(e.FolderId), db::V(named), db::V(e.IsDraft), db::V(e.Id)}));
  if (by == MovedBy::Server && !named.empty()) {
    // The server named the copy: the row waits for nothing (an earlier move may have marked it).
    KEZ_CHECK(db::Exec("DELETE FROM email_move_waiting WHERE email_id = ?", {db::V(e.Id)}));
  } else if (by == MovedBy::Server) {
    // The copy now waits for the server's copy in the new folder: the reconciliation may take it
    // for a stale one only as a move's.
    KEZ_CHECK(MarkKezEmailMoveWaiting(e.Id, WaitingRoad::Moved));
  }
  // Moved in the store alone, the row keeps the mark it had, or none: no server copy came of it.
  KezEmailConversationFolder link;
  link.EmailAccountId = e.EmailAccountId;
  link.FolderId = destination.Id;
  link.ConversationID = e.ConversationID;
  link.LatestTimeSent = e.TimeSent;
  return CreateOrUpdateKezEmailConversationFolder(link);
}

Result<std::optional<UserContact>> GetEmailSenderDetails(int64_t local_user_id, const std::string& sender_address) {
  auto rows = db::Query<UserContact>(
      "SELECT kez_user.*, friendship.user_id, friendship.friend_user_id, friendship.server_friend_user_id, "
      "friendship.invited_at, friendship.friendship_expires_at, friendship.accepted_at, friendship.ended_at, "
      "friendship.trust_level, friendship.blocked_at, friendship.requested_at, friendship.friendship_status, "
      "friendship.num_mutual_contacts FROM kez_user INNER JOIN friendship ON (kez_user.id = friendship.friend_user_id) "
      "WHERE friendship.user_id = ? AND kez_user.kez_id IN (SELECT email_account_kez_user_id FROM email_account "
      "WHERE email_account_email = ?) LIMIT 1",
      {db::V(local_user_id), db::V(sender_address)});
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return std::optional<UserContact>();
  return std::optional<UserContact>(std::move(rows->front()));
}

}  // namespace kez::store
