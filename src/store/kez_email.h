// One stored copy of a message in one folder (table email): the access family, the one-row
// readers, the thread-parent lookup, the newest copies of conversations and copy deletion.
#pragma once
#include <nlohmann/json_fwd.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/entity.h"
#include "store/base_columns.h"
#include "util/result.h"

namespace kez::store {

struct KezEmail {
  int64_t Id = 0;
  int64_t ConversationID = 0;
  std::string Identifier;
  std::string UniqueIdentifier;
  std::string FromEmailAddress;
  std::string FromPersonalString;
  int64_t FolderId = 0;
  int64_t EmailAccountId = 0;
  int64_t TimeSent = 0;
  int64_t ExpiresAt = 0;
  int IsRead = 0;
  int IsFlagged = 0;
  int IsDeleted = 0;
  int IsDraft = 0;
  int IsDownloaded = 0;
  std::string Subject;
  int KezUserId = 0;
  std::string MessageId;
  std::string KezMessageId;
  int ImapSynchId = 0;
  std::string NonKezStatus;
  int SynchedWithApi = 0;
  bool IsLocal = false;
  std::string InReplyToMessageId;

  static const db::Table<KezEmail>& Table();
};

// The record form: the row id as "id", every other field under its declared name
// ("ConversationID", "IsLocal" as a boolean); the list views of messages are built elsewhere.
nlohmann::ordered_json ToJson(const KezEmail& e);

// The email columns, in table order, added to the description of KezEmail or of a query row
// built on it (the conversation list row), so the field list is written once.
template <class T>
db::Table<T>& AddKezEmailColumns(db::Table<T>& t) {
  const BaseColumns<T, KezEmail> col(t);
  col("Id", &KezEmail::Id);
  col("ConversationID", &KezEmail::ConversationID, {.bigint = true, .column = "conversation_id"});
  col("Identifier", &KezEmail::Identifier, {.size = 128});
  col("UniqueIdentifier", &KezEmail::UniqueIdentifier, {.size = 128});
  col("FromEmailAddress", &KezEmail::FromEmailAddress, {.size = 128});
  col("FromPersonalString", &KezEmail::FromPersonalString, {.size = 128});
  col("FolderId", &KezEmail::FolderId, {.bigint = true});
  col("EmailAccountId", &KezEmail::EmailAccountId, {.bigint = true});
  col("TimeSent", &KezEmail::TimeSent, {.bigint = true});
  col("ExpiresAt", &KezEmail::ExpiresAt, {.bigint = true});
  col("IsRead", &KezEmail::IsRead);
  col("IsFlagged", &KezEmail::IsFlagged);
  col("IsDeleted", &KezEmail::IsDeleted);
  col("IsDraft", &KezEmail::IsDraft);
  col("IsDownloaded", &KezEmail::IsDownloaded);
  col("Subject", &KezEmail::Subject, {.size = 128});
  col("KezUserId", &KezEmail::KezUserId);
  col("MessageId", &KezEmail::MessageId, {.size = 128});
  col("KezMessageId", &KezEmail::KezMessageId, {.size = 128});
  col("ImapSynchId", &KezEmail::ImapSynchId);
  col("NonKezStatus", &KezEmail::NonKezStatus, {.size = 128});
  col("SynchedWithApi", &KezEmail::SynchedWithApi);
  col("IsLocal", &KezEmail::IsLocal);
  col("InReplyToMessageId", &KezEmail::InReplyToMessageId, {.size = 128});
  return t;
}

// A copy left in its folder without a UID, waiting for a server copy the server holds to be seen
// there (table email_move_waiting, one row per copy), and the road that left it so. Only such a
// copy may be taken for one the server no longer holds while it waits: other copies the program
// filed itself (a sent message filed for a provider that files it itself, a saved draft, a
// service-held message before its append, also after a move made in the store alone) wait
// unmarked. Databases from before the mark read every waiting copy as unmarked, so none of them
// is removed for waiting.
enum class WaitingRoad {
  // Marked by a version that kept no road: any of the roads below, or a move made in the store
  // alone (of a copy no server held). Nothing proves that a server holds its message.
  Unknown,
  // The server moved the message into the folder (MOVE, or COPY and \Deleted in the source,
  // answered OK) and named no UID for its copy there.
  Moved,
  // A sent message filed after the server took its copy, the filing having learned no UID.
  Filed,
  // A service-held message's copy whose folder the server renumbered: the server held it under
  // the numbering that went; the folder's pass finds it again under the new one, or lets it go.
  Renumbered,
};
struct KezEmailMoveWaiting {
  int64_t Id = 0;
  int64_t EmailId = 0;
  std::string Road;  // "moved", "filed", "renumbered"; empty: Unknown
  // The UID the server named for the copy there (COPYUID) under the UIDVALIDITY it named with it,
  // kept where the folder's numbering was not kept yet: the folder's first pass takes that UID
  // for the copy under that numbering, and drops the note under another. 0: none named.
  int64_t NamedUidValidity = 0;
  int64_t NamedUid = 0;

  static const db::Table<KezEmailMoveWaiting>& Table();
};
// Marks the copy waiting, by the road named (a mark it has already takes the new road and loses
// the UID it named).
Status MarkKezEmailMoveWaiting(int64_t email_id, WaitingRoad road);
// Keeps on the copy's mark the UID the server named for its copy with the UIDVALIDITY it named.
Status NoteNamedCopy(int64_t email_id, uint32_t uid_validity, uint32_t uid);
// The UID the copy's mark keeps as named, with its UIDVALIDITY; both 0 where it keeps none.
Result<std::pair<uint32_t, uint32_t>> GetKezEmailNamedCopy(int64_t email_id);
// The road of the copy's mark; none when it is not marked.
Result<std::optional<WaitingRoad>> GetKezEmailWaitingRoad(int64_t email_id);
// Whether a pass stored the message of the copy under a UID in another folder of its account: a
// copy there carries its serial (when it has one) or its whole Message-ID.
Result<bool> StoredUnderUidElsewhere(const KezEmail& e);

Result<int64_t> AddKezEmail(KezEmail& e);
Result<KezEmail> GetKezEmailById(int64_t id);
Status UpdateKezEmailById(const KezEmail& e);
// Writes the download's columns of the copy (downloaded, read, flagged, deleted, as `e` holds
// them) while the row still lies where `e` was read: its folder, UID and identifier. A move
// takes a row into another folder under a new identifier and without a UID; a body download
// that read the copy before the move must not bring the row back, or the move's new place would
// lose its row. False when the row no longer lies so, and nothing was written.
Result<bool> MarkKezEmailDownloadedInPlace(const KezEmail& e);
// The same condition for the other writes made after a network call or a wait, each naming the
// columns it changes: the copy marked pending again (its content record went); its read mark;
// the service's state of a service-held message (status, expiry, the service's id, the
// synchronised mark, as `e` holds them). False when the row no longer lies where `e` was read.
Result<bool> MarkKezEmailPendingInPlace(const KezEmail& e);
Result<bool> SetKezEmailReadInPlace(const KezEmail& e, int is_read);
Result<bool> SetKezEmailServiceStateInPlace(const KezEmail& e);
// The conversation a copy is listed under, on the row while it lies where `e` was read.
Result<bool> SetKezEmailConversationInPlace(const KezEmail& e, int64_t conversation_id);
// The service serial a delivery was given, on the copy by id whatever its place: the serial
// names the message, wherever the user has filed its copy meanwhile.
Status SetKezEmailServiceSerial(int64_t id, const std::string& kez_message_id);
// The generic list query with grouping; a limit of -1 is capped at 1000 rows (offset unused).
Result<std::vector<KezEmail>> GetAllKezEmail(const db::ListQuery& q);
Result<std::vector<db::FieldMap>> GetAllKezEmailFields(const db::ListQuery& q);
Result<int64_t> GetAllKezEmailTotal(const db::Filter& f);
// How many of the folder's server messages the store lists there: the distinct UIDs of the
// account's not-deleted copies in it, and each message moved in whose copy still waits for its
// UID there (the move put it on the server) while no copy of it there has one. A second row of
// one server message adds nothing, nor does a copy the server does not hold: set against the
// server's count, the rows alone could say the folder is listed whole while its oldest messages
// were never fetched.
Result<int64_t> GetKezEmailListedUidTotal(int64_t account_id, int64_t folder_id);
// One page of a message list as whole records: the list query without field list or grouping.
Result<std::vector<KezEmail>> GetKezEmailPage(const db::ListQuery& q);

Result<KezEmail> GetKezEmailByIdentifier(const std::string& identifier);
Result<KezEmail> GetKezEmailByKezMessageId(const std::string& kez_message_id);
Result<KezEmail> GetKezEmailByUquieuId(int64_t account_id, const std::string& uid, int64_t folder_id);
Result<KezEmail> GetKezEmailByMessageId(int64_t account_id, const std::string& message_id);

// Raw readers: no row gives an empty optional and no error.
Result<std::optional<KezEmail>> GetKezEmailByMessageIds(int64_t account_id, const std::vector<std::string>& ids);
// Ids of every stored copy of the account holding one of these Message-IDs, in any folder.
Result<std::vector<int64_t>> GetKezEmailIdsByMessageIds(int64_t account_id, const std::vector<std::string>& ids);
Result<std::optional<KezEmail>> GetKezEmailByMessageIdsOrReferences(int64_t account_id,
                                                                    const std::vector<std::string>& references,
                                                                    const std::string& own_message_id);
Result<std::optional<KezEmail>> GetLatestConversationKezEmail(int64_t account_id, int64_t conversation_id,
                                                              int64_t folder_id);
Result<std::vector<KezEmail>> GetLatestConversationsKezEmail(int64_t account_id, int64_t folder_id,
                                                             const std::vector<int64_t>& conversation_ids);
Result<std::vector<KezEmail>> GetKezEmailSiblings(const KezEmail& e);

// Deletes the copy with its attachment, recipient and outbox rows (the last copy of its message
// in the account). Rows that copies in the user's other accounts still need are kept.
Status DeleteKezEmail(const KezEmail& e);
// Deletes the copy and its outbox rows alone (other copies of its message stay in the account):
// its attachment rows pass to the account's earliest other copy of the message.
Status DeleteKezEmailWithoutCommonData(int64_t id);

}  // namespace kez::store

namespace kez::store {

// The first copy of the account whose subject, ASCII letters folded, is the subject's base (the
// subject without one leading "fwd: ", "r: " or "re: ") or that base behind one of those
// prefixes. No row gives the no-row error.
Result<KezEmail> GetKezEmailBySubject(int64_t account_id, const std::string& subject);
// The stored copy of a fetched message in one folder, found by the service serial when there is
// one, else by the Message-ID when there is one, else by the UID. No row gives the no-row error.
Result<KezEmail> GetKezEmailByUidOrKezMessageId(int64_t account_id, int64_t folder_id, const std::string& uid,
                                                const std::string& kez_message_id, const std::string& message_id);
// The copies of the folder still waiting for their UID (moved there, or stored by this program
// before the server had it) that a message may be: those of the service serial when there is
// one, and those whose content key stands for the Message-ID (the Message-ID itself, or it with
// what the server said of the message), oldest first. None when both are empty.
Result<std::vector<KezEmail>> GetKezEmailsWaitingForUid(int64_t account_id, int64_t folder_id,
                                                        const std::string& kez_message_id,
                                                        const std::string& message_id);

}  // namespace kez::store
