// Incoming parse and header rules: time sent, encoded words across charsets, the two readings
// of the subject, addresses, and the retry of text that has no header block.
#include "mime/incoming.h"

#include <gtest/gtest.h>

namespace kez::mime {
namespace {

TEST(IncomingTest, TimeSentTable) {
  struct Case {
    const char* date;
    const char* received;
    int64_t want;
  } cases[] = {
      {"Mon, 2 Jan 2006 15:04:05 -0700", "", 1136239445},
      {"Mon, 2 Jan 2006 15:04:05 -0700 (MST)", "", 1136239445},  // zone comment cut
      {"2 Jan 06 15:04:05 EST", "", 1136232245},                  // no day name, two-digit year, zone name
      {"Mon,  2 Jan 2006 15:04 +0000", "", 1136214240},           // no seconds
      {"Sun, 1 Mar 20 08:00:00 GMT", "", 1583049600},
      {"Thu, 13 Feb 1969 23:32:54 -0330", "", -27723426},         // before the epoch
      {"2006-01-02T15:04:05Z", "", 1136214245},                   // only the lenient reader knows it
      {"2006-01-02 15:04:05", "", 1136214245},
      {"garbage", "", kZeroDateUnix},
      {"32 Foo 2006 99:99:99 +0000", "from a by b; Mon, 2 Jan 2006 15:04:05 +0000", kZeroDateUnix},  // Date wins
      {"", "", 0},
      {"", "from a.example by b.example; Mon, 2 Jan 2006 15:04:05 +0000\r\n", 1136214245},
      {"", "from a by b; id 5; Mon, 2 Jan 2006 15:04:05 -0700", 1136239445},  // the last ";" part
      {"", "from a by b; not a date", kZeroDateUnix},
  };
  for (const auto& c : cases)
    EXPECT_EQ(extractEmailTimeSent(c.date, c.received), c.want) << "Date [" << c.date << "] Received [" << c.received << "]";
}

struct CharsetCase {
  const char* charset;
  const char* word;
  const char* text;
};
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
    EXPECT_EQ(DecodeMailHeader(std::string("Re: ") + c.word + " ok"), std::string("Re: ") + c.text + " ok");
    std::string raw = std::string("From: ") + c.word + " <a@example.com>\r\nSubject: " + c.word +
                      "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
                      "--b\r\nContent-Type: text/plain\r\n\r\nbody\r\n"
                      "--b\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"" +
                      c.word + ".txt\"\r\n\r\nx\r\n--b--\r\n";
    auto m = ParseIncomingMessage(raw);
    ASSERT_TRUE(m) << m.error().Text();
    EXPECT_EQ(m->GetHeader("Subject"), c.text);
    EXPECT_EQ(ExtractEmailSubject("", raw), c.text);
    EXPECT_EQ(SplitMailAddress(m->GetHeader("From")).first, c.text);
    ASSERT_EQ(m->Attachments.size(), 1u);
    EXPECT_EQ(m->Attachments[0].FileName, std::string(c.text) + ".txt");
    EXPECT_EQ(m->Text, "body");
  }
}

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
    std::string raw = std::string("Subject: s\r\nContent-Type: text/plain; charset=") + c.charset +
                      "\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" + c.bytes;
    auto m = ParseIncomingMessage(raw);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Text, c.text) << c.charset;
  }
}

TEST(IncomingTest, UnknownCharsetStaysVisibleAndIsReported) {
  const std::string word = "=?x-no-such-charset?q?abc?=";
  EXPECT_EQ(DecodeMailHeader("Bob " + word + " <b@example.com>"), "Bob " + word + " <b@example.com>");
  auto r = DecodeMailHeaderForSubject(word);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("unknown charset: ")) << r.error().Text();
  EXPECT_TRUE(isUnknownCharSetError(r.error()));
  // A malformed word is no error: it stays as written.
  EXPECT_EQ(DecodeMailHeader("=?utf-8?x?abc?= tail"), "=?utf-8?x?abc?= tail");
}

TEST(IncomingTest, SubjectReadingsTable) {
  struct Case {
    const char* name;
    std::string parser;
    std::string raw;
    std::string want;
  } cases[] = {
      {"second reading longer", "Hello", "Subject: Hello =?utf-8?q?w=C3=B6rld?=\r\n\r\n", "Hello wörld"},
      {"equal length keeps the parser's", "abcd", "Subject: wxyz\r\n\r\n", "abcd"},
      {"parser longer", "the parser's text", "Subject: short\r\n\r\n", "the parser's text"},
      {"unknown charset keeps the parser's", "p", "Subject: =?x-no-such?q?a_much_longer_text?=\r\n\r\n", "p"},
      {"unreadable header keeps the parser's", "p", " starts with a blank\r\nSubject: longer text\r\n\r\n", "p"},
      {"both empty: the pattern takes the next line", "", "Subject:\r\nX-Next: hello\r\n\r\n", "X-Next: hello"},
      {"both empty, blank after the colon", "", "Subject: \r\nX-Next: hello\r\n\r\n", ""},
      {"folded subject", "", "Subject: one\r\n two\r\n\r\n", "one two"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtractEmailSubject(c.parser, c.raw), c.want) << c.name;
}

TEST(IncomingTest, SubjectByPatternTable) {
  struct Case {
    std::string raw;
    std::string want;
  } cases[] = {
      {"From: a\r\nSubject: =?utf-8?q?caf=C3=A9?=  \r\n\r\n", "café"},
      {"Subject:\r\n\r\nbody line", "body line"},
      {"X: y\r\n\r\nno subject here", ""},
      {"Subject:\r\n", ""},
      {"subject: lower case does not match\r\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(GetEmailSubjectByRegex(c.raw), c.want) << c.raw;
}

TEST(IncomingTest, AddressTable) {
  struct Case {
    const char* text;
    const char* name;
    const char* address;
  } cases[] = {
      {"a@example.com", "a@example.com", "a@example.com"},
      {"Ann Lee <ann@example.com>", "Ann Lee", "ann@example.com"},
      {"\"Lee, Ann\" <ann@example.com>", "\"Lee, Ann\"", "ann@example.com"},
      {"  <ann@example.com>  ", "ann@example.com", "ann@example.com"},
      {"a<b <c@example.com>", "a<b", "c@example.com"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    auto [name, address] = SplitMailAddress(c.text);
    EXPECT_EQ(name, c.name) << c.text;
    EXPECT_EQ(address, c.address) << c.text;
  }
  EXPECT_EQ(SplitAddressList("\"Lee, Ann\" <ann@example.com>, b@example.com,<c,d@x>"),
            (std::vector<std::string>{"\"Lee, Ann\" <ann@example.com>", " b@example.com", "<c,d@x>"}));
  EXPECT_EQ(SplitAddressList("\"a \\\" , b\" <q@x>"), (std::vector<std::string>{"\"a \\\" , b\" <q@x>"}));
}

TEST(IncomingTest, TextWithoutHeaderIsReadOnceMoreAsABody) {
  for (std::string text : {"just a decrypted line\r\nand another\r\n", "<html><body><p>hi</p></body></html>"}) {
    auto first = ParseIncomingMessage(text);
    ASSERT_FALSE(first);
    EXPECT_TRUE(isReadPartsError(first.error()));
    auto again = ReadEnvelopeRetry(text);
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_EQ(again->Text, text);
    EXPECT_TRUE(again->Headers.empty());
  }
  // A readable message is parsed once, as it is.
  auto m = ReadEnvelopeRetry("Subject: s\r\n\r\nbody");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->GetHeader("subject"), "s");
  EXPECT_EQ(m->Text, "body");
}

TEST(IncomingTest, RawHeadersKeepEncodedWordsAndFirstFieldWins) {
  auto m = ParseIncomingMessage(
      "Received: from b by c; Tue, 3 Jan 2006 10:00:00 +0000\r\n"
      "Received: from a by b; Mon, 2 Jan 2006 10:00:00 +0000\r\n"
      "Subject: =?utf-8?q?caf=C3=A9?=\r\n\r\nx");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->GetRawHeader("Subject"), "=?utf-8?q?caf=C3=A9?=");
  EXPECT_EQ(m->GetHeader("Subject"), "café");
  EXPECT_EQ(m->GetHeader("received"), "from b by c; Tue, 3 Jan 2006 10:00:00 +0000");
}

}  // namespace
}  // namespace kez::mime
