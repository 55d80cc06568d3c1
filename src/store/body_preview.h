// Kept list previews of body files (table body_preview): one row per body file, valid while the
// file's identity (size, change time, inode) and the preview limit match what it was made from.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "db/entity.h"
#include "util/result.h"

namespace kez::store {

struct BodyPreview {
  int64_t Id = 0;
  std::string FilePath;     // the body file, as named by the content record
  std::string Fingerprint;  // identity of the file the preview was made from
  int64_t TextLimit = 0;    // the preview limit it was cut to
  std::string Preview;

  static const db::Table<BodyPreview>& Table();
};

// The kept previews of the given files, by path; files without one are absent.
Result<std::map<std::string, BodyPreview>> GetBodyPreviews(const std::vector<std::string>& paths);
// Keeps (or replaces) the preview of `p.FilePath`.
Status SaveBodyPreview(const BodyPreview& p);
// Forgets the previews of the given files (empty paths are ignored).
Status DeleteBodyPreviews(const std::vector<std::string>& paths);

}  // namespace kez::store
