// The kept sanitised bodies: one row per body file, read and written one at a time.
#include "store/safe_body.h"

#include "store/rows_by_key.h"

namespace kez::store {

// Acts as a cache of HTML keyed by body file path: a save inserts or overwrites the row of its
// path, a lookup returns it, and trimming or deleting removes rows. Nothing here compares
// Fingerprint or Inputs, so the caller must check them before using a body it gets back. The
// upsert depends on the path being unique.
const db::Table<SafeBody>& SafeBody::Table() {
  using B = SafeBody;
  static const auto t = db::Table<B>("safe_body")
                            .Col("Id", &B::Id)
                            .Col("FilePath", &B::FilePath, {.unique = true})
                            .Col("EmailAccountId", &B::EmailAccountId, {.bigint = true})
                            .Col("KezUserId", &B::KezUserId, {.bigint = true})
                            .Col("Fingerprint", &B::Fingerprint)
                            .Col("Inputs", &B::Inputs)
                            .Col("Html", &B::Html);
  return t;
}

Result<std::optional<SafeBody>> GetSafeBody(const std::string& path) {
  auto rows = KEZ_TRY(db::Query<SafeBody>("SELECT * FROM safe_body WHERE file_path = ?", {db::V(path)}));
  // A path with no row is a normal result, an empty optional; only a failed query is an error.
  if (rows.empty()) return std::optional<SafeBody>();
  return std::optional<SafeBody>(std::move(rows.front()));
}

Status SaveSafeBody(const SafeBody& b) {
  KEZ_CHECK(db::Exec("INSERT INTO safe_body (file_path, email_account_id, kez_user_id, fingerprint, inputs, html) "
                     "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(file_path) DO UPDATE SET "
                     "email_account_id = excluded.email_account_id, kez_user_id = excluded.kez_user_id, "
                     "fingerprint = excluded.fingerprint, inputs = excluded.inputs, html = excluded.html",
                     {db::V(b.FilePath), db::V(b.EmailAccountId), db::V(b.KezUserId), db::V(b.Fingerprint),
                      db::V(b.Inputs), db::V(b.Html)}));
  return Ok();
}

// With ids 1 to 5 and keep 2, the subquery skips 5 and 4 and yields 3, so ids 1 to 3 go. With keep
// or fewer rows it yields NULL, the comparison matches nothing and no row is deleted.
Status TrimSafeBodies(size_t keep) {
  // The ids grow with each file first kept; a replaced body keeps its id.
  KEZ_CHECK(db::Exec("DELETE FROM safe_body WHERE id <= (SELECT id FROM safe_body ORDER BY id DESC LIMIT 1 OFFSET ?)",
                     {db::V(static_cast<int64_t>(keep))}));
  return Ok();
}

Status DeleteSafeBodies(const std::vector<std::string>& paths) { return DeleteByFilePaths("safe_body", paths); }

}  // namespace kez::store
