// Previews of body files made once and kept in the store: a kept preview is used while the file
// is the one it was made from (same inode, size, modification and change times) and the limit is
// unchanged; otherwise the file is read and previewed again and the kept row replaced. A file
// changed within the last seconds is previewed afresh every time and kept only once it settles.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "store/body_preview.h"
#include "util/clock.h"

namespace kez::mailbox {

// The mark of the way previews are made: a change to it makes every kept preview stale.
inline constexpr std::string_view kPreviewMark = "p1";

class BodyPreviews {
 public:
  explicit BodyPreviews(int64_t limit, std::shared_ptr<Clock> clock = Clock::System())
      : limit_(limit), clock_(std::move(clock)) {}
  // Reads the kept previews of these files in one query; later lookups of them need none.
  void Preload(const std::vector<std::string>& paths);
  // The preview of the file's bytes (`PreviewOf`), or nullopt when the file cannot be read.
  std::optional<std::string> Of(const std::string& path);

 private:
  int64_t limit_;
  std::shared_ptr<Clock> clock_;
  std::map<std::string, store::BodyPreview> kept_;
  std::set<std::string> looked_up_;
};

}  // namespace kez::mailbox
