// Util: format verbs, log composition, names, encodings, quoting and the id generators.
#include <gtest/gtest.h>

#include <functional>

#include "util/clock.h"
#include "util/encoding.h"
#include "util/ids.h"
#include "util/log.h"
#include "util/text.h"
#include "support/fake_clock.h"

namespace kez {
namespace {

TEST(GoFormat, Verbs) {
  // Width counts differently by verb: in %05d the sign is part of the five characters (-0042),
  // while in %#02x the two cover only the digits and 0x comes on top (0x07). A missing argument
  // leaves a marker in the text instead of failing.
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
  // A lone part ending in a bare percent sign comes out unchanged, without a complaint about an
  // unfinished verb.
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
  // All 256 byte values, so NUL, line breaks and bytes above 127 pass through each encoding.
  for (int i = 0; i < 256; ++i) bin += static_cast<char>(i);
  for (size_t n : {0, 1, 2, 3, 4, 255, 256}) {
    auto part = bin.substr(0, n);
    EXPECT_EQ(*Base64Decode(Base64Encode(part)), part);
    // The same decoder reads both alphabets; the longer parts contain the characters in which the
    // two differ.
    EXPECT_EQ(*Base64Decode(Base64UrlEncode(part)), part);
    EXPECT_EQ(*HexDecode(HexEncode(part)), part);
    // Quoted-printable treats the input as text, so a line break comes back as CRLF. The inner
    // replacement first reduces CRLF to LF, otherwise the outer one would turn it into CR CR LF.
    // Byte 13 on its own is expected back as it was.
    EXPECT_EQ(QuotedPrintableDecode(QuotedPrintableEncode(part)),
              ReplaceAll(ReplaceAll(part, "\r\n", "\n"), "\n", "\r\n"));
  }
  EXPECT_FALSE(Base64Decode("ab$c"));
  // Three digits leave half a byte over, which is refused rather than dropped.
  EXPECT_FALSE(HexDecode("abc"));
  EXPECT_EQ(Base64Encode("hello"), "aGVsbG8=");
  EXPECT_EQ(Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Encoding, HmacVectorsOfRfc2202And4231) {
  struct Case {
    std::string key, data, sha1_hex, sha256_hex;
  } cases[] = {
      {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
  };
  for (const auto& c : cases) {
    // The functions return raw digests of 20 and 32 bytes, hence the conversion to hexadecimal
    // before comparing.
    EXPECT_EQ(HexEncode(HmacSha1(c.key, c.data)), c.sha1_hex) << c.data;
    EXPECT_EQ(HexEncode(HmacSha256(c.key, c.data)), c.sha256_hex) << c.data;
  }
}

TEST(Encoding, QuotedPrintableLinesStayShort) {
  // 300 letters without a break force soft line breaks, and the blank before the newline checks
  // that a trailing blank survives.
  std::string text(300, 'a');
  text += "\xc3\xa9 end \n next";
  auto qp = QuotedPrintableEncode(text);
  for (auto& line : Split(qp, "\r\n")) EXPECT_LE(line.size(), 76u);
  // Soft breaks must vanish in decoding, so the only CRLF left is the one from the real newline.
  EXPECT_EQ(QuotedPrintableDecode(qp), ReplaceAll(text, "\n", "\r\n"));
}

TEST(Encoding, StrictBase64Forms) {
  struct Case {
    const char* text;
    // The offset in an error depends on its cause. A group cut short is reported at its first
    // character (YWJjYQ at 4), a foreign character at its own place (YW J at 2), and nonzero tail
    // bits at the character holding them: R is 010001, of which one byte uses only the leading 01,
    // so YR fails at 1.
    Base64Form form;
    const char* want;   // nullptr: refused
    const char* error;  // the refusal's text
  } cases[] = {
      {"YWJj", {.padded = true}, "abc", nullptr},
      {"YWI=", {.padded = true}, "ab", nullptr},
      {"YQ==", {.padded = true}, "a", nullptr},
      {"", {.padded = true}, "", nullptr},
      {"YR==", {.padded = true}, "a", nullptr},  // tail bits are only checked on request
      {"YQ=", {.padded = true}, nullptr, "illegal base64 data at input byte 0"},
      {"YWJjYQ", {.padded = true}, nullptr, "illegal base64 data at input byte 4"},
      {"Y===", {.padded = true}, nullptr, "illegal base64 data at input byte 1"},
      {"YW=j", {.padded = true}, nullptr, "illegal base64 data at input byte 2"},
      {"YQ==YQ==", {.padded = true}, nullptr, "illegal base64 data at input byte 2"},
      {"YW J", {.padded = true}, nullptr, "illegal base64 data at input byte 2"},
      {"YW-_", {.padded = true}, nullptr, "illegal base64 data at input byte 2"},
      {"YR==", {.padded = true, .zero_tail_bits = true}, nullptr, "illegal base64 data at input byte 1"},
      {"YWI", {.padded = false}, "ab", nullptr},
      {"YR", {.padded = false}, "a", nullptr},
      {"YWJjZ", {.padded = false}, nullptr, "illegal base64 data at input byte 4"},
      {"YQ==", {.padded = false}, nullptr, "illegal base64 data at input byte 2"},
      {"YR", {.padded = false, .zero_tail_bits = true}, nullptr, "illegal base64 data at input byte 1"},
      {"YWJ*YQ", {.padded = false, .zero_tail_bits = true}, nullptr, "illegal base64 data at input byte 3"},
  };
  for (const auto& c : cases) {
    auto r = Base64DecodeStrict(c.text, c.form);
    if (c.want) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().message;
      EXPECT_EQ(*r, c.want) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message, c.error) << c.text;
    }
  }
  // Whatever the encoder writes, the strict reader takes back in both forms.
  std::string bin;
  // Counting down puts the high bytes first, so even the one-byte part encodes to a text with a
  // slash (0xFF gives /w==).
  for (int i = 0; i < 256; ++i) bin += static_cast<char>(255 - i);
  for (size_t n : {0, 1, 2, 3, 4, 5, 255, 256}) {
    auto part = bin.substr(0, n);
    // With zero_tail_bits set, this also proves that the encoder leaves the unused bits of the
    // last character at zero.
    EXPECT_EQ(Base64DecodeStrict(Base64Encode(part), {.padded = true, .zero_tail_bits = true}).value(), part);
    EXPECT_EQ(Base64DecodeStrict(Base64Encode(part, false), {.padded = false, .zero_tail_bits = true}).value(), part);
  }
}

TEST(QuotedString, EscapesOnlyQuoteAndBackslash) {
  EXPECT_EQ(QuotedString(""), R"("")");
  EXPECT_EQ(QuotedString(R"(say "hi" \ bye)"), R"("say \"hi\" \\ bye")");
  // Tabs and UTF-8 bytes pass through untouched, unlike the %q verb above, which writes a newline
  // as an escape.
  EXPECT_EQ(QuotedString("tab\there caf\xc3\xa9"), "\"tab\there caf\xc3\xa9\"");
}

TEST(Ids, FormsOfTheThreeKinds) {
  auto a = NewUniqueId();
  EXPECT_EQ(a.size(), 20u);
  // The alphabet is in ASCII order, digits before letters, so comparing ids as text agrees with
  // comparing their digits by value; the sorting test below relies on plain string comparison.
  EXPECT_EQ(a.find_first_not_of("0123456789abcdefghijklmnopqrstuv"), std::string::npos) << a;
  auto u = NewUuid();
  EXPECT_EQ(u.size(), 36u);
  // Index 14 follows two groups and two dashes (8 + 1 + 4 + 1) and holds the UUID version.
  EXPECT_EQ(u[14], '4');
  EXPECT_NE(u, NewUuid());
  uint64_t prev = 0;
  for (int i = 0; i < 10000; ++i) {
    uint64_t w = NewWorkerId();
    // Strictly greater: neither a repeat nor a first id of zero passes.
    EXPECT_GT(w, prev);
    prev = w;
  }
  auto r = RandomText(64, "0123456789abcdef");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->size(), 64u);
  EXPECT_EQ(r->find_first_not_of("0123456789abcdef"), std::string::npos);
}

// Ids made later sort after ids made earlier: within one second (by the counter), across a
// second boundary (by the time, although the counter starts again), an hour on, and when the
// clock steps back.
TEST(Ids, LaterIdsSortAfterEarlierOnes) {
  using namespace std::chrono;
  const int64_t t0 = 1700000000;
  // Starting at 998 ms, the 3 ms step below reaches 1001 ms and so crosses into the next second.
  auto clock = std::make_shared<FakeClock>(system_clock::time_point{seconds(t0) + milliseconds(998)});
  UniqueIdGenerator gen(clock);
  struct Step {
    const char* name;
    std::function<void()> move;
    // 300 ids are more than a single byte can number, so the order must hold past 256 ids while
    // the clock stands still.
    int count;
  } steps[] = {
      {"within one second", [] {}, 300},
      {"over the second boundary", [&] { clock->Advance(milliseconds(3)); }, 300},
      {"an hour on", [&] { clock->Advance(hours(1)); }, 5},
      {"clock stepped back", [&] { clock->SetUnix(t0 - 10); }, 300},
      {"clock back past the last second", [&] { clock->SetUnix(t0 + 7200); }, 5},
  };
  // Kept across the steps, so the first id of each step is also compared with the last id of the
  // step before.
  std::string last;
  for (const auto& s : steps) {
    // The hour brings the clock to t0 + 3601, and the step back then sets it to t0 - 10. Ids must
    // go on rising there, so they cannot follow the clock alone; t0 + 7200 moves ahead of both.
    s.move();
    for (int i = 0; i < s.count; ++i) {
      std::string id = gen.Next();
      ASSERT_EQ(id.size(), 20u) << s.name;
      ASSERT_LT(last, id) << s.name << " #" << i;
      last = id;
    }
  }
  // Another generator on the same clock never repeats this one's ids.
  UniqueIdGenerator other(clock);
  // Both generators see the same instant, so something besides the time must keep their ids apart.
  EXPECT_NE(other.Next(), gen.Next());
  // The process-wide generator on the real clock keeps the order too.
  std::string prev = NewUniqueId();
  for (int i = 0; i < 2000; ++i) {
    std::string id = NewUniqueId();
    ASSERT_LT(prev, id) << i;
    prev = id;
  }
}

TEST(Encoding, UrlSafeBase64TurnsOnlyThePairs) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"\xFB\xFF", "-_8="},
      {"\xF8", "+A=="},
      {"\xFB\xEF", "++8="},
      {"\xFF\xFF", "//8="},
      {"\xFB\xEF\xFF", "+-_/"},
      {"\xFB\xEB\xFF", "++v/"},
      {"", ""},
  };
  // Only a plus directly followed by a slash turns into "-_"; either one elsewhere stays. FB EF FF
  // encodes to "++//", whose middle pair turns, giving "+-_/", while "++8=" and "//8=" hold no
  // such pair and stay whole.
  for (const auto& c : cases) EXPECT_EQ(UrlSafeBase64Encode(c.in), c.want) << c.want;
}

}  // namespace
}  // namespace kez
