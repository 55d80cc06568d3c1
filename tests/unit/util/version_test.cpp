// Version order where pre-release parts are numbers, including numbers beyond 64 bits.
#include "util/version.h"

#include <gtest/gtest.h>

namespace kez {
namespace {

// 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer holds, so the parts
// cannot be compared through one. Leading zeros carry no weight (010 equals 10), and a number
// sorts before a word.
TEST(Version, NumericPreReleasePartsCompareAsNumbersOfAnyLength) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  } cases[] = {
      {"1.0.0-rc.2", "1.0.0-rc.10", -1},
      {"1.0.0-rc.010", "1.0.0-rc.10", 0},
      {"1.0.0-99999999999999999999999", "1.0.0-100000000000000000000000", -1},
      {"1.0.0-123456789012345678901234567890", "1.0.0-123456789012345678901234567890", 0},
      {"1.0.0-18446744073709551616", "1.0.0-18446744073709551615", 1},
      {"1.0.0-1", "1.0.0-alpha", -1},
  };
  for (const auto& c : cases) {
    auto a = ParseVersion(c.a), b = ParseVersion(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    int r = CompareVersions(*a, *b);
    // Reduces the result to -1, 0 or 1, as only its sign matters.
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
    // Swapping the arguments must flip the sign, and equal versions must give 0 both ways.
    int back = CompareVersions(*b, *a);
    EXPECT_EQ((back > 0) - (back < 0), -c.sign) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace kez
