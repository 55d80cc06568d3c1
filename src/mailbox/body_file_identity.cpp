// File identities: one stat of the body file, the times checked against the settle time.
#include "mailbox/body_file_identity.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>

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
  // under the same times, so nothing made from it is kept until its times lie safely in the past.
  const auto changed = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(std::max(st.st_mtim.tv_sec, st.st_ctim.tv_sec))));
  id.settled = now - changed >= kBodySettleTime + std::chrono::seconds(1);
  return id;
}

}  // namespace kez::mailbox
