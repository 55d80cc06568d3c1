// The kept body previews: read in one query per page, written as one upsert per file.
#include "store/body_preview.h"

namespace kez::store {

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
  std::map<std::string, BodyPreview> out;
  // SQLite's default limit on bound parameters is well above a page, but stay under it anyway.
  constexpr size_t kChunk = 500;
  for (size_t at = 0; at < paths.size(); at += kChunk) {
    std::string sql = "SELECT * FROM body_preview WHERE file_path IN (";
    db::Params params;
    for (size_t i = at; i < paths.size() && i < at + kChunk; ++i) {
      sql += params.empty() ? "?" : ", ?";
      params.push_back(db::V(paths[i]));
    }
    sql += ")";
    auto rows = KEZ_TRY(db::Query<BodyPreview>(sql, params));
    for (auto& r : rows) {
      std::string key = r.FilePath;
      out.insert_or_assign(std::move(key), std::move(r));
    }
  }
  return out;
}

Status SaveBodyPreview(const BodyPreview& p) {
  KEZ_CHECK(db::Exec("INSERT INTO body_preview (file_path, fingerprint, text_limit, preview) VALUES (?, ?, ?, ?) "
                     "ON CONFLICT(file_path) DO UPDATE SET fingerprint = excluded.fingerprint, "
                     "text_limit = excluded.text_limit, preview = excluded.preview",
                     {db::V(p.FilePath), db::V(p.Fingerprint), db::V(p.TextLimit), db::V(p.Preview)}));
  return Ok();
}

Status DeleteBodyPreviews(const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    if (p.empty()) continue;
    KEZ_CHECK(db::Exec("DELETE FROM body_preview WHERE file_path = ?", {db::V(p)}));
  }
  return Ok();
}

}  // namespace kez::store
