// Message copies: the access family, one-row and raw readers, the thread-parent lookup and
// the deletion of a copy with the rows that hang on it.
#include "store/kez_email.h"

#include <nlohmann/json.hpp>

#include <string_view>
#include <utility>

#include "db/all_or_nothing.h"
#include "store/email_attachment.h"
#include "store/copy_content.h"
#include "store/recipient_email.h"
#include "store/record_json.h"

#include "util/log.h"
#include "util/text.h"

namespace kez::store {
namespace {

std::string Marks(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += i ? ", ?" : "?";
  return s;
}

Result<std::optional<KezEmail>> FirstOf(const std::string& sql, const db::Params& params) {
  auto rows = db::Query<KezEmail>(sql, params);
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return std::optional<KezEmail>();
  return std::optional<KezEmail>(std::move(rows->front()));
}

}  // namespace

const db::Table<KezEmail>& KezEmail::Table() {
  static const auto t = [] {
    db::Table<KezEmail> t("email");
    AddKezEmailColumns(t)
        // Newest copy of a conversation in a folder, and folder listings.
        .Index({"ConversationID", "FolderId", "TimeSent"})
        .Index({"FolderId", "KezUserId"})
        // A message's neighbours in its folder, by time.
        .Index({"FolderId", "KezUserId", "TimeSent"})
        // Unread counts of a folder answered from the index alone.
        .Index({"FolderId", "IsRead", "EmailAccountId"})
        // The group of a message and its content lookup.
        .Index({"EmailAccountId", "MessageId"})
        .Index({"MessageId"})
        .Index({"Identifier"})
        .Index({"EmailAccountId", "FolderId", "UniqueIdentifier"})
        .Index({"KezMessageId"})
        // Threading by subject of a new message, without reading every copy of the account.
        .Index({"EmailAccountId", "LOWER(subject)"});
    return t;
  }();
  return t;
}

Result<int64_t> AddKezEmail(KezEmail& e) { return db::Add(e); }
Result<KezEmail> GetKezEmailById(int64_t id) { return db::GetById<KezEmail>(id); }
Status UpdateKezEmailById(const KezEmail& e) { return db::UpdateById(e); }

namespace {

// `set` (the SET list) with its values, on the row by id while it still lies where `e` was read.
Result<bool> WriteInPlace(const KezEmail& e, const std::string& set, db::Params values) {
  for (auto v : {db::V(e.Id), db::V(e.FolderId), db::V(e.UniqueIdentifier), db::V(e.Identifier)})
    values.push_back(std::move(v));
  auto n = db::Exec("UPDATE email SET " + set +
                        " WHERE id = ? AND folder_id = ? AND COALESCE(unique_identifier, '') = ? AND identifier = ?",
                    values);
  if (!n) return Fail(n.error());
  return *n > 0;
}

}  // namespace

Result<bool> MarkKezEmailDownloadedInPlace(const KezEmail& e) {
  return WriteInPlace(e, "is_downloaded = ?, is_read = ?, is_flagged = ?, is_deleted = ?",
                      {db::V(e.IsDownloaded), db::V(e.IsRead), db::V(e.IsFlagged), db::V(e.IsDeleted)});
}

Result<bool> MarkKezEmailPendingInPlace(const KezEmail& e) { return WriteInPlace(e, "is_downloaded = 0", {}); }

Result<bool> SetKezEmailReadInPlace(const KezEmail& e, int is_read) {
  return WriteInPlace(e, "is_read = ?", {db::V(is_read)});
}

Result<bool> SetKezEmailServiceStateInPlace(const KezEmail& e) {
  return WriteInPlace(e, "non_kez_status = ?, expires_at = ?, imap_synch_id = ?, synched_with_api = ?",
                      {db::V(e.NonKezStatus), db::V(e.ExpiresAt), db::V(e.ImapSynchId), db::V(e.SynchedWithApi)});
}

Result<bool> SetKezEmailConversationInPlace(const KezEmail& e, int64_t conversation_id) {
  return WriteInPlace(e, "conversation_id = ?", {db::V(conversation_id)});
}

Status SetKezEmailServiceSerial(int64_t id, const std::string& kez_message_id) {
  KEZ_CHECK(db::Exec("UPDATE email SET kez_message_id = ? WHERE id = ?", {db::V(kez_message_id), db::V(id)}));
  return Ok();
}

Result<std::vector<KezEmail>> GetAllKezEmail(const db::ListQuery& q) {
  return db::GetAll<KezEmail>(q, db::LimitMode::Capped);
}
Result<std::vector<db::FieldMap>> GetAllKezEmailFields(const db::ListQuery& q) {
  return db::GetAllFields<KezEmail>(q, db::LimitMode::Capped);
}
Result<int64_t> GetAllKezEmailTotal(const db::Filter& f) { return db::Count<KezEmail>(f); }

Result<int64_t> GetKezEmailListedUidTotal(int64_t account_id, int64_t folder_id) {
  // Read on every list page, and the store runs no ANALYZE, so the query's form fixes its plan.
  // The copies without a UID are found on the (account, folder, UID) index by that empty UID
  // (none, or NULL as a table of an older layout may hold), each then looked up in the waiting
  // list by its id; the same message's row holding a UID is looked up by (account, Message-ID),
  // the "+" keeping SQLite off the (account, folder, UID) index, which would walk the whole
  // folder once per waiting copy.
  return db::QueryTotal(
      "SELECT (SELECT COUNT(DISTINCT unique_identifier) FROM email WHERE folder_id = ?1 AND email_account_id = ?2 AND "
      "COALESCE(is_deleted, 0) = 0 AND unique_identifier <> '') + (SELECT COUNT(DISTINCT w.message_id) FROM email w "
      "WHERE w.id IN (SELECT id FROM email WHERE email_account_id = ?2 AND folder_id = ?1 AND unique_identifier = '' "
      "UNION ALL SELECT id FROM email WHERE email_account_id = ?2 AND folder_id = ?1 AND unique_identifier IS NULL) "
      "AND COALESCE(w.is_deleted, 0) = 0 AND COALESCE(w.is_local, 0) = 0 AND COALESCE(w.message_id, '') <> '' AND "
      "EXISTS (SELECT 1 FROM email_move_waiting m WHERE m.email_id = w.id) AND NOT EXISTS (SELECT 1 FROM email x "
      "WHERE x.email_account_id = ?2 AND x.message_id = w.message_id AND +x.folder_id = ?1 AND "
      "COALESCE(x.is_deleted, 0) = 0 AND COALESCE(x.unique_identifier, '') <> '')) AS total",
      {db::V(folder_id), db::V(account_id)});
}

Result<std::vector<KezEmail>> GetKezEmailPage(const db::ListQuery& q) {
  db::ListQuery records = q;
  records.fields.clear();
  records.groupby.clear();
  return GetAllKezEmail(records);
}

Result<KezEmail> GetKezEmailByIdentifier(const std::string& identifier) {
  return db::GetFirst<KezEmail>({{"Identifier", db::V(identifier)}});
}
Result<KezEmail> GetKezEmailByKezMessageId(const std::string& kez_message_id) {
  return db::GetFirst<KezEmail>({{"KezMessageId", db::V(kez_message_id)}});
}
Result<KezEmail> GetKezEmailByUquieuId(int64_t account_id, const std::string& uid, int64_t folder_id) {
  return db::GetFirst<KezEmail>(
      {{"EmailAccountId", db::V(account_id)}, {"UniqueIdentifier", db::V(uid)}, {"FolderId", db::V(folder_id)}});
}
Result<KezEmail> GetKezEmailByMessageId(int64_t account_id, const std::string& message_id) {
  return db::GetFirst<KezEmail>({{"EmailAccountId", db::V(account_id)}, {"MessageId", db::V(message_id)}});
}

Result<std::optional<KezEmail>> GetKezEmailByMessageIds(int64_t account_id, const std::vector<std::string>& ids) {
  if (ids.empty()) return Fail(ErrorKind::Invalid, "no Message-IDs given");
  db::Params params{db::V(account_id)};
  for (auto& id : ids) params.push_back(db::V(id));
  return FirstOf("SELECT * FROM email WHERE email_account_id = ? AND message_id IN (" + Marks(ids.size()) +
                     ") ORDER BY id LIMIT 1",
                 params);
}

Result<std::vector<int64_t>> GetKezEmailIdsByMessageIds(int64_t account_id, const std::vector<std::string>& ids) {
  std::vector<int64_t> out;
  if (ids.empty()) return out;
  db::Params params{db::V(account_id)};
  for (auto& id : ids) params.push_back(db::V(id));
  auto raw = db::QueryRaw("SELECT id FROM email WHERE email_account_id = ? AND message_id IN (" + Marks(ids.size()) + ")",
                          params);
  if (!raw) return Fail(raw.error());
  for (const auto& r : raw->rows) out.push_back(db::ToInt(r.front()));
  return out;
}

Result<std::optional<KezEmail>> GetKezEmailByMessageIdsOrReferences(int64_t account_id,
                                                                    const std::vector<std::string>& references,
                                                                    const std::string& own_message_id) {
  if (!references.empty()) {
    auto found = GetKezEmailByMessageIds(account_id, references);
    if (!found) return found;
    if (*found) return found;
  }
  std::vector<std::string> list = references;
  list.push_back(own_message_id);
  db::Params params{db::V(account_id), db::V(account_id), db::V(own_message_id)};
  std::string cond = "email.message_id = ?";
  // The root of the References chain gets no pattern test of its own.
  for (size_t i = 1; i < list.size(); ++i) {
    cond += " OR kez_email_data.\"references\" LIKE ? ESCAPE '\\'";
    params.push_back(db::V("%<" + db::EscapeLike(list[i]) + ">%"));
  }
  return FirstOf(
      "SELECT email.* FROM email INNER JOIN kez_email_data ON (email.message_id = kez_email_data.message_id AND "
      "kez_email_data.email_account_id = ?) WHERE email.email_account_id = ? AND (" +
          cond + ") ORDER BY email.id LIMIT 1",
      params);
}

Result<std::optional<KezEmail>> GetLatestConversationKezEmail(int64_t account_id, int64_t conversation_id,
                                                              int64_t folder_id) {
  log::Info("GetLatestConversationKezEmail..");
  return FirstOf(
      "SELECT * FROM email WHERE email_account_id = ? AND conversation_id = ? AND folder_id = ? AND time_sent = "
      "(SELECT MAX(e.time_sent) FROM email AS e WHERE e.email_account_id = ? AND e.conversation_id = ? AND "
      "e.folder_id = ?) ORDER BY id LIMIT 1",
      {db::V(account_id), db::V(conversation_id), db::V(folder_id), db::V(account_id), db::V(conversation_id),
       db::V(folder_id)});
}

Result<std::vector<KezEmail>> GetLatestConversationsKezEmail(int64_t account_id, int64_t folder_id,
                                                             const std::vector<int64_t>& conversation_ids) {
  if (conversation_ids.empty()) return Fail(ErrorKind::Invalid, "no conversations given");
  db::Params params{db::V(account_id), db::V(folder_id)};
  for (auto id : conversation_ids) params.push_back(db::V(id));
  params.push_back(db::V(account_id));
  params.push_back(db::V(folder_id));
  // The "+" keeps SQLite off the (account, folder) index, which would walk every copy of the
  // folder: the listed conversations are found through the (conversation, folder, time) index.
  return db::Query<KezEmail>(
      "SELECT email.* FROM email INNER JOIN kez_email_conversations ON (kez_email_conversations.id = "
      "email.conversation_id) WHERE +email.email_account_id = ? AND email.folder_id = ? AND email.conversation_id IN (" +
          Marks(conversation_ids.size()) +
          ") AND email.time_sent = (SELECT MAX(e.time_sent) FROM email AS e WHERE e.conversation_id = "
          "email.conversation_id AND e.email_account_id = ? AND e.folder_id = ?)",
      params);
}

Result<std::vector<KezEmail>> GetKezEmailSiblings(const KezEmail& e) {
  return db::Query<KezEmail>("SELECT * FROM email WHERE email_account_id = ? AND message_id = ? AND id != ?",
                             {db::V(e.EmailAccountId), db::V(e.MessageId), db::V(e.Id)});
}

namespace {

// The rows of one copy, inside the caller's transaction. The last copy of its message in the
// account takes its attachment rows with it; otherwise they pass to another copy, so the message
// keeps listing its attachments.
Status DeleteCopyRows(const KezEmail& row, bool last) {
  const int64_t id = row.Id, account = row.EmailAccountId;
  const std::string& mid = row.MessageId;
  // Every step counts: the caller's transaction undoes them all on the first failure, so no row
  // is left naming the copy's files once they go.
  if (last) {
    // Recipient rows are keyed by Message-ID; the same message may also lie in another of the
    // user's accounts, whose copies still need theirs (its attachment rows are that account's own).
    KEZ_CHECK(DeleteEmailAttachmentsOfCopy(id, account, mid));
    KEZ_CHECK(DeleteRecipientsOfAccountMessage(account, mid));
  } else {
    KEZ_TRY(PassEmailAttachmentsToSibling(id, account, mid));
  }
  KEZ_TRY(db::Exec("DELETE FROM email_meta WHERE email_id = ?", {db::V(id)}));
  KEZ_TRY(db::Exec("DELETE FROM email_move_waiting WHERE email_id = ?", {db::V(id)}));
  KEZ_TRY(db::Exec("DELETE FROM email WHERE id = ?", {db::V(id)}));
  return Ok();
}

}  // namespace

Status DeleteKezEmail(const KezEmail& e) {
  // One commit: an attachment row written for the copy meanwhile cannot outlive it.
  db::AllOrNothing tx;
  KEZ_CHECK(tx.Begin());
  auto row = GetKezEmailById(e.Id);
  if (!row) return Fail(row.error());
  KEZ_CHECK(DeleteCopyRows(*row, true));
  return tx.Commit();
}

Status DeleteKezEmailWithoutCommonData(int64_t id) {
  // The copy's attachment rows pass to another copy in the same commit as the copy goes, so no
  // row is left naming a copy that is gone.
  db::AllOrNothing tx;
  KEZ_CHECK(tx.Begin());
  auto row = GetKezEmailById(id);
  if (!row) return Fail(row.error());
  KEZ_CHECK(DeleteCopyRows(*row, false));
  return tx.Commit();
}

Status AddKezEmailWithData(KezEmail& e, KezEmailData& d) {
  db::AllOrNothing tx;
  KEZ_CHECK(tx.Begin());
  auto copy = AddKezEmail(e);
  auto record = copy ? AddKezEmailData(d) : Result<int64_t>(Fail(copy.error()));
  if (!record) {
    tx.Undo();
    e.Id = d.Id = 0;
    return Fail(record.error());
  }
  e.Id = *copy;
  d.Id = *record;
  return tx.Commit();
}

Status ReplaceContentRecord(const KezEmailData& gone, KezEmailData& fresh) {
  if (gone.EmailAccountId != fresh.EmailAccountId || gone.MessageId != fresh.MessageId)
    return Fail(ErrorKind::Invalid, "a content record is replaced only by one under its own key");
  db::AllOrNothing tx;
  KEZ_CHECK(tx.Begin());
  KEZ_CHECK(DeleteKezEmailAttachmentsByMessageId(gone.EmailAccountId, gone.MessageId));
  KEZ_CHECK(DeleteRecipientsOfAccountMessage(gone.EmailAccountId, gone.MessageId));
  KEZ_CHECK(DeleteKezEmailData(gone.Id));
  KEZ_TRY(AddKezEmailData(fresh));
  return tx.Commit();
}

Result<std::optional<KezEmailData>> DeleteKezEmailCopy(int64_t id, const std::function<Status(const KezEmail&)>& first) {
  // The other copies are counted under the write lock: a copy another worker stores relying on
  // the record is either seen here (the record stays) or stored after the record went (and then
  // finds none and makes its own).
  db::AllOrNothing tx;
  KEZ_CHECK(tx.Begin());
  auto failed = [](const Error& e) -> Result<std::optional<KezEmailData>> { return Fail(e); };
  auto row = GetKezEmailById(id);
  if (!row) return failed(row.error());
  if (first) {
    if (auto st = first(*row); !st) return failed(st.error());
  }
  auto record = GetKezEmailDataByMessageId(row->EmailAccountId, row->MessageId);
  if (!record && record.error().kind != ErrorKind::NotFound) return failed(record.error());
  auto others = db::QueryTotal(
      "SELECT COUNT(*) AS total FROM email WHERE email_account_id = ? AND message_id = ? AND id != ?",
      {db::V(row->EmailAccountId), db::V(row->MessageId), db::V(id)});
  if (!others) return failed(others.error());
  // A copy without a record goes alone, its attachment rows kept for the account as they were.
  const bool last = *others == 0 && record;
  if (auto st = DeleteCopyRows(*row, last); !st) return failed(st.error());
  std::optional<KezEmailData> gone;
  if (last) {
    if (auto st = DeleteKezEmailData(record->Id); !st) return failed(st.error());
    gone = std::move(*record);
  }
  KEZ_CHECK(tx.Commit());
  return gone;
}

const db::Table<KezEmailMoveWaiting>& KezEmailMoveWaiting::Table() {
  using F = KezEmailMoveWaiting;
  static const auto t = db::Table<F>("email_move_waiting")
                            .Col("Id", &F::Id)
                            .Col("EmailId", &F::EmailId, {.unique = true, .bigint = true})
                            .Col("Road", &F::Road, {.size = 16})
                            .Col("NamedUidValidity", &F::NamedUidValidity, {.bigint = true})
                            .Col("NamedUid", &F::NamedUid, {.bigint = true});
  return t;
}

namespace {

// The stored names of the roads; a mark an older version wrote has none.
constexpr std::pair<WaitingRoad, std::string_view> kRoadNames[] = {
    {WaitingRoad::Moved, "moved"}, {WaitingRoad::Filed, "filed"}, {WaitingRoad::Renumbered, "renumbered"}};

std::string_view RoadName(WaitingRoad road) {
  for (const auto& [r, name] : kRoadNames)
    if (r == road) return name;
  return "";
}

WaitingRoad RoadOfName(std::string_view name) {
  for (const auto& [r, n] : kRoadNames)
    if (n == name) return r;
  return WaitingRoad::Unknown;
}

}  // namespace

Status MarkKezEmailMoveWaiting(int64_t email_id, WaitingRoad road) {
  auto r = db::Exec(
      "INSERT INTO email_move_waiting (email_id, road, named_uid_validity, named_uid) VALUES (?, ?, 0, 0) ON "
      "CONFLICT(email_id) DO UPDATE SET road = excluded.road, named_uid_validity = 0, named_uid = 0",
      {db::V(email_id), db::V(std::string(RoadName(road)))});
  if (!r) return Fail(r.error());
  return Ok();
}

Status NoteNamedCopy(int64_t email_id, uint32_t uid_validity, uint32_t uid) {
  auto r = db::Exec("UPDATE email_move_waiting SET named_uid_validity = ?, named_uid = ? WHERE email_id = ?",
                    {db::V(static_cast<int64_t>(uid_validity)), db::V(static_cast<int64_t>(uid)), db::V(email_id)});
  if (!r) return Fail(r.error());
  return Ok();
}

Result<std::pair<uint32_t, uint32_t>> GetKezEmailNamedCopy(int64_t email_id) {
  auto rows = KEZ_TRY(db::QueryRaw("SELECT named_uid_validity, named_uid FROM email_move_waiting WHERE email_id = ?",
                                   {db::V(email_id)}));
  if (rows.rows.empty()) return std::pair<uint32_t, uint32_t>{0, 0};
  const auto& row = rows.rows.front();
  auto number = [](const db::Value& v) {
    const int64_t n = db::ToInt(v);
    return n > 0 && n <= UINT32_MAX ? static_cast<uint32_t>(n) : 0u;
  };
  return std::pair<uint32_t, uint32_t>{number(row[0]), number(row[1])};
}

Result<std::optional<WaitingRoad>> GetKezEmailWaitingRoad(int64_t email_id) {
  auto rows = KEZ_TRY(db::QueryRaw("SELECT road FROM email_move_waiting WHERE email_id = ?", {db::V(email_id)}));
  if (rows.rows.empty()) return std::optional<WaitingRoad>();
  return std::optional<WaitingRoad>(RoadOfName(db::ToText(rows.rows.front().front())));
}

Result<bool> StoredUnderUidElsewhere(const KezEmail& e) {
  if (e.KezMessageId.empty() && e.MessageId.empty()) return false;
  auto total = KEZ_TRY(db::QueryTotal(
      "SELECT COUNT(*) AS total FROM email WHERE email_account_id = ? AND folder_id <> ? AND unique_identifier <> '' "
      "AND ((? <> '' AND kez_message_id = ?) OR (? <> '' AND message_id = ?))",
      {db::V(e.EmailAccountId), db::V(e.FolderId), db::V(e.KezMessageId), db::V(e.KezMessageId), db::V(e.MessageId),
       db::V(e.MessageId)}));
  return total > 0;
}

nlohmann::ordered_json ToJson(const KezEmail& e) { return RecordJson(e, JsonKeys::Field); }

}  // namespace kez::store

namespace kez::store {

Result<KezEmail> GetKezEmailBySubject(int64_t account_id, const std::string& subject) {
  // Both sides fold ASCII letters only (SQLite's LOWER does no more), so a subject with
  // non-ASCII capitals still finds itself.
  std::string base = ToLower(subject);
  for (std::string_view marker : {"fwd: ", "r: ", "re: "}) {
    if (base.starts_with(marker)) {
      base.erase(0, marker.size());
      break;
    }
  }
  return db::QueryOne<KezEmail>(
      "SELECT * FROM email WHERE email_account_id = ? AND LOWER(subject) IN (?, ?, ?, ?) LIMIT 0,1",
      {db::V(account_id), db::V(base), db::V("fwd: " + base), db::V("r: " + base), db::V("re: " + base)});
}

Result<KezEmail> GetKezEmailByUidOrKezMessageId(int64_t account_id, int64_t folder_id, const std::string& uid,
                                                const std::string& kez_message_id, const std::string& message_id) {
  db::Filter f{{"EmailAccountId", db::V(account_id)}, {"FolderId", db::V(folder_id)}};
  if (!kez_message_id.empty())
    f.emplace_back("KezMessageId", db::V(kez_message_id));
  else if (!message_id.empty())
    f.emplace_back("MessageId", db::V(message_id));
  else
    f.emplace_back("UniqueIdentifier", db::V(uid));
  return db::GetFirst<KezEmail>(f);
}

Result<std::vector<KezEmail>> GetKezEmailsWaitingForUid(int64_t account_id, int64_t folder_id,
                                                        const std::string& kez_message_id,
                                                        const std::string& message_id) {
  if (kez_message_id.empty() && message_id.empty()) return std::vector<KezEmail>();
  // A key of a second message under one Message-ID is the Message-ID, ">" and hex digits; a
  // cleaned Message-ID holds no ">", so the prefix names its keys alone.
  const std::string distinct = message_id + ">";
  return db::Query<KezEmail>(
      "SELECT * FROM email WHERE email_account_id = ? AND folder_id = ? AND unique_identifier = '' AND ((? <> '' AND "
      "kez_message_id = ?) OR (? <> '' AND (message_id = ? OR substr(CAST(message_id AS BLOB), 1, ?) = CAST(? AS BLOB)))) ORDER BY id",
      {db::V(account_id), db::V(folder_id), db::V(kez_message_id), db::V(kez_message_id), db::V(message_id),
       db::V(message_id), db::V(static_cast<int64_t>(distinct.size())), db::V(distinct)});
}

}  // namespace kez::store
