// Service users who use this device themselves, told apart from contacts only: how a contact
// ends for each, and the merge of rows that one service user was given twice.
#include "store/device_users.h"

#include <utility>
#include <vector>

#include "db/all_or_nothing.h"
#include "store/kez_user.h"
#include "util/log.h"

namespace kez::store {

// Decides whether a service user counts as one of this device, and uses that answer to end a
// contact either by deleting the user or by cutting one link. Apart from that, it folds user rows
// that share a service id into one and then has the table synced. Ending a contact and merging
// twins each do their row changes inside one transaction and return at the first failing step,
// before the commit. Local row ids and service ids are both plain integers here, so take care
// which of them a query expects.
bool IsLocalKezUser(int64_t kez_id) {
  auto n = db::QueryTotal(
      "SELECT (EXISTS(SELECT 1 FROM account_settings WHERE kez_account_id = ?) OR "
      "EXISTS(SELECT 1 FROM pgp_key WHERE pgp_key_kez_user_id = ? AND key_type = 'private') OR "
      "EXISTS(SELECT 1 FROM email_settings INNER JOIN email_account ON email_account.id = "
      "email_settings.email_account_id WHERE email_account.email_account_kez_user_id = ?)) AS total",
      {db::V(kez_id), db::V(kez_id), db::V(kez_id)});
  if (!n) {
    log::Error("[IsLocalKezUser]", kez_id, "the check failed; the user counts as one of this device:",
               n.error().message);
    return true;
  }
  return *n != 0;
}

Result<ContactEnd> EndContact(int64_t owner_id, int64_t owner_kez_id, int64_t contact_id, int64_t contact_kez_id) {
  db::AllOrNothing tx;
  KEZ_CHECK(tx.Begin());
  auto now = GetKezUserById(contact_id);
  // The caller read the contact before this transaction began, so the row is read again and its
  // service id compared; otherwise a changed row could cost a different user his data.
  if (!now || now->KezId != contact_kez_id) {
    return Fail(ErrorKind::NotFound, "the contact is no longer stored as read");
  }
  if (!IsLocalKezUser(contact_kez_id)) {
    KEZ_CHECK(DeleteKezUser(contact_id));
    AfterDeleteKezUser(contact_id, contact_kez_id);
    KEZ_CHECK(tx.Commit());
    return ContactEnd::kRemoved;
  }
  log::Info("[EndContact]", contact_kez_id, "uses this device; only the link of", owner_kez_id, "to it goes");
  // Only the owner's row pointing at the contact goes; a row in the other direction stays.
  // Friendship is keyed by local ids, the notifications below by service ids.
  KEZ_CHECK(db::Exec("DELETE FROM friendship WHERE user_id = ? AND friend_user_id = ?",
                     {db::V(owner_id), db::V(contact_id)}));
  KEZ_CHECK(db::Exec("DELETE FROM notifications WHERE resource_type = ? AND resource_id = ? AND kez_user_id = ?",
                     {db::V("KezUser"), db::V(contact_kez_id), db::V(owner_kez_id)}));
  KEZ_CHECK(tx.Commit());
  return ContactEnd::kUnlinked;
}

namespace {

// Receives the two columns of the merge query; its table name is empty because it stands for no
// stored table.
struct Twin {
  int64_t Id = 0;
  int KezId = 0;
  static const db::Table<Twin>& Table() {
    static const auto t = db::Table<Twin>("").Col("Id", &Twin::Id).Col("KezId", &Twin::KezId);
    return t;
  }
};

// Moves the links of `twin` (either end) to `keep`; a link `keep` already has on that end is the
// one every import updated, so the twin's copy of it goes.
Status MoveLinks(int64_t twin, int64_t keep) {
  // The order matters: each DELETE drops the twin's links that `keep` already has, so the UPDATE
  // after it creates no double. With twin 9 and keep 3, if users 1 and 2 link to 9 and user 1 also
  // to 3, then 1-9 is deleted and 2-9 becomes 2-3.
  const std::vector<std::pair<const char*, db::Params>> steps = {
      {"DELETE FROM friendship WHERE friend_user_id = ? AND user_id IN (SELECT user_id FROM friendship WHERE "
       "friend_user_id = ?)",
       {db::V(twin), db::V(keep)}},
      {"UPDATE friendship SET friend_user_id = ? WHERE friend_user_id = ?", {db::V(keep), db::V(twin)}},
      {"DELETE FROM friendship WHERE user_id = ? AND friend_user_id IN (SELECT friend_user_id FROM friendship WHERE "
       "user_id = ?)",
       {db::V(twin), db::V(keep)}},
      {"UPDATE friendship SET user_id = ? WHERE user_id = ?", {db::V(keep), db::V(twin)}},
      // A key chosen on the twin alone is not lost with it.
      {"UPDATE kez_user SET active_public_key_id = (SELECT active_public_key_id FROM kez_user WHERE id = ?) "
       "WHERE id = ? AND active_public_key_id = 0",
       {db::V(twin), db::V(keep)}},
      {"UPDATE kez_user SET active_private_key_id = (SELECT active_private_key_id FROM kez_user WHERE id = ?) "
       "WHERE id = ? AND active_private_key_id = 0",
       {db::V(twin), db::V(keep)}},
  };
  for (const auto& [sql, params] : steps) KEZ_CHECK(db::Exec(sql, params));
  // Last, because the key updates above still read the twin's row.
  return DeleteKezUser(twin);
}

}  // namespace

Result<int64_t> MergeKezUserTwins() {
  auto keyed = db::QueryTotal(
      "SELECT COUNT(*) AS total FROM sqlite_master WHERE type = 'index' AND name = 'uq_kez_user_kez_id'");
  if (!keyed) return Fail(keyed.error());
  if (*keyed > 0) return int64_t{0};
  int64_t merged = 0;
  {
    db::AllOrNothing tx;
    KEZ_CHECK(tx.Begin());
    auto rows = db::Query<Twin>(
        "SELECT id, kez_id FROM kez_user WHERE kez_id IN (SELECT kez_id FROM kez_user GROUP BY kez_id HAVING "
        "COUNT(*) > 1) ORDER BY kez_id, id");
    if (!rows) return Fail(rows.error());
    int64_t keep = 0;
    int keep_kez_id = 0;
    for (const auto& r : *rows) {
      // Rows come sorted by service id, then id, so the first of each group is kept. Rows 3 and 9
      // with service id 70, then 5 and 6 with 80, keep 3 and 5 and give merged = 2. The test for 0
      // starts the first group even when its service id is 0.
      if (keep == 0 || r.KezId != keep_kez_id) {
        keep = r.Id;
        keep_kez_id = r.KezId;
        continue;
      }
      KEZ_CHECK(MoveLinks(r.Id, keep));
      ++merged;
    }
    KEZ_CHECK(tx.Commit());
  }
  if (merged > 0) log::Info("[MergeKezUserTwins] rows of a service user stored twice, merged:", merged);
  // Runs after the merge is committed, since a unique key cannot be built while two rows share a
  // service id; it also runs when nothing was merged.
  KEZ_CHECK(db::SyncTables({&KezUser::Table()}));
  return merged;
}

}  // namespace kez::store
