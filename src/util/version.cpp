// Version texts and their order.
#include "util/version.h"

#include <algorithm>

#include "util/text.h"

namespace kez {
namespace {

// Reads version texts into numeric segments, pre-release and build, orders them and writes them
// back in a normal form. ParseVersion does the checking, and CompareVersions and NormaliseVersion
// take the parsed fields as they are. Comparison turns to the pre-release only when all segments
// are equal.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsIdentChar(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.';
}

// Two runs of digits compared as numbers of any length (a feed may carry more than 64 bits).
int CompareDigits(std::string_view a, std::string_view b) {
  // For a run of zeros the search gives npos, which min turns into the full length, so "000"
  // becomes empty and equals "0".
  a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
  b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
  // Without leading zeros the longer run is the larger number, and for equal lengths text order is
  // numeric order.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return (c > 0) - (c < 0);
}

// Compares dot-separated parts pairwise, numbers as numbers and below words: rc.2 comes before
// rc.10, and 1 before alpha.
int CompareIdentifiers(const std::string& a, const std::string& b) {
  auto pa = Split(a, "."), pb = Split(b, ".");
  for (size_t i = 0; i < pa.size() && i < pb.size(); ++i) {
    bool na = !pa[i].empty() && std::all_of(pa[i].begin(), pa[i].end(), IsDigit);
    bool nb = !pb[i].empty() && std::all_of(pb[i].begin(), pb[i].end(), IsDigit);
    if (na && nb) {
      if (int c = CompareDigits(pa[i], pb[i]); c != 0) return c;
    } else if (na != nb) {
      return na ? -1 : 1;
    } else if (pa[i] != pb[i]) {
      return pa[i] < pb[i] ? -1 : 1;
    }
  }
  // When one is the start of the other, the shorter is lower: rc comes before rc.1.
  if (pa.size() == pb.size()) return 0;
  return pa.size() < pb.size() ? -1 : 1;
}

}  // namespace

Result<ParsedVersion> ParseVersion(std::string_view text) {
  const std::string original(text);
  auto bad = [&] { return Fail(ErrorKind::Parse, Sprintf("Invalid Semantic Version: %s", original)); };
  std::string_view s = text;
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) s.remove_prefix(1);
  ParsedVersion v;
  size_t i = 0;
  while (true) {
    size_t start = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    // Eighteen digits fit in 64 bits, so stoull below cannot go out of range.
    if (i == start || i - start > 18) return bad();
    v.segments.push_back(std::stoull(std::string(s.substr(start, i - start))));
    // A dot continues the segments only before a digit; otherwise it is left to the check below,
    // which refuses "1.2.".
    if (i < s.size() && s[i] == '.' && i + 1 < s.size() && IsDigit(s[i + 1])) {
      ++i;
      continue;
    }
    break;
  }
  size_t plus = s.find('+', i);
  std::string_view pre = s.substr(i, plus == std::string_view::npos ? std::string_view::npos : plus - i);
  // The dash is optional: "1.2rc1" gives segments 1 and 2 and pre-release "rc1".
  if (!pre.empty() && pre[0] == '-') pre.remove_prefix(1);
  else if (!pre.empty() && pre[0] == '.') return bad();
  for (char c : pre) {
    if (!IsIdentChar(c)) return bad();
  }
  // Refuses a dash with nothing after it, as in "1.2.3-" or "1.2.3-+7".
  if (i < s.size() && s[i] == '-' && pre.empty()) return bad();
  v.prerelease = std::string(pre);
  if (plus != std::string_view::npos) {
    v.build = std::string(s.substr(plus + 1));
    if (v.build.empty()) return bad();
    for (char c : v.build) {
      if (!IsIdentChar(c)) return bad();
    }
  }
  return v;
}

int CompareVersions(const ParsedVersion& a, const ParsedVersion& b) {
  size_t n = std::max(a.segments.size(), b.segments.size());
  for (size_t i = 0; i < n; ++i) {
    uint64_t x = i < a.segments.size() ? a.segments[i] : 0;
    uint64_t y = i < b.segments.size() ? b.segments[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.prerelease.empty() != b.prerelease.empty()) return a.prerelease.empty() ? 1 : -1;
  // Two releases also get here: each empty text splits into one empty part, and the result is 0.
  return CompareIdentifiers(a.prerelease, b.prerelease);
}

std::string NormaliseVersion(const ParsedVersion& v) {
  std::vector<std::string> parts;
  for (uint64_t s : v.segments) parts.push_back(std::to_string(s));
  while (parts.size() < 3) parts.push_back("0");
  std::string out = Join(parts, ".");
  if (!v.prerelease.empty()) out += "-" + v.prerelease;
  if (!v.build.empty()) out += "+" + v.build;
  return out;
}

}  // namespace kez
