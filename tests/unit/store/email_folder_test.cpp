// Folder lookups, special folders with their fallbacks, orders, the nested walk and deletion.
#include "support/mail_store_fixture.h"
#include "store/conversation_list.h"
#include "store/email_folder.h"

namespace kez::store::testing {
namespace {

using EmailFolderTest = MailStoreTest;

// The five lookups share one table of cases. Each is checked for finding a folder by its type, by
// its name where no type helps, or for finding none.
TEST_F(EmailFolderTest, SpecialFolderLookupsAndFallbacks) {
  using Lookup = Result<std::optional<EmailFolder>> (*)(int64_t);
  struct Case {
    const char* name;
    Lookup lookup;
    // A vector of pairs keeps the order of insertion, which decides the ids. In "lower id wins"
    // both folders have type sent, so Sent A, inserted first, has to be the answer.
    std::vector<std::pair<std::string, std::string>> folders;  // full name, type (in insert order)
    std::string want;                                           // full name found, "" for none
  };
  // Two cases pit one match against another. Bin wins by type although a folder named Trash
  // exists, and the type all beats the type archive although Archive was inserted first. Trashy
  // shows that a name merely starting with the word does not match.
  const Case cases[] = {
      {"trash by type", GetEmailTrashFolder, {{"Bin", "trash"}, {"Trash", "unknown"}}, "Bin"},
      {"trash by name", GetEmailTrashFolder, {{"Stuff/Trash", "unknown"}}, "Stuff/Trash"},
      {"trash by full name", GetEmailTrashFolder, {{"INBOX.Trash", "unknown"}}, "INBOX.Trash"},
      {"drafts any case", GetEmailDraftFolder, {{"DRAFT", "unknown"}}, "DRAFT"},
      {"spam bulk mail", GetEmailSpamFolder, {{"bulk mail", "unknown"}}, "bulk mail"},
      {"spam junk name", GetEmailSpamFolder, {{"Junk", "unknown"}}, "Junk"},
      {"sent gmail", GetEmailSentFolder, {{"[Gmail]/Sent Mail", "unknown"}}, "[Gmail]/Sent Mail"},
      {"archive all first", GetEmailArchiveFolder, {{"Archive", "archive"}, {"[Gmail]/All Mail", "all"}},
       "[Gmail]/All Mail"},
      {"archive by name", GetEmailArchiveFolder, {{"Old/ARCHIVE", "unknown"}}, "Old/ARCHIVE"},
      {"lower id wins", GetEmailSentFolder, {{"Sent A", "sent"}, {"Sent B", "sent"}}, "Sent A"},
      {"nothing", GetEmailTrashFolder, {{"Trashy", "unknown"}}, ""},
      {"non-ASCII not folded", GetEmailSentFolder, {{"SENT\xC3\x89", "unknown"}}, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Folders of the previous case, decoys included, must not leak into this one. The accounts
    // stay, so each case gets its own pair through the case name in the address.
    ASSERT_TRUE(db::Exec("DELETE FROM folder"));
    int64_t acct = Account(std::string(c.name) + "@x.org");
    int64_t other = Account(std::string(c.name) + "@other.org");
    Folder(other, "Trash", "trash");  // another account's folders are never found
    Folder(other, "Sent", "sent");
    for (auto& [full, type] : c.folders) Folder(acct, full, type);
    auto f = c.lookup(acct);
    ASSERT_TRUE(f) << f.error().message;
    // The first star opens the Result and the second the optional, since finding nothing is a
    // success with an empty optional and not an error.
    EXPECT_EQ(*f ? (*f)->FullName : "", c.want);
    EXPECT_EQ(f->has_value(), !c.want.empty());
  }
}

// Builds INBOX and Work at the top, One and Two under Work, and Deep under One, with a folder of
// another account as the outsider.
TEST_F(EmailFolderTest, OrderingNestingAndUserOrder) {
  int64_t acct = Account("a@x.org");
  int64_t other = Account("b@x.org");
  int64_t inbox = Folder(acct, "INBOX", "inbox");
  int64_t work = Folder(acct, "Work");
  // The last argument is the parent's id. The tree hangs on these ids and not on the slashes in
  // the names.
  int64_t w1 = Folder(acct, "Work/One", "unknown", 7, work);
  int64_t w11 = Folder(acct, "Work/One/Deep", "unknown", 7, w1);
  int64_t w2 = Folder(acct, "Work/Two", "unknown", 7, work);
  int64_t foreign = Folder(other, "Elsewhere");

  std::vector<int64_t> nested;
  auto walked = GetNestedEmailFolders(acct, work);
  ASSERT_TRUE(walked);
  for (auto& f : *walked) nested.push_back(f.Id);
  // The walk goes depth first and leaves out the starting folder: One, then its child Deep, then
  // Two. Going level by level would give One, Two, Deep.
  EXPECT_EQ(nested, (std::vector<int64_t>{w1, w11, w2}));
  EXPECT_TRUE(GetNestedEmailFolders(acct, w11)->empty());

  // Numbering starts at 6, and only folders of this account use up a number. The foreign id and
  // the unparsable entry are skipped without leaving a gap, so Work gets 7; counting them would
  // have given it 9.
  ASSERT_TRUE(SaveEmailFoldersOrdering(7, acct, {std::to_string(w2), std::to_string(foreign), "junk",
                                                 std::to_string(work), std::to_string(w1)}));
  EXPECT_EQ(GetEmailFolderById(w2)->Ordering, 6);
  EXPECT_EQ(GetEmailFolderById(work)->Ordering, 7);
  EXPECT_EQ(GetEmailFolderById(w1)->Ordering, 8);
  EXPECT_EQ(GetEmailFolderById(foreign)->Ordering, 0);

  std::vector<int64_t> ordered;
  auto listed = GetAllEmailFoldersWithOrdering(7, acct, "", true);
  ASSERT_TRUE(listed);
  for (auto& f : *listed) ordered.push_back(f.Id);
  // Only the top level is listed. Two and One are missing although they have saved orders, and
  // INBOX comes first although it was not in the saved list.
  EXPECT_EQ(ordered, (std::vector<int64_t>{inbox, work}));
  EXPECT_EQ(GetImapIdleFolders(acct)->size(), 1u);
  EXPECT_TRUE(IsInbox(*GetEmailFolderById(inbox)));
  EmailFolder upper;
  upper.FolderType = "Inbox";
  // The type is compared with its case, unlike the folder names in the lookups.
  EXPECT_FALSE(IsInbox(upper));
}

TEST_F(EmailFolderTest, DeletionRemovesTheRowAndItsLinksButNotItsCopies) {
  int64_t acct = Account("a@x.org");
  int64_t gone = Folder(acct, "Gone");
  int64_t keep = Folder(acct, "Keep");
  int64_t conv = Conversation(acct, "c");
  // Storing a copy through the fixture also creates the link between conversation and folder that
  // is checked below.
  auto copy = Email(acct, gone, conv, "m1", 1);
  Email(acct, keep, conv, "m2", 2);
  auto folder = *GetEmailFolderById(gone);
  folder.FullName = "stale name";  // the row as stored is what comes back

  // There are two levels of failure here: the Result fails when the row cannot be read, while
  // outcome tells whether the row delete itself worked.
  auto deleted = DeleteEmailFolder(folder);
  ASSERT_TRUE(deleted) << deleted.error().message;
  EXPECT_TRUE(deleted->outcome);
  EXPECT_EQ(deleted->row.Id, gone);
  EXPECT_EQ(deleted->row.FullName, "Gone");
  EXPECT_FALSE(GetEmailFolderById(gone));
  EXPECT_FALSE(GetKezEmailConversationFolderByConversationIdFolderId(acct, conv, gone));
  EXPECT_TRUE(GetKezEmailConversationFolderByConversationIdFolderId(acct, conv, keep));
  EXPECT_TRUE(GetKezEmailById(copy.Id));  // the copies are the mailbox's to remove

  // A row that cannot be read is the error, and nothing changes.
  KezEmailConversationFolder link;
  // The first deletion removed this link, so it is put back to give the failing call something it
  // could wrongly remove.
  link.EmailAccountId = acct;
  link.ConversationID = conv;
  link.FolderId = gone;
  ASSERT_TRUE(AddKezEmailConversationFolder(link));
  auto again = DeleteEmailFolder(folder);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "<QuerySeter> no row found");
  EXPECT_TRUE(GetKezEmailConversationFolderByConversationIdFolderId(acct, conv, gone));

  // A row delete that fails is the outcome; the links go all the same.
  ASSERT_TRUE(db::Exec("CREATE TRIGGER keep_folder BEFORE DELETE ON folder BEGIN SELECT RAISE(ABORT, 'kept'); END"));
  // The trigger aborts the delete of any folder row for the rest of this test, so Keep's row
  // survives while its link goes.
  auto refused = DeleteEmailFolder(*GetEmailFolderById(keep));
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->outcome);
  EXPECT_TRUE(GetEmailFolderById(keep));
  EXPECT_FALSE(GetKezEmailConversationFolderByConversationIdFolderId(acct, conv, keep));
}

TEST_F(EmailFolderTest, FoldersOfAConversation) {
  int64_t acct = Account("a@x.org");
  int64_t b = Folder(acct, "b");
  int64_t a = Folder(acct, "a");
  int64_t conv = Conversation(acct, "c");
  Email(acct, b, conv, "m1", 300);
  Email(acct, a, conv, "m2", 100);
  ConversationKey key{{"ConversationId", db::V(conv)}, {"EmailAccountId", db::V(acct)}};
  auto all = GetKezEmailFoldersByConversationId(key);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  // Folder b was created first and has the lower id, so the list is not in id order.
  EXPECT_EQ(all->front().Id, a);
  auto latest = GetLatestKezEmailFolderByConversationId(key);
  ASSERT_TRUE(latest && *latest);
  // The latest folder is chosen by the time of the conversation's mail in it: 300 in b against 100
  // in a.
  EXPECT_EQ((*latest)->Id, b);
  auto none = GetLatestKezEmailFolderByConversationId({{"ConversationId", db::V(999)}, {"EmailAccountId", db::V(acct)}});
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // A key without a conversation id gives an empty list, not all the folders of the account.
  EXPECT_TRUE(GetKezEmailFoldersByConversationId({{"EmailAccountId", db::V(acct)}})->empty());
}

}  // namespace
}  // namespace kez::store::testing
