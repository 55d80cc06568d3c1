// Armor writer and reader, line trimming and the repair of pasted armored keys.
#include <gtest/gtest.h>

#include "pgp/armor.h"
#include "pgp/key.h"
#include "util/text.h"

namespace kez::pgp {
namespace {

// With no input the CRC is its start value, so the first check pins the initial state and the
// second the polynomial and bit order.
TEST(Armor, Crc24MatchesKnownCheckValues) {
  EXPECT_EQ(Crc24(""), 0xB704CEu);
  EXPECT_EQ(Crc24("123456789"), 0x21CF02u);
}

// 100 bytes make 34 base64 groups, or 136 characters, which wrap as lines of 64, 64 and 8.
TEST(Armor, WritesHeadersLinesOf64AndChecksum) {
  std::string data(100, '\xAB');
  std::string a = EncodeArmor(data, "PGP MESSAGE", {{"Version", "V 1"}, {"Comment", "c"}});
  EXPECT_TRUE(a.starts_with("-----BEGIN PGP MESSAGE-----\nVersion: V 1\nComment: c\n\n"));
  EXPECT_TRUE(a.ends_with("\n-----END PGP MESSAGE-----\n"));
  // The first empty line ends the headers, so the body starts two characters after it is found.
  size_t body = a.find("\n\n") + 2;
  size_t first_nl = a.find('\n', body);
  EXPECT_EQ(first_nl - body, 64u);
  auto back = Unarmor(a);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->type, "PGP MESSAGE");
  EXPECT_EQ(back->body, data);
  EXPECT_EQ(back->headers.size(), 2u);
}

// An empty header list still leaves the blank line that separates headers from body. The Comment
// check needs a nonempty armor comment to be set when this test runs.
TEST(Armor, PublicKeyBlockHasNoHeadersAndHelperOutputHasBoth) {
  std::string pub = EncodeArmor("x", kPublicKeyBlock, {});
  EXPECT_TRUE(pub.starts_with("-----BEGIN PGP PUBLIC KEY BLOCK-----\n\n"));
  std::string msg = ArmorWithType("x", kMessageBlock);
  EXPECT_NE(msg.find("\nVersion: Kestrune Version 1.3.0\n"), std::string::npos);
  EXPECT_NE(msg.find("\nComment: "), std::string::npos);
}

// An empty comment must drop the whole Comment line, not leave one without a value, and a later
// nonempty one must bring it back.
TEST(Armor, CommentLineFollowsTheProductAddress) {
  struct Case {
    const char* name;
    std::string comment;
    std::string want_headers;  // the lines between BEGIN and the empty line
  } cases[] = {
      {"address set", "https://mail.example.org", "Version: Kestrune Version 1.3.0\nComment: https://mail.example.org\n"},
      {"no address", "", "Version: Kestrune Version 1.3.0\n"},
      {"set again after empty", "https://other.example", "Version: Kestrune Version 1.3.0\nComment: https://other.example\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetArmorComment(c.comment);
    std::string msg = ArmorWithType("payload", kSignatureBlock);
    // The newline added after the wanted headers is the blank line, so an extra header would fail
    // the match.
    EXPECT_TRUE(msg.starts_with("-----BEGIN PGP SIGNATURE-----\n" + c.want_headers + "\n")) << msg;
    auto back = Unarmor(msg);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->body, "payload");
  }
  // The comment stays set after the test ends, so a nonempty one is put back for the tests that
  // expect a Comment line.
  SetArmorComment("https://www.kestrune.com");
}

TEST(Armor, ReaderRefusesDamage) {
  std::string good = EncodeArmor("hello world", "KEZ MESSAGE", {}, false);
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"no block", "just text"},
      {"checksum changed", [&] {
         std::string t = good;
         // Skips the newline and the equals sign to reach the first checksum character. Switching
         // between A and B always changes it and keeps it valid base64.
         size_t eq = t.rfind("\n=") + 2;
         t[eq] = t[eq] == 'A' ? 'B' : 'A';
         return t;
       }()},
      {"body changed", [&] {
         std::string t = good;
         // The first body character changes but the base64 stays valid, so only the checksum can
         // reveal the damage.
         size_t b = t.find("\n\n") + 2;
         t[b] = t[b] == 'A' ? 'B' : 'A';
         return t;
       }()},
      {"no end line", good.substr(0, good.find("-----END"))},
      {"end type differs", ReplaceAll(good, "-----END KEZ", "-----END PGP")},
  };
  for (const auto& c : cases) EXPECT_FALSE(Unarmor(c.text).has_value()) << c.name;
  EXPECT_TRUE(Unarmor("leading text\n" + good + "\ntrailing").has_value());
}

// Data written in pieces of any size gives the armor of the data written whole, and reads back.
TEST(Armor, WriterInPiecesMatchesWholeArmor) {
  // 48 bytes fill one line of 64 characters, so the sizes sit just below, at and just above one
  // and two full lines, besides the empty input and the partial groups of three.
  for (size_t size : {0, 1, 2, 3, 47, 48, 49, 95, 96, 97, 1000, 100000}) {
    std::string data;
    // The factor is odd, so all 256 byte values occur before the pattern repeats.
    for (size_t i = 0; i < size; ++i) data.push_back(char((i * 131 + 7) & 0xFF));
    std::string whole = EncodeArmor(data, "PGP MESSAGE", {{"Version", "v"}});
    // Pieces of 1, 2, 5, 47 and 50 bytes cut through groups of three, which the writer must carry
    // over to the next call.
    for (size_t piece : {1, 2, 5, 47, 48, 50, 4096}) {
      // The writer must append to the string and leave what is already there.
      std::string out = "before";
      ArmorWriter w(out, "PGP MESSAGE", {{"Version", "v"}});
      // For size 0 the loop does not run, so Finish alone must still produce the complete empty
      // block.
      for (size_t at = 0; at < size; at += piece) w.Write(std::string_view(data).substr(at, piece));
      w.Finish();
      ASSERT_EQ(out, "before" + whole) << size << " bytes in pieces of " << piece;
    }
    auto back = Unarmor(whole);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->body, data) << size;
    // Continuing a CRC over the second half must equal one pass over the whole; Crc24 therefore
    // returns a state that can be carried on.
    EXPECT_EQ(Crc24Update(Crc24(data.substr(0, size / 2)), data.substr(size / 2)), Crc24(data)) << size;
  }
}

TEST(Armor, ReaderNamesBadBase64) {
  // The blocks carry no checksum line, so the rows that succeed also show that the reader accepts
  // armor without one.
  auto block = [](std::string body) { return "-----BEGIN X-----\n\n" + body + "\n-----END X-----\n"; };
  struct Case {
    std::string text;
    std::string body_or_error;
  } cases[] = {
      {block("aGVs\nbG8="), "hello"},  // groups may span lines
      {block("aGVsbG8"), "hello"},      // padding is not required
      {block("aGVs bG8="), "armor: invalid base64 data"},
      {block("aGVs*bG8="), "armor: invalid base64 data"},
      {block("aGVsbG8=\nAAAA"), "armor: illegal base64 data"},  // data after padding
      {block("aGVsb"), "armor: illegal base64 data"},            // a lone sixth of a byte
  };
  // "aGVsbG8" leaves three characters, 18 bits, enough for two more bytes; "aGVsb" leaves one,
  // only 6 bits, which cannot make a byte. A line break inside the data is skipped, but a space is
  // an error.
  for (const auto& c : cases) {
    auto r = Unarmor(c.text);
    EXPECT_EQ(r ? r->body : r.error().message, c.body_or_error) << c.text;
  }
}

TEST(Armor, TrimNewlinesCutsBlanksAtLineEnds) {
  // The last line is trimmed even without a newline after it, and blanks at the start of a line
  // stay, as in " c " becoming " c".
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a  \nb\t\n c ", "a\nb\n c"},
      {"", ""},
      {"x \r\n", "x \r\n"},  // a blank before CR is not at the line end
      {"\t\n\n", "\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimNewlines(c.in), c.out) << c.in;
}

// The repair turns CR and CRLF into LF, strips line ends around the block, and puts a blank line
// after the last header if there is none. The four-line block shows that short input gets only the
// line-end treatment.
TEST(Armor, RepairOfPastedKeys) {
  struct Case {
    const char* name;
    std::string in, out;
  } cases[] = {
      {"headers without blank line", "-----BEGIN K-----\nVersion: v\nComment: c\nAAAA\nBBBB\n=CCCC\n-----END K-----",
       "-----BEGIN K-----\nVersion: v\nComment: c\n\nAAAA\nBBBB\n=CCCC\n-----END K-----"},
      {"CR line ends and one header", "\r\n-----BEGIN K-----\rversion: v\rAAAA\rBBBB\r=CCCC\r-----END K-----\r\n",
       "-----BEGIN K-----\nversion: v\n\nAAAA\nBBBB\n=CCCC\n-----END K-----"},
      {"no header words: only line ends change", "-----BEGIN K-----\r\n\r\nAAAA\r\nBBBB\r\n=CC\r\n-----END K-----",
       "-----BEGIN K-----\n\nAAAA\nBBBB\n=CC\n-----END K-----"},
      {"four lines never re-split", "-----BEGIN K-----\nVersion: v\nAAAA\n-----END K-----",
       "-----BEGIN K-----\nVersion: v\nAAAA\n-----END K-----"},
      {"two Comment lines and the blank line", "-----BEGIN K-----\nComment: 1A24 884E\nComment: S Q <s@q>\n\nAAAA\n=CCCC\n-----END K-----\n",
       "-----BEGIN K-----\nComment: 1A24 884E\nComment: S Q <s@q>\n\nAAAA\n=CCCC\n-----END K-----"},
      {"many headers of any name, no blank line",
       "-----BEGIN K-----\r\nVersion: v\r\nComment: a\r\nComment: b\r\nCharset: UTF-8\r\nHash:\r\nAAAA\r\n=CCCC\r\n-----END K-----",
       "-----BEGIN K-----\nVersion: v\nComment: a\nComment: b\nCharset: UTF-8\nHash:\n\nAAAA\n=CCCC\n-----END K-----"},
      {"a header word inside a value only", "-----BEGIN K-----\nX-Note: see version: 2\nAAAA\nBBBB\n=CCCC\n-----END K-----",
       "-----BEGIN K-----\nX-Note: see version: 2\n\nAAAA\nBBBB\n=CCCC\n-----END K-----"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatInvalidArmoredKey(c.in), c.out) << c.name;
}

// Binary key data reaches the same repair through the key readers; it must come back byte for
// byte, CR, LF and all.
TEST(Armor, RepairLeavesBinaryDataAlone) {
  using namespace std::string_literals;
  // Both samples hold line ends that the repair would rewrite in text, and the first also has
  // header words. The s suffix keeps the zero byte in the second from cutting the string short.
  const std::string packets[] = {
      "\x99\x01\x0d\r\n\x04\nversion: comment:\r\x0a"s,
      "\xc6\x0a\r\n\r\n\x00\x01\n\n\n\n\n"s,
  };
  for (const auto& p : packets) EXPECT_EQ(FormatInvalidArmoredKey(p), p);
}

TEST(Armor, HeaderLines) {
  // A header is a name, a colon, then a blank or the end of the line: "Hash:" passes with no
  // value, and later colons belong to the value.
  for (std::string_view h : {"Comment: x", "Version: Kestrune 1", "Hash:", "X-Any_Name: a: b"})
    EXPECT_TRUE(IsArmorHeaderLine(h)) << h;
  // "Comment:x" fails for want of the blank and "Com ment: x" for the blank in its name; base64
  // and checksum lines must fail too, or the repair would put the blank line in the wrong place.
  for (std::string_view n : {"", ": x", "AAAA+/==", "=CCCC", "Comment:x", "Com ment: x", "no colon here"})
    EXPECT_FALSE(IsArmorHeaderLine(n)) << n;
}

}  // namespace
}  // namespace kez::pgp
