// Kept body previews: looked up by file, checked against the file's identity, made again when
// the file changed.
#include "mailbox/body_previews.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include "mailbox/list_views.h"
#include "util/files.h"
#include "util/log.h"

namespace kez::mailbox {

std::optional<BodyFileIdentity> BodyFileFingerprint(const std::string& path, std::chrono::system_clock::time_point now,
                                                    std::string_view mark) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Bodies are written to a new file and renamed into place, so a new body is a new inode with a
  // new change time; the size and modification time catch a file rewritten where it stands.
  // The leading mark names what was made from the file: a change to it makes every kept row stale.
  BodyFileIdentity id{std::string(mark), false};
  for (int64_t n : {static_cast<int64_t>(st.st_dev), static_cast<int64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
                    static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int64_t>(st.st_mtim.tv_nsec),
                    static_cast<int64_t>(st.st_ctim.tv_sec), static_cast<int64_t>(st.st_ctim.tv_nsec)}) {
    id.fingerprint += ':';
    id.fingerprint += std::to_string(n);
  }
  // File times advance in clock ticks: a file changed within the last moments could change again
  // under the same times, so its preview is not kept until its times lie safely in the past.
  const auto changed = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(std::max(st.st_mtim.tv_sec, st.st_ctim.tv_sec))));
  id.settled = now - changed >= kBodySettleTime + std::chrono::seconds(1);
  return id;
}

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
  const auto identity = BodyFileFingerprint(path, clock_->Now());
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
