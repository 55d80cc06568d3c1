// Program versions: parsing, comparing and normalising version texts ("2.2.3", "v2.3.0-rc.1+7").
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace kez {

struct ParsedVersion {
  std::vector<uint64_t> segments;
  std::string prerelease;
  std::string build;
};
// An optional "v", numeric segments joined by ".", an optional pre-release part (optionally
// after "-") and an optional build part after "+".
Result<ParsedVersion> ParseVersion(std::string_view text);
// Negative, zero or positive as a is lower than, equal to or higher than b: segments compare
// numerically (missing ones count as 0), a pre-release is lower than its release, build ignored.
int CompareVersions(const ParsedVersion& a, const ParsedVersion& b);
// At least three segments, then "-" pre-release and "+" build where present ("2.3" -> "2.3.0").
std::string NormaliseVersion(const ParsedVersion& v);

}  // namespace kez
