// Threading of incoming messages on a real SQLite file: which conversation a message joins, the
// conversation's message count and the folder links, and the lookups of stored copies.
#include "sync/threading.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "db/database.h"
#include "store/kez_email.h"
#include "store/kez_email_conversation.h"
#include "store/kez_email_data.h"
#include "store/recipient_email.h"
#include "support/mail_store_fixture.h"

namespace kez::sync {
namespace {

using store::HeaderValues;

// These tests put a small mailbox into a real SQLite store and then ask getConversationID where
// further messages belong. Store() turns one of these descriptions into the rows that threading
// reads: a conversation, the message, its data row and its recipients. Conversations go by short
// labels, which a map in the fixture turns into row ids, so that a test can say "lunch" instead of
// a number. Results are checked through the returned id and through the database: the number of
// conversations, the message count and the link to the receiving folder.
struct Stored {
  std::string conversation;  // label of the conversation; "" stores the copy without one
  std::string message_id;
  std::string subject;
  int64_t time;
  HeaderValues header;  // From, To, Reply-To, References
};

class ThreadingTest : public store::testing::MailStoreTest {
 protected:
  void SetUp() override {
    // The base fixture has to come first, as the account, the folders and the messages below go
    // into the store it sets up.
    MailStoreTest::SetUp();
    account_ = Account("me@example.org");
    inbox_ = Folder(account_, "INBOX", "inbox");
    archive_ = Folder(account_, "Archive", "archive");
    const std::vector<Stored> mailbox = {
        {"lunch", "a1@x", "Lunch plans", 100, {{"From", "Alice <alice@x>"}, {"To", "bob@x"}}},
        {"lunch", "a2@x", "Re: Lunch plans", 200,
         {{"From", "bob@x"}, {"To", "Alice <alice@x>"}, {"References", "<a1@x> <mid@x>"}}},
        {"news", "n1@x", "Weekly news", 300,
         {{"From", "News <news@x>"}, {"To", "me@example.org"}, {"Reply-To", "reply@x"}}},
        {"", "z1@x", "Orphan", 400, {{"From", "carol@x"}, {"To", "me@example.org"}}},
        {"orphan", "z2@x", "Orphan", 410, {{"From", "carol@x"}, {"To", "me@example.org"}}},
        {"umlaut", "u1@x", "Ärger im Büro", 500, {{"From", "alice@x"}, {"To", "me@example.org"}}},
    };
    // The order matters for the two "Orphan" messages: the copy without a conversation is stored
    // before the one that has one, and a later case depends on the first being found.
    for (auto& s : mailbox) Store(s);
  }

  void Store(const Stored& s) {
    int64_t conversation = 0;
    if (!s.conversation.empty()) {
      // The first message with a label creates the conversation and gives it its subject. The
      // second "lunch" message therefore joins one titled "Lunch plans", not "Re: Lunch plans".
      if (!conversations_.contains(s.conversation)) conversations_[s.conversation] = Conversation(account_, s.subject);
      conversation = conversations_[s.conversation];
    }
    auto e = Email(account_, inbox_, conversation, s.message_id, s.time);
    // The helper that creates the row takes no subject, so it is set afterwards and saved with an
    // update.
    e.Subject = s.subject;
    ASSERT_TRUE(store::UpdateKezEmailById(e));
    auto data = store::GetKezEmailDataByMessageId(account_, s.message_id);
    ASSERT_TRUE(data);
    // Messages without this header keep the data row's value as created. The stored reply lists
    // <mid@x>, a message not in the mailbox, so that a case can deliver it later.
    if (auto r = s.header.find("References"); r != s.header.end()) data->References = r->second;
    ASSERT_TRUE(store::UpdateKezEmailDataById(*data));
    // The recipient rows are what the sender's participation and the newsletter comparison are
    // judged by. Without them the subject cases could not find who took part.
    ASSERT_TRUE(store::StoreEmailRecipientsFromEmailHeader(s.message_id, s.header, "test"));
  }

  // A missing conversation gives -1, a count that no case expects, so the comparison in the caller
  // fails too.
  int NumMessages(int64_t conversation) {
    auto c = store::GetKezEmailConversationById(conversation);
    EXPECT_TRUE(c);
    return c ? c->NumMessages : -1;
  }

  int64_t account_ = 0, inbox_ = 0, archive_ = 0;
  std::map<std::string, int64_t> conversations_;
};

// Counts are set to 1 before each case. A match by reference or by the message's own id raises the
// count to 2, while a match by subject joins the conversation and leaves it at 1. A new
// conversation starts at 1.
struct ThreadCase {
  const char* name;
  HeaderValues header;
  std::string subject;
  int64_t time;
  std::string expect;  // label of the conversation joined, or "new"
  int num_messages;    // the joined conversation's count afterwards
};

// References and ids are tried first and need no matching subject. Failing that, the subject must
// match a stored copy and the sender must have taken part in its conversation. A message with the
// same single sender, To and Reply-To but another time counts as a new newsletter issue and gets a
// conversation of its own.
TEST_F(ThreadingTest, ChoosesTheConversationByReferencesThenSubjectAndParticipation) {
  // One prefix is taken off the subject before comparing: "Re: Re: Lunch plans" becomes "Re: Lunch
  // plans", which is stored, while "Re: Re: Weekly news" becomes "Re: Weekly news", which is not.
  // In the wildcard cases, "m_d@x" would match the stored "mid@x" if the underscore worked as a
  // LIKE wildcard, and "%" would match anything. The "Orphan" case gets a new conversation because
  // the first stored copy has none, though the second does.
  const std::vector<ThreadCase> cases = {
      {"In-Reply-To names a stored message",
       {{"Message-ID", "<r1@x>"}, {"In-Reply-To", "<a1@x>"}, {"From", "carol@x"}, {"To", "alice@x"}},
       "Something else", 600, "lunch", 2},
      {"References chain names stored messages",
       {{"Message-ID", "<r2@x>"}, {"References", "<gone@x>\t<a2@x>"}, {"From", "dave@x"}},
       "Unrelated", 600, "lunch", 2},
      {"a stored reply's References name this message",
       {{"Message-ID", "<mid@x>"}, {"References", "<root0@x>"}, {"From", "dave@x"}}, "Unrelated", 600, "lunch", 2},
      {"without References only the own id is compared",
       {{"Message-ID", "<mid@x>"}, {"From", "dave@x"}}, "Unrelated", 600, "new", 1},
      {"the same message seen in another folder",
       {{"Message-ID", "<n1@x>"}, {"From", "nobody@x"}}, "Unrelated", 300, "news", 2},
      {"reply prefix in capitals, sender took part",
       {{"Message-ID", "<s1@x>"}, {"From", "Bob <bob@x>"}, {"To", "alice@x"}}, "RE: Lunch plans", 600, "lunch", 1},
      {"no prefix matches a stored reply subject",
       {{"Message-ID", "<s2@x>"}, {"From", "alice@x"}, {"To", "bob@x, carol@x"}}, "lunch PLANS", 600, "lunch", 1},
      {"same subject, sender never took part",
       {{"Message-ID", "<s3@x>"}, {"From", "dave@x"}, {"To", "alice@x"}}, "Re: Lunch plans", 600, "new", 1},
      {"a forward marker that is not a known prefix",
       {{"Message-ID", "<s4@x>"}, {"From", "alice@x"}, {"To", "bob@x"}}, "Fw: Lunch plans", 600, "new", 1},
      {"a double prefix keeps the second, matching the stored reply",
       {{"Message-ID", "<s5@x>"}, {"From", "alice@x"}, {"To", "bob@x"}}, "Re: Re: Lunch plans", 600, "lunch", 1},
      {"a double prefix does not reach the bare subject",
       {{"Message-ID", "<s6@x>"}, {"From", "alice@x"}, {"To", "bob@x"}}, "Re: Re: Weekly news", 600, "new", 1},
      {"newsletter: same single sender, To and Reply-To, another time",
       {{"Message-ID", "<nl2@x>"}, {"From", "news@x"}, {"To", "me@example.org"}, {"Reply-To", "reply@x"}},
       "Weekly news", 900, "new", 1},
      {"newsletter: the same time sent joins",
       {{"Message-ID", "<nl3@x>"}, {"From", "news@x"}, {"To", "me@example.org"}, {"Reply-To", "reply@x"}},
       "Weekly news", 300, "news", 1},
      {"newsletter: another Reply-To joins",
       {{"Message-ID", "<nl4@x>"}, {"From", "news@x"}, {"To", "me@example.org"}, {"Reply-To", "other@x"}},
       "Weekly news", 900, "news", 1},
      {"newsletter to two To addresses joins",
       {{"Message-ID", "<nl5@x>"}, {"From", "news@x"}, {"To", "me@example.org, you@x"}}, "Weekly news", 900, "news",
       1},
      {"a From without an address never joins by subject",
       {{"Message-ID", "<f1@x>"}, {"From", ""}, {"To", "bob@x"}}, "Re: Lunch plans", 600, "new", 1},
      {"the first copy of the subject has no conversation",
       {{"Message-ID", "<o1@x>"}, {"From", "carol@x"}, {"To", "bob@x"}}, "Orphan", 600, "new", 1},
      {"non-ASCII capitals still match their own subject",
       {{"Message-ID", "<u2@x>"}, {"From", "alice@x"}, {"To", "bob@x"}}, "Ärger im Büro", 600, "umlaut", 1},
      {"same non-ASCII subject, prefix in capitals",
       {{"Message-ID", "<u3@x>"}, {"From", "alice@x"}, {"To", "bob@x"}}, "RE: Ärger im Büro", 600, "umlaut", 1},
      {"LIKE wildcards in an id are literal",
       {{"Message-ID", "<m_d@x>"}, {"References", "<root0@x>"}, {"From", "dave@x"}}, "Unrelated", 600, "new", 1},
      {"percent in a reference is literal",
       {{"Message-ID", "<p1@x>"}, {"References", "<root@x> <%>"}, {"From", "dave@x"}}, "Unrelated", 600, "new", 1},
      {"quotes in a Message-ID stay data",
       {{"Message-ID", "<x' OR '1'='1>"}, {"In-Reply-To", "<' OR 1=1 --"}, {"From", "dave@x"}}, "Unrelated", 600,
       "new", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from the same mailbox: undo what the previous one did.
    ASSERT_TRUE(db::Exec("UPDATE kez_email_conversations SET num_messages = 1"));
    ASSERT_TRUE(db::Exec("DELETE FROM kez_email_conversation_folders WHERE folder_id = " + std::to_string(archive_)));
    // Conversations created by earlier cases stay in the table, so the count is taken afresh each
    // time and only the difference is checked.
    const int64_t before = Count("SELECT COUNT(*) AS total FROM kez_email_conversations");

    // The message arrives in the archive while the mailbox was stored in the inbox, so a link to
    // the archive can only come from this call.
    auto id = getConversationID(account_, archive_, c.header, c.time, c.subject);
    ASSERT_TRUE(id) << id.error().message;
    ASSERT_GT(*id, 0);
    if (c.expect == "new") {
      EXPECT_EQ(Count("SELECT COUNT(*) AS total FROM kez_email_conversations"), before + 1);
      // The count alone would not show that the returned id belongs to the new row, so it is also
      // compared with each known conversation.
      for (auto& [label, existing] : conversations_) EXPECT_NE(*id, existing) << label;
    } else {
      EXPECT_EQ(*id, conversations_.at(c.expect));
      EXPECT_EQ(Count("SELECT COUNT(*) AS total FROM kez_email_conversations"), before);
    }
    EXPECT_EQ(NumMessages(*id), c.num_messages);
    auto link = store::GetKezEmailConversationFolderByConversationIdFolderId(account_, *id, archive_);
    ASSERT_TRUE(link) << "the receiving folder gets a link";
    // The archive links were deleted above. The time is therefore this message's own, not a later
    // one left by an earlier case.
    EXPECT_EQ(link->LatestTimeSent, c.time);
  }
}

TEST_F(ThreadingTest, NewConversationCarriesCleanSubjectAndSortableIdentifier) {
  const HeaderValues header = {{"Message-ID", "<fresh@x>"}, {"From", "dave@x"}};
  auto id = getConversationID(account_, inbox_, header, 700, "FWD: Quarterly report");
  ASSERT_TRUE(id);
  auto c = store::GetKezEmailConversationById(*id);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Subject, "Quarterly report");
  EXPECT_EQ(c->NumMessages, 1);
  EXPECT_EQ(c->EmailAccountId, account_);
  // The identifier is 20 characters, a dash and the Unix time in seconds, which has ten digits.
  // The time therefore starts at position 21, where it is read below.
  ASSERT_EQ(c->ConversationID.size(), 20u + 1u + 10u);
  EXPECT_EQ(c->ConversationID[20], '-');
  const int64_t seconds = std::stoll(c->ConversationID.substr(21));
  // A minute's tolerance covers the time between the creation and this check.
  EXPECT_NEAR(static_cast<double>(seconds), static_cast<double>(::time(nullptr)), 60.0);
}

TEST_F(ThreadingTest, FolderLinkTimeOnlyRises) {
  const int64_t lunch = conversations_.at("lunch");
  auto reply = [&](const std::string& id, int64_t time) {
    return getConversationID(account_, inbox_, {{"Message-ID", id}, {"In-Reply-To", "<a1@x>"}}, time, "Re");
  };
  // The later message goes first, so a link that simply took the newest arrival's time would drop
  // from 5000 to 50. An error becomes 0 here, which is no conversation's id.
  ASSERT_EQ(reply("<late@x>", 5000).value_or(0), lunch);
  ASSERT_EQ(reply("<early@x>", 50).value_or(0), lunch);
  auto link = store::GetKezEmailConversationFolderByConversationIdFolderId(account_, lunch, inbox_);
  ASSERT_TRUE(link);
  EXPECT_EQ(link->LatestTimeSent, 5000);
  // Both replies match by reference, so each adds one to the starting count of 1, whatever its
  // time.
  EXPECT_EQ(NumMessages(lunch), 3);
}

TEST_F(ThreadingTest, FailedInsertReturnsErrorAndLeavesNoLink) {
  // Without its table a conversation cannot be created. The message below has no references and an
  // unknown subject, so creating one is the only way left for it.
  ASSERT_TRUE(db::Exec("DROP TABLE kez_email_conversations"));
  auto id = getConversationID(account_, archive_, {{"Message-ID", "<lost@x>"}, {"From", "dave@x"}}, 1, "Unrelated");
  ASSERT_FALSE(id);
  // The mailbox was stored in the inbox, so any link to the archive would come from the failed
  // call and point to a conversation that does not exist.
  EXPECT_EQ(Count("SELECT COUNT(*) AS total FROM kez_email_conversation_folders WHERE folder_id = " +
                  std::to_string(archive_)),
            0);
}

// Only addresses are compared, so "alice@x" equals the stored "Alice <alice@x>", but letter case
// counts. A Reply-To is compared only when the stored message has one: a1@x has none, so
// "whatever@x" passes, while leaving it out against n1@x fails.
TEST_F(ThreadingTest, SameRecipientsComparesSingleSenderToAndStoredReplyTo) {
  struct Case {
    const char* name;
    std::string message_id, from, to, reply_to;
    bool expect;
  };
  const std::vector<Case> cases = {
      {"all equal", "n1@x", "news@x", "me@example.org", "reply@x", true},
      {"another Reply-To", "n1@x", "news@x", "me@example.org", "", false},
      {"another sender", "n1@x", "other@x", "me@example.org", "reply@x", false},
      {"another To", "n1@x", "news@x", "you@x", "reply@x", false},
      {"case matters", "n1@x", "NEWS@x", "me@example.org", "reply@x", false},
      {"no Reply-To stored: not compared", "a1@x", "alice@x", "bob@x", "whatever@x", true},
      {"unknown message", "none@x", "news@x", "me@example.org", "reply@x", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CheckHasSameRecipients(c.message_id, c.from, c.to, c.reply_to), c.expect) << c.name;
}

// The lookup takes the whole subject, with or without a known prefix, and ignores the case of
// ASCII letters. Both lunch messages fit "Re: Lunch plans", and the first one is returned even
// though the second has exactly that subject. "Fw:" is not a known prefix, so it stays part of the
// subject and finds nothing.
TEST_F(ThreadingTest, SubjectLookupFindsBaseAndPrefixedForms) {
  struct Case {
    std::string subject;
    std::string expect_message_id;  // "" = no row
  };
  const std::vector<Case> cases = {
      {"lunch plans", "a1@x"},  {"Re: Lunch plans", "a1@x"}, {"fwd: LUNCH PLANS", "a1@x"},
      {"r: lunch plans", "a1@x"}, {"Fw: Lunch plans", ""},    {"Lunch", ""},
      {"%", ""},                 {"Ärger im Büro", "u1@x"},   {"Re: Ärger im Büro", "u1@x"},
  };
  for (const auto& c : cases) {
    auto e = store::GetKezEmailBySubject(account_, c.subject);
    if (c.expect_message_id.empty()) {
      ASSERT_FALSE(e) << c.subject;
      // The kind of error is checked so that a failing query does not pass for an empty result.
      EXPECT_EQ(e.error().kind, ErrorKind::NotFound) << c.subject;
    } else {
      ASSERT_TRUE(e) << c.subject;
      EXPECT_EQ(e->MessageId, c.expect_message_id) << c.subject;
    }
  }
  EXPECT_FALSE(store::GetKezEmailBySubject(account_ + 1, "Lunch plans")) << "another account's copies";
}

// The first key given decides alone, in the order serial, Message-ID, UID. A key that finds
// nothing does not fall back to the next one.
TEST_F(ThreadingTest, StoredCopyLookupPrefersSerialThenMessageIdThenUid) {
  auto served = Email(account_, archive_, 0, "srv@x", 1);
  served.KezMessageId = "K-77";
  ASSERT_TRUE(store::UpdateKezEmailById(served));
  auto plain = Email(account_, archive_, 0, "plain@x", 2);
  struct Case {
    const char* name;
    std::string uid, serial, message_id;
    int64_t expect;  // row id, 0 = no row
  };
  // Most cases give keys that point to different rows, so the result shows which key was used. In
  // the last one the UID would find the second copy, but the Message-ID belongs to a message in
  // the inbox and the search is limited to the archive, so there is no row.
  const std::vector<Case> cases = {
      {"serial wins over a matching Message-ID", plain.UniqueIdentifier, "K-77", "plain@x", served.Id},
      {"unknown serial ignores Message-ID and UID", plain.UniqueIdentifier, "K-1", "plain@x", 0},
      {"Message-ID wins over UID", served.UniqueIdentifier, "", "plain@x", plain.Id},
      {"UID when nothing else is given", served.UniqueIdentifier, "", "", served.Id},
      {"Message-ID of another folder", plain.UniqueIdentifier, "", "a1@x", 0},
  };
  for (const auto& c : cases) {
    auto e = store::GetKezEmailByUidOrKezMessageId(account_, archive_, c.uid, c.serial, c.message_id);
    if (c.expect == 0) {
      EXPECT_FALSE(e) << c.name;
    } else {
      ASSERT_TRUE(e) << c.name;
      EXPECT_EQ(e->Id, c.expect) << c.name;
    }
  }
}

}  // namespace
}  // namespace kez::sync
