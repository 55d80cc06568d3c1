#include <gtest/gtest.h>

#include "util/encoding.h"
#include "util/ids.h"
#include "util/log.h"
#include "util/text.h"

namespace kez {
namespace {

TEST(GoFormat, Verbs) {
  struct Case { std::string fmt; std::vector<FmtArg> args; std::string want; } cases[] = {
      {"a %s b", {"x"}, "a x b"},
      {"%d items", {42}, "42 items"},
      {"%v", {true}, "true"},
      {"%q", {"he said \"hi\"\n"}, "\"he said \\\"hi\\\"\\n\""},
      {"%#02x", {7}, "0x07"},
      {"100%%", {}, "100%"},
      {"%s and %s", {"one"}, "one and %!s(MISSING)"},
      {"%05d", {-42}, "-0042"},
  };
  for (auto& c : cases) EXPECT_EQ(GoFormat(c.fmt, c.args), c.want) << c.fmt;
}

TEST(LogCompose, FormatOrBlanks) {
  EXPECT_EQ(log::Compose({"AppUserConfigDir:", "/x/y"}), "AppUserConfigDir: /x/y");
  EXPECT_EQ(log::Compose({"count %d of %s", 3, "z"}), "count 3 of z");
  EXPECT_EQ(log::Compose({"100%"}), "100%");
  EXPECT_EQ(log::Compose({"a", 1, false}), "a 1 false");
}

TEST(SnakeCase, FieldNames) {
  EXPECT_EQ(SnakeCase("EmailAccountKezUserId"), "email_account_kez_user_id");
  EXPECT_EQ(SnakeCase("IsAuthenticated"), "is_authenticated");
  EXPECT_EQ(SnakeCase("Id"), "id");
}

TEST(Encoding, RoundTrips) {
  std::string bin;
  for (int i = 0; i < 256; ++i) bin += static_cast<char>(i);
  for (size_t n : {0, 1, 2, 3, 4, 255, 256}) {
    auto part = bin.substr(0, n);
    EXPECT_EQ(*Base64Decode(Base64Encode(part)), part);
    EXPECT_EQ(*Base64Decode(Base64UrlEncode(part)), part);
    EXPECT_EQ(*HexDecode(HexEncode(part)), part);
    EXPECT_EQ(QuotedPrintableDecode(QuotedPrintableEncode(part)),
              ReplaceAll(ReplaceAll(part, "\r\n", "\n"), "\n", "\r\n"));
  }
  EXPECT_FALSE(Base64Decode("ab$c"));
  EXPECT_FALSE(HexDecode("abc"));
  EXPECT_EQ(Base64Encode("hello"), "aGVsbG8=");
  EXPECT_EQ(Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Encoding, QuotedPrintableLinesStayShort) {
  std::string text(300, 'a');
  text += "\xc3\xa9 end \n next";
  auto qp = QuotedPrintableEncode(text);
  for (auto& line : Split(qp, "\r\n")) EXPECT_LE(line.size(), 76u);
  EXPECT_EQ(QuotedPrintableDecode(qp), ReplaceAll(text, "\n", "\r\n"));
}

TEST(Ids, FormsAndOrder) {
  auto a = NewUniqueId(), b = NewUniqueId();
  EXPECT_EQ(a.size(), 20u);
  EXPECT_NE(a, b);
  EXPECT_LT(a.substr(0, 6), "zzzzzz");
  auto u = NewUuid();
  EXPECT_EQ(u.size(), 36u);
  EXPECT_EQ(u[14], '4');
  uint64_t prev = 0;
  for (int i = 0; i < 10000; ++i) {
    uint64_t w = NewWorkerId();
    EXPECT_GT(w, prev);
    prev = w;
  }
  auto r = RandomText(64, "0123456789abcdef");
  EXPECT_EQ(r.size(), 64u);
  EXPECT_EQ(r.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace kez
