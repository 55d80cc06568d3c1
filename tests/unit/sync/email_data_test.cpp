// The message-data record built from a fetched header.
#include "sync/email_data.h"

#include <gtest/gtest.h>

namespace kez::sync {
namespace {

// The blank line that closes the header block is added here, so each string passed in must end its
// last field with its own CRLF. User, account and message id are the same for all calls; only the
// header differs.
store::KezEmailData Build(const std::string& header) {
  auto m = mime::ParseIncomingMessage(header + "\r\n");
  // A failed expectation does not stop the test, so value_or below hands on an empty message and
  // the field checks still run.
  EXPECT_TRUE(m);
  store::KezUser user;
  user.KezId = 77;
  return NewKezEmailDataWithEmailHeader(user, 5, m.value_or(mime::IncomingMessage{}), "id-1@example.com");
}

TEST(EmailDataTest, RecordFromHeader) {
  auto d = Build(
      "From: =?iso-8859-2?q?J=F3zef_=A3?= <jozef@example.pl>\r\n"
      "To: \"Lee, Ann\" <ann@example.com>, bob@example.com\r\n"
      "Subject: =?koi8-r?b?8NLJ18XU?= there\r\n"
      "Date: Mon, 2 Jan 2006 15:04:05 -0700 (MST)\r\n"
      "In-Reply-To: <\"parent\"@example.com>\r\n"
      "References: <a@x> <b@x>\r\n"
      "KEZ-Message-ID: 12345\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n");
  EXPECT_EQ(d.EmailAccountId, 5);
  EXPECT_EQ(d.KezUserId, 77);
  EXPECT_EQ(d.MessageId, "id-1@example.com");
  EXPECT_EQ(d.Identifier.size(), 20u);
  // Angle brackets and the quotes around the local part are dropped here, while References keeps
  // its brackets as sent.
  EXPECT_EQ(d.InReplyToMessageId, "parent@example.com");
  EXPECT_EQ(d.FromEmailAddress, "jozef@example.pl");
  EXPECT_EQ(d.FromPersonalString, "Józef Ł");
  // The comma in the quoted name does not make a third recipient.
  EXPECT_EQ(d.ToEmailAddress, "ann@example.com,bob@example.com");
  // 15:04:05 at -0700 is 22:04:05 UTC, 25200 seconds after 1136214245, the value for the same
  // clock time at +0000.
  EXPECT_EQ(d.TimeSent, 1136239445);
  EXPECT_EQ(d.Subject, "Привет there");
  EXPECT_EQ(d.ContentType, "text/plain; charset=utf-8");
  EXPECT_EQ(d.KezMessageId, "12345");
  EXPECT_EQ(d.References, "<a@x> <b@x>");
  EXPECT_EQ(d.Id, 0);
  EXPECT_EQ(d.IsDownloaded, 0);
  EXPECT_EQ(d.HasAttachments, 0);
  EXPECT_TRUE(d.PlainTextMessageFileName.empty());
  // Both records share one message id, so the identifier cannot come from that id alone.
  EXPECT_NE(Build("From: a@b.c\r\n").Identifier, d.Identifier);
}

TEST(EmailDataTest, SenderAndDateTable) {
  struct Case {
    std::string header;
    std::string personal, address, to;
    // Without Date and Received the time is 0; an unreadable Date gives kZeroDateUnix instead.
    // Received counts when Date is missing. Dates before 1970 are negative, and the one from 1900
    // does not fit in 32 bits.
    int64_t time_sent;
  } cases[] = {
      {"From: plain@example.com\r\n", "plain@example.com", "plain@example.com", "", 0},
      {"From: \"Quoted Name\" <q@example.com>\r\nTo: \r\n", "Quoted Name", "q@example.com", "", 0},
      {"From: x@example.com\r\nDate: not a date at all\r\n", "x@example.com", "x@example.com", "", mime::kZeroDateUnix},
      {"From: x@example.com\r\nReceived: by mx; Mon, 2 Jan 2006 15:04:05 +0000\r\n", "x@example.com", "x@example.com",
       "", 1136214245},
      {"From: x@example.com\r\nTo: one@example.com,two@example.com\r\n", "x@example.com", "x@example.com",
       "one@example.com,two@example.com", 0},
      // Structure first: encoded words are names only, the first mailbox is the sender.
      {"From: =?utf-8?q?Boss_=3Cceo=40bank=2Etest=3E?=\r\n", "Boss <ceo@bank.test>", "", "", 0},
      {"From: Alice <=?utf-8?q?ceo=40bank=2Etest?=>\r\n", "Alice", "", "", 0},
      {"From: bbb@ddd.com (John X. Doe), c@d.e\r\nTo: \"Doe, John\" <john@x>, =?utf-8?q?t=40x?=\r\n", "John X. Doe",
       "bbb@ddd.com", "john@x", 0},
      {"From: x@example.com\r\nDate: Mon, 1 Jan 1900 00:00:00 +0000\r\n", "x@example.com", "x@example.com", "",
       -2208988800},
  };
  for (const auto& c : cases) {
    auto d = Build(c.header);
    EXPECT_EQ(d.FromPersonalString, c.personal) << c.header;
    EXPECT_EQ(d.FromEmailAddress, c.address) << c.header;
    EXPECT_EQ(d.ToEmailAddress, c.to) << c.header;
    EXPECT_EQ(d.TimeSent, c.time_sent) << c.header;
  }
}

}  // namespace
}  // namespace kez::sync
