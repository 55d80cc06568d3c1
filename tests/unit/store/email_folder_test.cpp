// Folder lookups, special folders with their fallbacks, orders, the nested walk and deletion.
#include "mail_store_fixture.h"
#include "store/conversation_list.h"
#include "store/email_folder.h"

namespace kez::store::testing {
namespace {

using EmailFolderTest = MailStoreTest;

TEST_F(EmailFolderTest, SpecialFolderLookupsAndFallbacks) {
  using Lookup = EmailFolder (*)(int64_t);
  struct Case {
    const char* name;
    Lookup lookup;
    std::vector<std::pair<std::string, std::string>> folders;  // full name, type (in insert order)
    std::string want;                                           // full name found, "" for none
  };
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
    ASSERT_TRUE(db::Exec("DELETE FROM folder"));
    int64_t acct = Account(std::string(c.name) + "@x.org");
    int64_t other = Account(std::string(c.name) + "@other.org");
    Folder(other, "Trash", "trash");  // another account's folders are never found
    Folder(other, "Sent", "sent");
    for (auto& [full, type] : c.folders) Folder(acct, full, type);
    EmailFolder f = c.lookup(acct);
    EXPECT_EQ(f.FullName, c.want);
    EXPECT_EQ(f.Id == 0, c.want.empty());
  }
}

TEST_F(EmailFolderTest, OrderingNestingAndUserOrder) {
  int64_t acct = Account("a@x.org");
  int64_t other = Account("b@x.org");
  int64_t inbox = Folder(acct, "INBOX", "inbox");
  int64_t work = Folder(acct, "Work");
  int64_t w1 = Folder(acct, "Work/One", "unknown", 7, work);
  int64_t w11 = Folder(acct, "Work/One/Deep", "unknown", 7, w1);
  int64_t w2 = Folder(acct, "Work/Two", "unknown", 7, work);
  int64_t foreign = Folder(other, "Elsewhere");

  std::vector<int64_t> nested;
  for (auto& f : GetNestedEmailFolders(acct, work)) nested.push_back(f.Id);
  EXPECT_EQ(nested, (std::vector<int64_t>{w1, w11, w2}));
  EXPECT_TRUE(GetNestedEmailFolders(acct, w11).empty());

  ASSERT_TRUE(SaveEmailFoldersOrdering(7, acct, {std::to_string(w2), std::to_string(foreign), "junk",
                                                 std::to_string(work), std::to_string(w1)}));
  EXPECT_EQ(GetEmailFolderById(w2)->Ordering, 6);
  EXPECT_EQ(GetEmailFolderById(work)->Ordering, 7);
  EXPECT_EQ(GetEmailFolderById(w1)->Ordering, 8);
  EXPECT_EQ(GetEmailFolderById(foreign)->Ordering, 0);

  std::vector<int64_t> ordered;
  for (auto& f : GetAllEmailFoldersWithOrdering(7, acct, "", true)) ordered.push_back(f.Id);
  EXPECT_EQ(ordered, (std::vector<int64_t>{inbox, work}));
  EXPECT_EQ(GetImapIdleFolders(acct).size(), 1u);
  EXPECT_TRUE(IsInbox(*GetEmailFolderById(inbox)));
  EmailFolder upper;
  upper.FolderType = "Inbox";
  EXPECT_FALSE(IsInbox(upper));
}

TEST_F(EmailFolderTest, DeletionRemovesEveryCopyBeyondOnePage) {
  int64_t acct = Account("a@x.org");
  int64_t big = Folder(acct, "Big");
  int64_t keep = Folder(acct, "Keep");
  int64_t conv = Conversation(acct, "many");
  ASSERT_TRUE(db::Exec("BEGIN"));
  for (int i = 0; i < 1500; ++i) Email(acct, big, conv, "big-" + std::to_string(i), i);
  Email(acct, keep, conv, "kept", 5);
  ASSERT_TRUE(db::Exec("COMMIT"));
  OauthAccessToken tok;
  tok.ResourceOwnerId = 7;
  SetCurrentOauthAccessToken(tok);
  int calls = 0;
  MailStoreHooks hooks;
  hooks.delete_single_email = [&](const KezEmail& e, const std::string& dir, bool notify) {
    ++calls;
    EXPECT_FALSE(notify);
    EXPECT_EQ(dir, GetEmailDir(*GetEmailAccountById(acct)));
    EXPECT_TRUE(DeleteKezEmail(e));
  };
  SetMailStoreHooks(hooks);
  auto folder = *GetEmailFolderById(big);
  ASSERT_TRUE(DeleteEmailFolder(folder));
  EXPECT_EQ(calls, 1500);
  EXPECT_EQ(Count("SELECT COUNT(*) AS total FROM email WHERE folder_id = " + std::to_string(big)), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) AS total FROM email"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) AS total FROM kez_email_conversation_folders WHERE folder_id = " +
                  std::to_string(big)),
            0);
  // A second delete finds no row and touches nothing.
  auto again = DeleteEmailFolder(folder);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "<QuerySeter> no row found");
}

TEST_F(EmailFolderTest, DeletionStopsWhenAPassRemovesNothing) {
  int64_t acct = Account("a@x.org");
  int64_t f = Folder(acct, "Stuck");
  Email(acct, f, Conversation(acct, "s"), "stuck", 1);
  OauthAccessToken tok;
  tok.ResourceOwnerId = 7;
  SetCurrentOauthAccessToken(tok);
  int calls = 0;
  MailStoreHooks hooks;
  hooks.delete_single_email = [&](const KezEmail&, const std::string&, bool) { ++calls; };
  SetMailStoreHooks(hooks);
  ASSERT_TRUE(DeleteEmailFolder(*GetEmailFolderById(f)));
  EXPECT_EQ(calls, 1);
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
  EXPECT_EQ(all->front().Id, a);
  auto latest = GetLatestKezEmailFolderByConversationId(key);
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ((*latest)->Id, b);
  auto none = GetLatestKezEmailFolderByConversationId({{"ConversationId", db::V(999)}, {"EmailAccountId", db::V(acct)}});
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_TRUE(GetKezEmailFoldersByConversationId({{"EmailAccountId", db::V(acct)}})->empty());
}

}  // namespace
}  // namespace kez::store::testing
