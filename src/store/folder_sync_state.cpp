// The folder sync state record and the download pass's record queries.
#include "store/folder_sync_state.h"

#include <charconv>
#include <map>

#include "db/all_or_nothing.h"
#include "db/database.h"
#include "db/transaction.h"
#include "store/kez_email.h"
#include "util/log.h"
#include "util/text.h"

namespace kez::store {

// Keeps one bookkeeping row per mail folder and runs the queries a download pass makes on the
// copies lying there. The state travels as a whole record: GetFolderSyncState reads it or supplies
// a zero one, Retry and SetRetry turn its comma text into a set and back, and SaveFolderSyncState
// writes it over the row. The two reopening functions set copies back to pending and pass their
// UIDs through that same read, change and save cycle, inside the transaction that changes the
// copies.
const db::Table<FolderSyncState>& FolderSyncState::Table() {
  using F = FolderSyncState;
  // The unique FolderId is what the ON CONFLICT(folder_id) clause in SaveFolderSyncState relies
  // on; SQLite rejects that clause without a unique index on the column.
  static const auto t = db::Table<F>("folder_sync_state")
                            .Col("Id", &F::Id)
                            .Col("FolderId", &F::FolderId, {.unique = true, .bigint = true})
                            .Col("UidValidity", &F::UidValidity)
                            .Col("LowUid", &F::LowUid)
                            .Col("RetryUids", &F::RetryUids);
  return t;
}

Result<FolderSyncState> GetFolderSyncState(int64_t folder_id) {
  auto row = db::GetFirst<FolderSyncState>({{"FolderId", db::V(folder_id)}});
  if (row) return *row;
  // Only NotFound becomes a zero record. Any other failure goes to the caller, so that an
  // unreadable state is not taken for an empty one and then saved over the real row.
  if (row.error().kind != ErrorKind::NotFound) return Fail(row.error());
  FolderSyncState s;
  s.FolderId = folder_id;
  return s;
}

Result<bool> FolderRenumbered(int64_t folder_id, uint32_t server) {
  const FolderSyncState state = KEZ_TRY(GetFolderSyncState(folder_id));
  // The stored numbering is passed as both the first and second argument, so only the server's
  // value can differ: stored 7 with server 9 gives true, while a zero on either side gives false.
  return RenumberedSince(state.UidValidity, state.UidValidity, server);
}

Status SaveFolderSyncState(const FolderSyncState& s) {
  // The row is found by FolderId and s.Id is not used, so a zero record and a stored one are saved
  // alike. All three values are replaced, so start from the current state or the retry list is
  // lost.
  auto r = db::Exec(
      "INSERT INTO folder_sync_state (folder_id, uid_validity, low_uid, retry_uids) VALUES (?, ?, ?, ?) ON "
      "CONFLICT(folder_id) DO UPDATE SET uid_validity = excluded.uid_validity, low_uid = excluded.low_uid, "
      "retry_uids = excluded.retry_uids",
      {db::V(s.FolderId), db::V(static_cast<int64_t>(s.UidValidity)), db::V(static_cast<int64_t>(s.LowUid)),
       db::V(s.RetryUids)});
  if (!r) return Fail(r.error());
  return Ok();
}

Status UpdateEmailFolderCounters(int64_t folder_id, uint32_t mail_count, uint32_t last_uid) {
  auto r = db::Exec("UPDATE folder SET mail_count = ?, last_uid = ? WHERE id = ?",
                    {db::V(static_cast<int64_t>(mail_count)), db::V(static_cast<int64_t>(last_uid)), db::V(folder_id)});
  // The number of changed rows is not looked at: an id with no folder row still gives Ok.
  if (!r) return Fail(r.error());
  return Ok();
}

std::set<uint32_t> FolderSyncState::Retry() const {
  std::set<uint32_t> out;
  for (const auto& piece : Split(RetryUids, ",")) {
    uint32_t uid = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), uid);
    // A piece counts only when the whole of it is a nonzero number that fits 32 bits: "12,7x,0,12"
    // gives just 12.
    if (ec == std::errc() && end == piece.data() + piece.size() && uid != 0) out.insert(uid);
  }
  return out;
}

void FolderSyncState::SetRetry(const std::set<uint32_t>& uids) {
  RetryUids.clear();
  // The set is walked in ascending order, so the same UIDs give the same text: 9 and 3 become
  // "3,9".
  for (uint32_t uid : uids) {
    if (!RetryUids.empty()) RetryUids += ',';
    RetryUids += std::to_string(uid);
  }
}

Result<std::set<uint32_t>> GetKezEmailUidsInFolder(int64_t account_id, int64_t folder_id, uint32_t from) {
  // UIDs are stored as text and must be cast to compare as numbers; as text, "9" would rank above
  // "10".
  auto raw = db::QueryRaw(
      "SELECT CAST(unique_identifier AS INTEGER) AS uid FROM email WHERE email_account_id = ? AND folder_id = ? AND "
      "unique_identifier != '' AND CAST(unique_identifier AS INTEGER) >= ?",
      {db::V(account_id), db::V(folder_id), db::V(static_cast<int64_t>(from))});
  if (!raw) return Fail(raw.error());
  std::set<uint32_t> out;
  for (const auto& row : raw->rows) {
    int64_t v = db::ToInt(row.front());
    // The range is checked before narrowing, since 4294967297 would otherwise wrap round to UID 1.
    if (v > 0 && v <= UINT32_MAX) out.insert(static_cast<uint32_t>(v));
  }
  return out;
}

Result<std::vector<KezEmail>> GetKezEmailsWithUidInFolder(int64_t account_id, int64_t folder_id) {
  return db::Query<KezEmail>(
      "SELECT * FROM email WHERE email_account_id = ? AND folder_id = ? AND unique_identifier != ''",
      {db::V(account_id), db::V(folder_id)});
}

Result<std::vector<int64_t>> KeepServiceHeldCopiesWaiting(int64_t account_id, int64_t folder_id) {
  db::AllOrNothing tx;
  KEZ_CHECK(tx.Begin());
  // COALESCE lets a NULL serial count as an empty one, both on the copy and on its content record.
  auto rows = KEZ_TRY(db::QueryRaw(
      "SELECT e.id FROM email e WHERE e.email_account_id = ?1 AND e.folder_id = ?2 AND e.unique_identifier != '' AND "
      "(COALESCE(e.kez_message_id, '') != '' OR EXISTS (SELECT 1 FROM kez_email_data d WHERE d.email_account_id = ?1 "
      "AND d.message_id = e.message_id AND COALESCE(d.kez_message_id, '') != ''))",
      {db::V(account_id), db::V(folder_id)}));
  std::vector<int64_t> ids;
  for (const auto& row : rows.rows) {
    const int64_t id = db::ToInt(row.front());
    KEZ_TRY(db::Exec("UPDATE email SET unique_identifier = '' WHERE id = ?", {db::V(id)}));
    // Marking also zeroes any UIDVALIDITY and UID noted for the copy earlier, and the blank UID
    // set above is what GetKezEmailsWaitingForUid searches for.
    KEZ_CHECK(MarkKezEmailMoveWaiting(id, WaitingRoad::Renumbered));
    ids.push_back(id);
  }
  KEZ_CHECK(tx.Commit());
  return ids;
}

bool CheckDraftEmailExistsByMessageId(int64_t account_id, int64_t user_id, const std::string& message_id) {
  auto n = db::QueryTotal(
      "SELECT COUNT(*) AS total FROM email INNER JOIN folder ON folder.id = email.folder_id WHERE "
      "email.email_account_id = ? AND email.kez_user_id = ? AND email.message_id = ? AND folder.folder_type = 'drafts'",
      {db::V(account_id), db::V(user_id), db::V(message_id)});
  if (!n) {
    log::Error("CheckDraftEmailExistsByMessageId", message_id, n.error().message);
    return false;
  }
  return *n > 0;
}

namespace {

// Adds the UIDs to their folders' retry sets: each folder's next pass fetches them first.
Status FetchAgain(const std::map<int64_t, std::set<uint32_t>>& uids_by_folder) {
  for (const auto& [folder, uids] : uids_by_folder) {
    // The stored list is read and merged because saving replaces it: "3,9" with 5 and 9 added
    // becomes "3,5,9". The caller's transaction must be open, so that the lists and the pending
    // marks are committed together.
    FolderSyncState state = KEZ_TRY(GetFolderSyncState(folder));
    std::set<uint32_t> retry = state.Retry();
    retry.insert(uids.begin(), uids.end());
    state.SetRetry(retry);
    KEZ_CHECK(SaveFolderSyncState(state));
  }
  return Ok();
}

}  // namespace

Result<size_t> ReopenBodilessDownloads() {
  db::WriteTransaction tx;
  KEZ_CHECK(tx.Begin());
  // Attachment rows are matched through the account's own copies as well as by Message-ID, because
  // the same message may also lie in another account.
  auto found = KEZ_TRY(db::QueryRaw(
      "SELECT d.id, d.email_account_id, d.message_id FROM kez_email_data d WHERE d.is_downloaded = 1 AND "
      "COALESCE(d.from_email_address, '') = '' AND COALESCE(d.plain_text_message_file_name, '') = '' AND "
      "COALESCE(d.html_message_file_name, '') = '' AND COALESCE(d.encrypted_data_file_name, '') = '' AND "
      "COALESCE(d.password_data_file_name, '') = '' AND COALESCE(d.signature_data_file_name, '') = '' AND "
      "COALESCE(d.has_attachments, 0) = 0 AND "
      "NOT EXISTS (SELECT 1 FROM email_attachment a WHERE a.message_id = d.message_id AND a.email_id IN "
      "(SELECT id FROM email WHERE email_account_id = d.email_account_id)) AND "
      "EXISTS (SELECT 1 FROM email e WHERE e.email_account_id = d.email_account_id AND e.message_id = d.message_id "
      "AND COALESCE(e.from_email_address, '') <> '')"));
  std::map<int64_t, std::set<uint32_t>> again;  // folder -> UIDs
  for (const auto& row : found.rows) {
    const int64_t id = db::ToInt(row[0]);
    const int64_t account = db::ToInt(row[1]);
    const std::string message_id = db::ToText(row[2]);
    KEZ_TRY(db::Exec("UPDATE kez_email_data SET is_downloaded = 0 WHERE id = ?", {db::V(id)}));
    KEZ_TRY(db::Exec("UPDATE email SET is_downloaded = 0 WHERE email_account_id = ? AND message_id = ?",
                     {db::V(account), db::V(message_id)}));
    // Each copy has its own UID in its own folder: a message with UID 12 in folder 4 and UID 80 in
    // folder 6 adds one entry to each folder's set.
    auto copies = KEZ_TRY(db::QueryRaw(
        "SELECT folder_id, CAST(unique_identifier AS INTEGER) FROM email WHERE email_account_id = ? AND "
        "message_id = ? AND COALESCE(unique_identifier, '') <> ''",
        {db::V(account), db::V(message_id)}));
    for (const auto& c : copies.rows) {
      const int64_t uid = db::ToInt(c[1]);
      if (uid > 0 && uid <= UINT32_MAX) again[db::ToInt(c[0])].insert(static_cast<uint32_t>(uid));
    }
  }
  KEZ_CHECK(FetchAgain(again));
  KEZ_CHECK(tx.Commit());
  // Counts content records, not the copies reset with them.
  return found.rows.size();
}

Result<size_t> ReopenCopiesWithoutRecord(std::optional<int64_t> folder_id) {
  // Through the folder's copies (or every copy), each record looked up by its key.
  std::string sql =
      "SELECT e.id, e.folder_id, CAST(e.unique_identifier AS INTEGER) FROM email e WHERE e.is_downloaded = 1 AND "
      "COALESCE(e.unique_identifier, '') <> '' AND NOT EXISTS (SELECT 1 FROM kez_email_data d WHERE "
      "d.email_account_id = e.email_account_id AND d.message_id = e.message_id)";
  db::Params params;
  if (folder_id) {
    // The condition follows the closed NOT EXISTS, so it narrows the copies and not the record
    // lookup.
    sql += " AND e.folder_id = ?";
    params.push_back(db::V(*folder_id));
  }
  // Mostly there is none: looked for without the write lock first.
  if (KEZ_TRY(db::QueryRaw(sql, params)).rows.empty()) return 0;
  db::AllOrNothing tx;
  KEZ_CHECK(tx.Begin());
  // Again under the lock: a store may have made a record meanwhile.
  auto found = KEZ_TRY(db::QueryRaw(sql, params));
  std::map<int64_t, std::set<uint32_t>> again;  // folder -> UIDs
  for (const auto& row : found.rows) {
    // Only this row is reset; another copy of the message in the searched range is a result row of
    // its own.
    KEZ_TRY(db::Exec("UPDATE email SET is_downloaded = 0 WHERE id = ?", {db::V(db::ToInt(row[0]))}));
    const int64_t uid = db::ToInt(row[2]);
    if (uid > 0 && uid <= UINT32_MAX) again[db::ToInt(row[1])].insert(static_cast<uint32_t>(uid));
  }
  KEZ_CHECK(FetchAgain(again));
  KEZ_CHECK(tx.Commit());
  return found.rows.size();
}

// When no record matches, the result is a failure of kind NotFound, not an empty record.
Result<KezEmailData> GetKezEmailDataByKezMessageId(int64_t account_id, const std::string& serial) {
  return db::GetFirst<KezEmailData>({{"EmailAccountId", db::V(account_id)}, {"KezMessageId", db::V(serial)}});
}

}  // namespace kez::store
