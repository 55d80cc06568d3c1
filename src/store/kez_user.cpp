// The kez_user record, its access family and the dependent-row clean-up.
#include "store/kez_user.h"

#include <utility>
#include <vector>

#include "util/log.h"

namespace kez::store {

// Stores the locally known service users and clears what a deleted one leaves in other tables. Two
// ids are in play: Id is the local row key used by updates and deletes, while KezId is the
// service's id, used for lookups and by most dependent tables. The setters change a single column;
// UpdateKezUserById takes a whole record.
const db::Table<KezUser>& KezUser::Table() {
  // The lambda runs once, on the first call. It gives the table a name while it is being filled,
  // as AddKezUserColumns takes a non-const reference, which a temporary can't bind to.
  static const auto t = [] {
    db::Table<KezUser> t("kez_user");
    AddKezUserColumns(t);
    // One row per service user: overlapping imports find the row the first one stored.
    t.UniqueTogether({"KezId"});
    return t;
  }();
  return t;
}

Result<int64_t> AddKezUser(KezUser& user) { return db::Add(user); }
Result<KezUser> GetKezUserById(int64_t id) { return db::GetById<KezUser>(id); }
Status UpdateKezUserById(const KezUser& user) { return db::UpdateById(user); }
Status SetKezUserActivePublicKey(int64_t id, int key_id) {
  KEZ_CHECK(db::Exec("UPDATE kez_user SET active_public_key_id = ? WHERE id = ?", {db::V(key_id), db::V(id)}));
  return Ok();
}
Status MarkKezUserVerified(int64_t id) {
  KEZ_CHECK(db::Exec("UPDATE kez_user SET is_kez_user = 1 WHERE id = ?", {db::V(id)}));
  return Ok();
}
Status DeleteKezUser(int64_t id) { return db::Delete<KezUser>(id); }

// KezId is unique in the table, so the first match is the only one.
Result<KezUser> GetKezUserByKezId(int64_t kez_id) {
  return db::GetFirst<KezUser>({{"KezId", db::V(kez_id)}});
}

// Needs both ids from the caller, and they are not interchangeable: for local id 7 and service id
// 42, friendship is cleared of 7 on either side and the other steps match 42. The kez_user row
// itself is not touched here.
void AfterDeleteKezUser(int64_t local_id, int64_t kez_id) {
  log::Info("AfterDeleteKezUser.Exec", local_id, kez_id);
  // Steps that select through other tables run before the steps that empty those tables.
  const std::vector<std::pair<const char*, db::Params>> steps = {
      {"DELETE FROM account_settings WHERE kez_account_id = ?", {db::V(kez_id)}},
      {"DELETE FROM social_media WHERE kez_user_id = ?", {db::V(kez_id)}},
      {"DELETE FROM pgp_key WHERE pgp_key_kez_user_id = ?", {db::V(kez_id)}},
      {"DELETE FROM friendship WHERE user_id = ? OR friend_user_id = ?", {db::V(local_id), db::V(local_id)}},
      {"DELETE FROM email_settings WHERE email_account_id IN(SELECT email_account.id FROM email_account WHERE "
       "email_account_kez_user_id = ?)",
       {db::V(kez_id)}},
      {"DELETE FROM email_attachment WHERE kez_user_id = ?", {db::V(kez_id)}},
      {"DELETE FROM recipient_email WHERE message_id IN(SELECT email.message_id FROM email WHERE email.kez_user_id = ?)",
       {db::V(kez_id)}},
      {"DELETE FROM email WHERE kez_user_id = ?", {db::V(kez_id)}},
      {"DELETE FROM folder WHERE kez_user_id = ?", {db::V(kez_id)}},
      {"DELETE FROM email_account WHERE email_account_kez_user_id = ?", {db::V(kez_id)}},
      {"DELETE FROM notifications WHERE resource_type = ? AND resource_id = ?", {db::V("KezUser"), db::V(kez_id)}},
  };
  for (const auto& [sql, params] : steps) {
    auto r = db::Exec(sql, params);
    // Logs and goes on, so one failed statement doesn't keep the later tables from being cleared;
    // the caller gets no result.
    if (!r) log::Error(r.error().message);
  }
}

}  // namespace kez::store
