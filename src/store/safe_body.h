// Kept sanitised bodies (table safe_body): the HTML the detail view shows for a body file, kept
// with everything it was made from (the file's identity, the sanitiser's mark, the attachment
// addresses its "cid:" references were resolved to, the owning account and user), so a kept
// body is used only where a fresh one would come out the same.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/entity.h"
#include "util/result.h"

namespace kez::store {

struct SafeBody {
  int64_t Id = 0;
  std::string FilePath;      // the body file, as named by the content record
  int64_t EmailAccountId = 0;
  int64_t KezUserId = 0;
  std::string Fingerprint;   // sanitiser mark, kind of body and identity of the file
  std::string Inputs;        // the "cid:" references and the addresses they were resolved to
  std::string Html;

  static const db::Table<SafeBody>& Table();
};

// The kept body of `path`, when there is one.
Result<std::optional<SafeBody>> GetSafeBody(const std::string& path);
// Keeps (or replaces) the body of `b.FilePath`.
Status SaveSafeBody(const SafeBody& b);
// Forgets all but the `keep` bodies kept most recently (by when each file was first kept).
Status TrimSafeBodies(size_t keep);
// Forgets the bodies of the given files (empty paths are ignored).
Status DeleteSafeBodies(const std::vector<std::string>& paths);

}  // namespace kez::store
