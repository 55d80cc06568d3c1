// The kept body previews: read in one query per page, written as one upsert per file.
#include "store/body_preview.h"

#include "store/rows_by_key.h"

namespace kez::store {

// Stores one preview per body file and looks them up by path. Readers get whole rows, including
// Fingerprint and TextLimit, and must compare these themselves, since nothing here checks whether
// a preview is still current.
const db::Table<BodyPreview>& BodyPreview::Table() {
  using P = BodyPreview;
  static const auto t = db::Table<P>("body_preview")
                            .Col("Id", &P::Id)
                            .Col("FilePath", &P::FilePath, {.unique = true})
                            .Col("Fingerprint", &P::Fingerprint)
                            .Col("TextLimit", &P::TextLimit, {.bigint = true})
                            .Col("Preview", &P::Preview, {.size = 4096});
  return t;
}

Result<std::map<std::string, BodyPreview>> GetBodyPreviews(const std::vector<std::string>& paths) {
  auto rows = KEZ_TRY(QueryByKeys<BodyPreview>("SELECT * FROM body_preview WHERE file_path IN", {}, paths));
  std::map<std::string, BodyPreview> out;
  for (auto& r : rows) {
    // The path is copied first because the row is moved into the map in the next statement and
    // must keep its own FilePath.
    std::string key = r.FilePath;
    out.insert_or_assign(std::move(key), std::move(r));
  }
  return out;
}

Status SaveBodyPreview(const BodyPreview& p) {
  // The upsert relies on the unique file_path column: SQLite rejects ON CONFLICT without a
  // matching unique constraint. A replaced row keeps its id.
  KEZ_CHECK(db::Exec("INSERT INTO body_preview (file_path, fingerprint, text_limit, preview) VALUES (?, ?, ?, ?) "
                     "ON CONFLICT(file_path) DO UPDATE SET fingerprint = excluded.fingerprint, "
                     "text_limit = excluded.text_limit, preview = excluded.preview",
                     {db::V(p.FilePath), db::V(p.Fingerprint), db::V(p.TextLimit), db::V(p.Preview)}));
  return Ok();
}

Status DeleteBodyPreviews(const std::vector<std::string>& paths) {
  return DeleteByFilePaths("body_preview", paths);
}

}  // namespace kez::store
