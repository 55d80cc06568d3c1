// Version texts and the update document.
#include <gtest/gtest.h>

#include "app/update_check.h"

namespace kez::app {
namespace {

// Checks version parsing, normal form and ordering through tables of cases, then the reading of an
// XML update list. Parsing comes first throughout: NormaliseVersion and CompareVersions take the
// parsed value, not the text.
TEST(UpdateCheck, ParsesAndNormalisesVersions) {
  struct Case {
    std::string text;
    bool ok;
    std::string normal;
  };
  // Missing numbers are filled with zeros up to three, so "v2" becomes 2.0.0, while a fourth
  // number is kept. A suffix written without a hyphen gains one: "2.3beta" becomes 2.3.0-beta.
  const std::vector<Case> cases = {
      {"2.2.3", true, "2.2.3"},       {"2.3", true, "2.3.0"},          {"v2", true, "2.0.0"},
      {"1.2.3.4", true, "1.2.3.4"},   {"2.3.0-beta.1", true, "2.3.0-beta.1"}, {"2.3beta", true, "2.3.0-beta"},
      {"2.3.0+build.7", true, "2.3.0+build.7"}, {"2.3-rc1+b", true, "2.3.0-rc1+b"},
      {"", false, ""},                {"v", false, ""},                {"x.1", false, ""},
      {"1..2", false, ""},            {"1.2-", false, ""},             {"1.2+", false, ""},
      {"1.2 beta", false, ""},        {"1.2+a b", false, ""},
  };
  for (const auto& c : cases) {
    auto v = ParseVersion(c.text);
    EXPECT_EQ(static_cast<bool>(v), c.ok) << c.text;
    if (v && c.ok) {
      EXPECT_EQ(NormaliseVersion(*v), c.normal) << c.text;
    }
  }
}

TEST(UpdateCheck, ComparesVersions) {
  struct Case {
    std::string a, b;
    int sign;
  };
  // Numbers compare by value, also inside a pre-release suffix: beta.2 sorts before beta.10, which
  // text order would reverse. Text after a plus sign does not count.
  const std::vector<Case> cases = {
      {"2.2.3", "2.3.0", -1}, {"2.3", "2.3.0", 0},        {"2.10.0", "2.9.9", 1},
      {"2.3.0-beta", "2.3.0", -1}, {"2.3.0-alpha", "2.3.0-beta", -1}, {"2.3.0-beta.2", "2.3.0-beta.10", -1},
      {"2.3.0+a", "2.3.0+b", 0}, {"v1.0", "1.0.0", 0},    {"1.0.0.1", "1.0.0", 1},
  };
  for (const auto& c : cases) {
    auto a = ParseVersion(c.a), b = ParseVersion(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    int r = CompareVersions(*a, *b);
    // Reduces the result to -1, 0 or 1, since its sign is what matters: 5 gives 1 - 0 = 1.
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
  }
}

TEST(UpdateCheck, ReadsTheUpdateDocument) {
  auto doc = ParseUpdateDocument(R"(<?xml version="1.0"?>
<updates>
  <update type="minor" version="2.3" detailsURL="https://example.test/d" isOSUpdate="false">
    <path type="full" URL="https://example.test/a.exe" hashFunction="sha256" hashValue="00" size="1"/>
    <path type="partial" URL="https://example.test/b.exe"/>
  </update>
  <update type="major" version="3.0.0"/>
</updates>)");
  ASSERT_TRUE(doc) << doc.error().message;
  ASSERT_EQ(doc->size(), 2u);
  EXPECT_EQ((*doc)[0].type, "minor");
  EXPECT_EQ((*doc)[0].version, "2.3");
  // The first of the two paths wins; an update without a path gives an empty string below.
  EXPECT_EQ((*doc)[0].first_path_url, "https://example.test/a.exe");
  EXPECT_EQ((*doc)[1].first_path_url, "");
  EXPECT_FALSE(ParseUpdateDocument("<updates><update></updates>"));
  // Well-formed XML with another root element is refused, whereas an empty updates element is a
  // valid answer with no entries.
  EXPECT_FALSE(ParseUpdateDocument("<other/>"));
  auto empty = ParseUpdateDocument("<updates/>");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace kez::app
