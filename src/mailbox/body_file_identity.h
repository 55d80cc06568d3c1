// The identity of a body file (device, inode, size, modification and change times), kept with
// what was made from the file (a list preview, a sanitised body) so a kept result is used only
// while the file is the one it was made from.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kez::mailbox {

// How long after its last change what was made from a body file may be kept.
inline constexpr std::chrono::seconds kBodySettleTime{2};

struct BodyFileIdentity {
  std::string fingerprint;  // the mark, device, inode, size, modification and change times
  bool settled = false;     // last changed at least kBodySettleTime ago
};

// The identity of a body file, led by `mark` (what made the kept result), `now` deciding whether
// it has settled; nullopt when the file cannot be stat'ed.
std::optional<BodyFileIdentity> BodyFileFingerprint(const std::string& path, std::chrono::system_clock::time_point now,
                                                    std::string_view mark);

}  // namespace kez::mailbox
