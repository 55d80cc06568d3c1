// Kept body previews: looked up by file, checked against the file's identity, made again when
// the file changed.
#include "mailbox/body_previews.h"

#include "mailbox/body_file_identity.h"
#include "mailbox/list_views.h"
#include "util/files.h"
#include "util/log.h"

namespace kez::mailbox {

void BodyPreviews::Preload(const std::vector<std::string>& paths) {
  std::vector<std::string> wanted;
  for (const auto& p : paths) {
    if (!p.empty() && looked_up_.insert(p).second) wanted.push_back(p);
  }
  if (wanted.empty()) return;
  auto rows = store::GetBodyPreviews(wanted);
  if (!rows) {
    log::Error("BodyPreviews", rows.error().message);
    return;
  }
  for (auto& [path, row] : *rows) kept_.insert_or_assign(path, std::move(row));
}

std::optional<std::string> BodyPreviews::Of(const std::string& path) {
  if (path.empty()) return std::nullopt;
  // The identity is taken before the read: a file replaced in between is previewed under its
  // old identity, which the next lookup sees as changed.
  const auto identity = BodyFileFingerprint(path, clock_->Now(), kPreviewMark);
  if (identity) {
    Preload({path});
    auto it = kept_.find(path);
    if (it != kept_.end() && it->second.Fingerprint == identity->fingerprint && it->second.TextLimit == limit_) {
      return it->second.Preview;
    }
  }
  auto bytes = ReadFile(path);
  if (!bytes) return std::nullopt;
  std::string preview = PreviewOf(*bytes, limit_);
  if (identity && identity->settled) {
    store::BodyPreview row;
    row.FilePath = path;
    row.Fingerprint = identity->fingerprint;
    row.TextLimit = limit_;
    row.Preview = preview;
    if (auto s = store::SaveBodyPreview(row); !s) log::Error("BodyPreviews", s.error().message);
    kept_.insert_or_assign(path, std::move(row));
  }
  return preview;
}

}  // namespace kez::mailbox
