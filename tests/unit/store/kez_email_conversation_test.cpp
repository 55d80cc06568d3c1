// Conversations and their folder links on a real store: lookups by row id and the deletes
// that take the links along.
#include "support/mail_store_fixture.h"

namespace kez::store::testing {
namespace {

using KezEmailConversationTest = MailStoreTest;

// Counts link rows with direct SQL, giving -1 when the query fails so that an error cannot pass
// for zero links. The tests build accounts, folders, conversations and messages with the fixture's
// helpers, where adding a message also creates the link between its conversation and folder. They
// then delete by conversation or by folder and count what is left.
int64_t Links(int64_t conversation) {
  auto t = db::QueryTotal("SELECT COUNT(*) AS total FROM kez_email_conversation_folders WHERE conversation_id = ?",
                          {db::V(conversation)});
  return t ? *t : -1;
}

TEST_F(KezEmailConversationTest, DeleteTakesTheLinksAlongEvenWithoutTheRow) {
  int64_t acct = Account("a@x.org");
  int64_t inbox = Folder(acct, "INBOX", "inbox");
  int64_t archive = Folder(acct, "Archive", "archive");
  int64_t kept = Conversation(acct, "kept");
  int64_t gone = Conversation(acct, "gone");
  Email(acct, inbox, kept, "k@x", 1);
  Email(acct, inbox, gone, "g1@x", 2);
  Email(acct, archive, gone, "g2@x", 3);
  // Links of a conversation whose row is already missing.
  KezEmailConversationFolder orphan;
  orphan.EmailAccountId = acct;
  // No conversation row has this id, so the link is written directly instead of through a message.
  orphan.ConversationID = 4242;
  orphan.FolderId = inbox;
  ASSERT_TRUE(CreateOrUpdateKezEmailConversationFolder(orphan));

  struct Case {
    int64_t id;
    bool had_row;
  };
  // A conversation with a row and two links, links without a row, and an id with neither. The
  // delete succeeds for all three, so callers can repeat it.
  const Case cases[] = {{gone, true}, {4242, false}, {9999, false}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(static_cast<bool>(GetKezEmailConversationById(c.id)), c.had_row);
    EXPECT_TRUE(DeleteKezEmailConversation(c.id));
    EXPECT_FALSE(GetKezEmailConversationById(c.id));
    EXPECT_EQ(Links(c.id), 0);
  }
  // The messages and the other conversation are untouched.
  EXPECT_TRUE(GetKezEmailConversationById(kept));
  EXPECT_EQ(Links(kept), 1);
  // Two of the three messages belong to the deleted conversation and still remain.
  EXPECT_EQ(Count("SELECT COUNT(*) AS total FROM email"), 3);
}

TEST_F(KezEmailConversationTest, LinksNameTheConversationRowNotItsTextIdentifier) {
  int64_t acct = Account("a@x.org");
  int64_t inbox = Folder(acct, "INBOX", "inbox");
  int64_t conv = Conversation(acct, "t");
  Email(acct, inbox, conv, "m@x", 5);
  auto text_id = GetKezEmailConversationById(conv)->ConversationID;
  EXPECT_EQ(GetKezEmailConversationByConversationId(text_id)->Id, conv);

  struct Case {
    db::Value key;
    size_t want;
  };
  // The same field name holds the text identifier on a conversation but the row id on a link, so
  // filtering links by the text finds none.
  const Case cases[] = {{db::V(conv), 1}, {db::V(text_id), 0}};
  for (auto& c : cases) {
    db::ListQuery q;
    q.filter = {{"ConversationID", c.key}};
    auto links = GetAllKezEmailConversationFolder(q);
    ASSERT_TRUE(links) << links.error().message;
    EXPECT_EQ(links->size(), c.want);
  }
  EXPECT_EQ(GetKezEmailConversationFolderByConversationIdFolderId(acct, conv, inbox)->LatestTimeSent, 5);
  // The account is part of the lookup: the right conversation and folder under another account do
  // not match.
  EXPECT_FALSE(GetKezEmailConversationFolderByConversationIdFolderId(acct + 1, conv, inbox));

  ASSERT_TRUE(DeleteKezEmailConversationFolderByFolderId(inbox));
  EXPECT_EQ(Links(conv), 0);
}

}  // namespace
}  // namespace kez::store::testing
