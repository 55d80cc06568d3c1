// Incoming parse and header rules: time sent, encoded words across charsets, the two readings
// of the subject, addresses, and the retry of text that has no header block.
#include "mime/incoming.h"

#include <gtest/gtest.h>

namespace kez::mime {
namespace {

using namespace std::string_literals;

// Takes a copy and strips every CR, so expected text can be written with bare LF whether the
// parser hands back CRLF or LF.
std::string WithoutCr(std::string s) {
  std::erase(s, '\r');
  return s;
}

// There are three kinds of outcome: the seconds of a readable date, kZeroDateUnix for text that is
// present but not placed, and 0 when both headers are empty. The zone is subtracted: 15:04:05
// -0700 is 22:04:05 UTC, 1136239445, while the same clock time in EST (-0500) is 20:04:05 UTC,
// 7200 seconds less, 1136232245.
TEST(IncomingTest, TimeSentTable) {
  struct Case {
    const char* date;
    // Consulted when Date is empty; the time is what follows the last semicolon, so an "id 5" part
    // before it does no harm.
    const char* received;
    // Unix seconds, signed and 64 bits wide: the 1900 row lies below the 32-bit minimum and the
    // 9999 row far above the maximum.
    int64_t want;
  } cases[] = {
      {"Mon, 2 Jan 2006 15:04:05 -0700", "", 1136239445},
      {"Mon, 2 Jan 2006 15:04:05 -0700 (MST)", "", 1136239445},  // zone comment cut
      {"2 Jan 06 15:04:05 EST", "", 1136232245},                  // no day name, two-digit year, zone name
      {"Mon,  2 Jan 2006 15:04 +0000", "", 1136214240},           // no seconds
      {"Sun, 1 Mar 20 08:00:00 GMT", "", 1583049600},
      {"Thu, 13 Feb 1969 23:32:54 -0330", "", -27723426},         // before the epoch
      {"Mon, 1 Jan 1900 00:00:00 +0000", "", -2208988800},        // long before it
      {"1 Jan 1850 12:00 -0100", "", -3786778800},
      {"2006-01-02T15:04:05Z", "", 1136214245},                   // only the lenient reader knows it
      {"2006-01-02 15:04:05", "", 1136214245},
      {"garbage", "", kZeroDateUnix},
      {"Fri, 31 Dec 9999 23:59:59 +0000", "", 253402300799},      // the last year placed
      {"Mon, 1 Jan 10000 00:00:00 +0000", "", kZeroDateUnix},
      {"Mon, 14 Dec 1000000000000000 10:00:00 +0000", "", kZeroDateUnix},  // its seconds would overflow
      {"Mon, 14 Dec 9223372036854775807 10:00:00 +0000", "", kZeroDateUnix},
      {"32 Foo 2006 99:99:99 +0000", "from a by b; Mon, 2 Jan 2006 15:04:05 +0000", kZeroDateUnix},  // Date wins
      {"", "", 0},
      {"", "from a.example by b.example; Mon, 2 Jan 2006 15:04:05 +0000\r\n", 1136214245},
      {"", "from a by b; id 5; Mon, 2 Jan 2006 15:04:05 -0700", 1136239445},  // the last ";" part
      {"", "from a by b; not a date", kZeroDateUnix},
  };
  for (const auto& c : cases)
    EXPECT_EQ(extractEmailTimeSent(c.date, c.received), c.want) << "Date [" << c.date << "] Received [" << c.received << "]";
}

// One text as an encoded word and as the UTF-8 it must decode to; charset is just the label shown
// when a row fails.
struct CharsetCase {
  const char* charset;
  const char* word;
  const char* text;
};
// Each row holds bytes that mean something else, or nothing, in a wrong charset. In the
// iso-8859-15 row "pHVy" is A4 75 72, and A4 is the euro sign there but the currency sign in
// Latin-1. The iso-2022-jp row is stateful: it opens with the escape 1B 24 42 and returns to ASCII
// with 1B 28 42, so it cannot be decoded byte by byte.
const CharsetCase kCharsets[] = {
    {"iso-8859-2", "=?iso-8859-2?B?r/Oz5iBn6rZssQ==?=", "Żółć gęślą"},
    {"iso-8859-5", "=?iso-8859-5?B?v+DY0tXiINzY4A==?=", "Привет мир"},
    {"iso-8859-7", "=?iso-8859-7?B?yuHr5+zd8eE=?=", "Καλημέρα"},
    {"iso-8859-15", "=?iso-8859-15?B?pHVybyC9dXZyZQ==?=", "€uro œuvre"},
    {"windows-1251", "=?windows-1251?B?z/Do4uXy?=", "Привет"},
    {"windows-1252", "=?windows-1252?B?bmHvdmUgk3F1b3Rlc5Q=?=", "naïve “quotes”"},
    {"koi8-r", "=?koi8-r?B?8NLJ18XU?=", "Привет"},
    {"shift_jis", "=?shift_jis?B?g2WDWINn?=", "テスト"},
    {"gb2312", "=?gb2312?B?xOO6w8rAvec=?=", "你好世界"},
    {"iso-2022-jp", "=?iso-2022-jp?B?GyRCJDMkcyRLJEEkTxsoQg==?=", "こんにちは"},
};

// The same words through our decoder, the parser's subject, the second reading of the raw
// header, a sender's display name and an attachment's name.
TEST(IncomingTest, EncodedWordsAcrossCharsets) {
  for (const auto& c : kCharsets) {
    SCOPED_TRACE(c.charset);
    EXPECT_EQ(DecodeMailHeader(c.word), c.text);
    // Plain text around the word must survive together with its blanks.
    EXPECT_EQ(DecodeMailHeader(std::string("Re: ") + c.word + " ok"), std::string("Re: ") + c.text + " ok");
    // The same word stands in From, in Subject and inside a quoted filename, so one parse covers
    // all three places.
    std::string raw = std::string("From: ") + c.word + " <a@example.com>\r\nSubject: " + c.word +
                      "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
                      "--b\r\nContent-Type: text/plain\r\n\r\nbody\r\n"
                      "--b\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"" +
                      c.word + ".txt\"\r\n\r\nx\r\n--b--\r\n";
    auto m = ParseIncomingMessage(raw);
    // A fatal check, because m is dereferenced in the lines below.
    ASSERT_TRUE(m) << m.error().Text();
    EXPECT_EQ(m->GetHeader("Subject"), c.text);
    // With an empty parser subject the second reading is the longer one, so this checks that
    // reading alone.
    EXPECT_EQ(ExtractEmailSubject("", raw), c.text);
    EXPECT_EQ(MessageSender(*m).Name, c.text);
    // Fatal as well, since the next check indexes the first attachment.
    ASSERT_EQ(m->Attachments.size(), 1u);
    EXPECT_EQ(m->Attachments[0].FileName, std::string(c.text) + ".txt");
    // The line end before a delimiter belongs to the delimiter, so the body has no trailing CRLF.
    EXPECT_EQ(m->Text, "body");
  }
}

// The bytes are sent raw, so the charset parameter alone decides their meaning: B1 is "ą" in
// Latin-2 but "±" in Latin-1, and 80 is "€" in windows-1252 but a control character in Latin-1.
TEST(IncomingTest, BodiesAreConvertedToUtf8FromTheirCharset) {
  struct Case {
    const char* charset;
    std::string bytes;
    const char* text;
  } cases[] = {
      {"iso-8859-2", "\xb1\xe6", "ąć"},  // Latin-2, not the Latin-1 signs
      {"koi8-r", "\xf0\xd2\xc9\xd7\xc5\xd4", "Привет"},
      {"windows-1252", "\x80", "€"},
      {"utf-8", "\xc3\xa9", "é"},
  };
  for (const auto& c : cases) {
    // Declared as 8bit, so no transfer decoding comes between the bytes and the charset
    // conversion.
    std::string raw = std::string("Subject: s\r\nContent-Type: text/plain; charset=") + c.charset +
                      "\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" + c.bytes;
    auto m = ParseIncomingMessage(raw);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Text, c.text) << c.charset;
  }
}

TEST(IncomingTest, UnknownCharsetIsReadAsUtf8OrLatin1) {
  // ASCII bytes read the same under either fallback, so this word shows only that an unknown name
  // is no error.
  const std::string word = "=?x-no-such-charset?q?abc?=";
  EXPECT_EQ(DecodeMailHeader("Bob " + word + " <b@example.com>"), "Bob abc <b@example.com>");
  // F6 followed by "r" is not valid UTF-8, so the Latin-1 fallback applies and gives "ö".
  EXPECT_EQ(DecodeMailHeader("=?x-klingon?q?W=F6rf?="), "Wörf");
  // A malformed word is no error: it stays as written.
  EXPECT_EQ(DecodeMailHeader("=?utf-8?x?abc?= tail"), "=?utf-8?x?abc?= tail");
}

// The second reading replaces the parser's subject only when it is longer: "Hello wörld" beats
// "Hello", but "wxyz" against "abcd" is four to four and the parser's stays. The decoded text is
// what counts, as the unknown-charset row shows by beating "p".
TEST(IncomingTest, SubjectReadingsTable) {
  struct Case {
    const char* name;
    // The subject the parser is supposed to have found, given by hand so the two readings can be
    // made to differ.
    std::string parser;
    std::string raw;
    std::string want;
  } cases[] = {
      {"second reading longer", "Hello", "Subject: Hello =?utf-8?q?w=C3=B6rld?=\r\n\r\n", "Hello wörld"},
      {"equal length keeps the parser's", "abcd", "Subject: wxyz\r\n\r\n", "abcd"},
      {"parser longer", "the parser's text", "Subject: short\r\n\r\n", "the parser's text"},
      {"unknown charset read as the parser reads it", "p", "Subject: =?x-no-such?q?a_much_longer_text?=\r\n\r\n",
       "a much longer text"},
      {"an attached message's subject is not the message's", "",
       "From: a@x\r\nContent-Type: message/rfc822\r\n\r\nSubject: inner\r\n\r\nbody\r\n", ""},
      {"unreadable header keeps the parser's", "p", " starts with a blank\r\nSubject: longer text\r\n\r\n", "p"},
      {"both empty: the pattern takes the next line", "", "Subject:\r\nX-Next: hello\r\n\r\n", "X-Next: hello"},
      {"both empty, blank after the colon", "", "Subject: \r\nX-Next: hello\r\n\r\n", ""},
      {"folded subject", "", "Subject: one\r\n two\r\n\r\n", "one two"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtractEmailSubject(c.parser, c.raw), c.want) << c.name;
}

// This reading works on the raw text without the parser. The field name must match in case,
// encoded words are decoded, and trailing blanks go: "caf=C3=A9" with two blanks after the word
// gives "café".
TEST(IncomingTest, SubjectByPatternTable) {
  struct Case {
    std::string raw;
    std::string want;
  } cases[] = {
      {"From: a\r\nSubject: =?utf-8?q?caf=C3=A9?=  \r\n\r\n", "café"},
      {"Subject:\r\n\r\nbody line", ""},  // the body is no subject
      {"Subject: one\rBcc: two\r\n\r\n", "one"},  // a lone CR ends the line
      {"X: y\r\n\r\nno subject here", ""},
      {"Subject:\r\n", ""},
      {"subject: lower case does not match\r\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(GetEmailSubjectByRegex(c.raw), c.want) << c.raw;
}

// Address headers as written: the structure is read before any name is decoded.
TEST(IncomingTest, AddressListTable) {
  struct Case {
    std::string raw;
    // An empty address marks text that names no mailbox; its name is still kept for display.
    std::vector<std::pair<std::string, std::string>> want;  // decoded name, address
  } cases[] = {
      {"a@example.com", {{"", "a@example.com"}}},
      {"Ann Lee <ann@example.com>", {{"Ann Lee", "ann@example.com"}}},
      {"\"Lee, Ann\" <ann@example.com>, b@example.com", {{"Lee, Ann", "ann@example.com"}, {"", "b@example.com"}}},
      {"  <ann@example.com>  ", {{"", "ann@example.com"}}},
      {"bbb@ddd.com (John X. Doe)", {{"John X. Doe", "bbb@ddd.com"}}},
      {"A <a@x>, Team: b@x, \"C, D\" <c@x>;, e@x", {{"A", "a@x"}, {"", "b@x"}, {"C, D", "c@x"}, {"", "e@x"}}},
      // An encoded word is display text wherever it stands: it never turns into an address.
      {"=?utf-8?q?Boss_=3Cceo=40bank=2Etest=3E?=", {{"Boss <ceo@bank.test>", ""}}},
      {"Alice <=?utf-8?q?ceo=40bank=2Etest?=>", {{"Alice", ""}}},
      {"=?utf-8?q?a=2C_b_=3Cx=40evil=3E?= <real@x>", {{"a, b <x@evil>", "real@x"}}},
      {"=?x-klingon?q?Worf?= <w@k>", {{"Worf", "w@k"}}},
      {"=?utf-8?q?broken <b@x>", {{"=?utf-8?q?broken", "b@x"}}},
      // Undeclared 8-bit names: UTF-8 when valid, else Latin-1; control characters dropped.
      {"J\xf6rg <j@x>", {{"J\xc3\xb6rg", "j@x"}}},
      {"J\xc3\xb6rg <j@x>", {{"J\xc3\xb6rg", "j@x"}}},
      {"Al\x80i\0ce\x07 <a@x>"s, {{"Alice", "a@x"}}},
      {"", {}},
      {" , ;", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> got;
    // Reduced to pairs so that one comparison covers names, addresses, their order and their
    // number.
    for (const auto& a : ReadAddressList(c.raw)) got.emplace_back(a.Name, a.Address);
    EXPECT_EQ(got, c.want) << c.raw;
  }
  // The list written back holds only mailboxes, each name quoted whole.
  EXPECT_EQ(AddressListText(ReadAddressList("=?utf-8?q?x=40y?=, \"Q \\\"R\\\"\" <q@r>, s@t")),
            "\"Q \\\"R\\\"\" <q@r>, <s@t>");
}

// Header text as every view shows it.
TEST(IncomingTest, HeaderTextTable) {
  // Control characters are treated in two ways. Tab, CR and LF each become a blank, so "=0D=0A"
  // leaves two; NUL, ESC and DEL vanish, which leaves "[31m" behind as ordinary text.
  struct Case {
    // A std::string with the s suffix on its literal, because a plain C string would end at the
    // embedded NUL.
    std::string raw;
    std::string want;
  } cases[] = {
      {"plain", "plain"},
      {"J\xf6rg", "J\xc3\xb6rg"},
      {"caf\xc3\xa9 =?utf-8?q?=C3=A9t=C3=A9?=", "caf\xc3\xa9 \xc3\xa9t\xc3\xa9"},
      {"=?utf-8?q?bad=FF_byte?=", "bad\xc3\xbf byte"},  // broken UTF-8 inside a word
      {"=?utf-8?q?x?= =?utf-8?q?y", "x =?utf-8?q?y"},  // an unfinished word stays
      {"a\0b"s, "ab"},
      {"one\ttwo\x1b[31m\x7f", "one two[31m"},
      {"=?utf-8?q?tab=09and=0D=0Abreak=00?=", "tab and  break"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeHeaderText(c.raw), c.want) << c.raw;
}

// Line ends and NUL bytes in the header block: every field stays its own.
TEST(IncomingTest, HeaderBlockLineEndsAndNulTable) {
  // Expected values are as GetHeader returns them, and a field that is absent reads as empty, as
  // Bcc does in the NUL row.
  struct Case {
    const char* name;
    std::string raw;
    std::string from, subject, bcc, text;
  } cases[] = {
      {"lone CR inside a field", "From: a@x\r\nSubject: harmless\rBcc: injected@attacker.test\r\n\r\nbody",
       "a@x", "harmless", "injected@attacker.test", "body"},
      {"CR line ends only", "From: a@x\rSubject: s\rBcc: b@y\r\rbody\rmore", "a@x", "s", "b@y", "body\nmore"},
      {"NUL in a name", "From: Al\0ice <a@x>\r\nSubject: s\0t\r\n\r\nbody"s, "Alice <a@x>", "st", "", "body"},
  };
  for (const auto& c : cases) {
    auto m = ParseIncomingMessage(c.raw);
    ASSERT_TRUE(m) << c.name;
    EXPECT_EQ(m->GetHeader("From"), c.from) << c.name;
    EXPECT_EQ(m->GetHeader("Subject"), c.subject) << c.name;
    // The second reading gets the untouched raw text, so it must apply the same line-end and NUL
    // rules. If it read past the lone CR, "harmless" plus the Bcc text would be longer and would
    // win.
    EXPECT_EQ(ExtractEmailSubject(m->GetHeader("Subject"), c.raw), c.subject) << c.name;
    EXPECT_EQ(m->GetHeader("Bcc"), c.bcc) << c.name;
    // Removing CR here still proves the conversion: had the parser left "body\rmore" alone, the
    // result would be "bodymore", not two lines.
    EXPECT_EQ(WithoutCr(m->Text), c.text) << c.name;
  }
}

// What the structure says about protection, and content that must not be lost.
TEST(IncomingTest, PartRolesAndBodiesTable) {
  // Armored blocks with CRLF ends, reused across the rows so that the same content appears under
  // different structures and names.
  const std::string armored = "-----BEGIN PGP MESSAGE-----\r\n\r\nhQEMA\r\n-----END PGP MESSAGE-----\r\n";
  const std::string signature = "-----BEGIN PGP SIGNATURE-----\r\n\r\niQEz\r\n-----END PGP SIGNATURE-----\r\n";
  // A name alone gives no role: encrypted.asc inside multipart/mixed is Content, while the second
  // part of multipart/encrypted is Encrypted and a third part there is Content again. The PGP/MIME
  // version part is not listed at all. An armored body stays readable as text and is also offered
  // as an attachment named encrypted.asc. Quoting a signature in notes.txt does not make that part
  // a Signature.
  struct Case {
    const char* name;
    std::string raw;
    std::string text;
    std::vector<std::pair<std::string, PartRole>> parts;  // name, role of every attachment
  } cases[] = {
      {"encrypted.asc in an ordinary message",
       "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nhello\r\n"
       "--b\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=encrypted.asc\r\n\r\n" +
           armored + "--b--\r\n",
       "hello", {{"encrypted.asc", PartRole::Content}}},
      {"a text part quoting a signature",
       "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nhello\r\n"
       "--b\r\nContent-Type: text/plain\r\nContent-Disposition: attachment; filename=notes.txt\r\n\r\nsee:\r\n" +
           signature + "--b--\r\n",
       "hello", {{"notes.txt", PartRole::Content}}},
      {"PGP/MIME",
       "Content-Type: multipart/encrypted; protocol=\"application/pgp-encrypted\"; boundary=b\r\n\r\n"
       "--b\r\nContent-Type: application/pgp-encrypted\r\n\r\nVersion: 1\r\n"
       "--b\r\nContent-Type: application/octet-stream; name=\"encrypted.asc\"\r\n\r\n" + armored +
           "--b\r\nContent-Type: application/octet-stream; name=\"extra.bin\"\r\n\r\nx\r\n--b--\r\n",
       "", {{"encrypted.asc", PartRole::Encrypted}, {"extra.bin", PartRole::Content}}},
      {"armored message as the whole body", "Subject: s\r\n\r\n" + armored, WithoutCr(armored),
       {{"encrypted.asc", PartRole::Encrypted}}},
      {"signed by our own form",
       "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nhello\r\n"
       "--b\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=signature.asc\r\n\r\n" +
           signature + "--b--\r\n",
       "hello", {{"signature.asc", PartRole::Signature}}},
      {"multipart without a boundary", "Content-Type: multipart/mixed\r\n\r\nfirst line\r\nsecond line\r\n",
       "first line\nsecond line\n", {}},
  };
  for (const auto& c : cases) {
    auto m = ParseIncomingMessage(c.raw);
    ASSERT_TRUE(m) << c.name;
    EXPECT_EQ(WithoutCr(m->Text), c.text) << c.name;
    std::vector<std::pair<std::string, PartRole>> got;
    for (const auto& p : m->Attachments) got.emplace_back(p.FileName, p.Role);
    // Comparing whole lists also catches a lost, added or reordered attachment.
    EXPECT_EQ(got, c.parts) << c.name;
  }
}

TEST(IncomingTest, TextWithoutHeaderIsReadOnceMoreAsABody) {
  // Neither input has a header field, so the plain parse must refuse both, HTML included.
  for (std::string text : {"just a decrypted line\r\nand another\r\n", "<html><body><p>hi</p></body></html>"}) {
    auto first = ParseIncomingMessage(text);
    ASSERT_FALSE(first);
    // The error must be of the kind this predicate recognises, so a caller can tell missing
    // structure from other failures.
    EXPECT_TRUE(isReadPartsError(first.error()));
    auto again = ReadEnvelopeRetry(text);
    ASSERT_TRUE(again) << again.error().Text();
    // The whole input becomes the text, its line ends included and nothing taken for a header.
    EXPECT_EQ(again->Text, text);
    EXPECT_TRUE(again->Headers.empty());
  }
  // A readable message is parsed once, as it is.
  auto m = ReadEnvelopeRetry("Subject: s\r\n\r\nbody");
  ASSERT_TRUE(m);
  // Header lookup ignores case: the field was written "Subject".
  EXPECT_EQ(m->GetHeader("subject"), "s");
  EXPECT_EQ(m->Text, "body");
}

// GetRawHeader returns the value as sent and GetHeader the decoded one, so code that needs the
// original encoded words must use the former.
TEST(IncomingTest, RawHeadersKeepEncodedWordsAndFirstFieldWins) {
  auto m = ParseIncomingMessage(
      "Received: from b by c; Tue, 3 Jan 2006 10:00:00 +0000\r\n"
      "Received: from a by b; Mon, 2 Jan 2006 10:00:00 +0000\r\n"
      "Subject: =?utf-8?q?caf=C3=A9?=\r\n\r\nx");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->GetRawHeader("Subject"), "=?utf-8?q?caf=C3=A9?=");
  EXPECT_EQ(m->GetHeader("Subject"), "café");
  // Each relay puts its Received field on top, so the first one is the latest hop, here 3 January.
  EXPECT_EQ(m->GetHeader("received"), "from b by c; Tue, 3 Jan 2006 10:00:00 +0000");
}

}  // namespace
}  // namespace kez::mime
