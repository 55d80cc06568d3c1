// Readers answer the store's failure as an error: with their table gone, none of them may pass
// an empty list, a zero or "none" off as an answer.
#include <functional>

#include "store/conversation_list.h"
#include "store/email_account.h"
#include "store/email_folder.h"
#include "store/email_group.h"
#include "store/kez_email.h"
#include "store/recipient_email.h"
#include "support/mail_store_fixture.h"

namespace kez::store::testing {
namespace {

// Runs every listed reader twice on a freshly filled store: with its table in place it must
// succeed, and after that table is dropped it must return an error that names it. Fill supplies
// the rows, and each lambda reduces its reader's own result type to a Status so that one loop can
// drive them all. Lambdas that need ids capture the fixture, not the values, so they use the ids
// set by the latest Fill.
class ReadErrorsTest : public MailStoreTest {
 protected:
  void Fill() {
    acct = Account("me@x.org");
    inbox = Folder(acct, "INBOX", "inbox");
    conv = Conversation(acct, "c");
    Email(acct, inbox, conv, "m@x", 10);
    // The message ID, user 1 and a non-empty key match what the "recipient key" case asks for.
    ASSERT_TRUE(FirstOrCreateRecipientEmail({0, 1, "m@x", "To", "KEY"}));
  }
  int64_t acct = 0, inbox = 0, conv = 0;
};

// Keeps success or the error and drops the value. An empty list or a zero inside a successful
// Result therefore still counts as success, which is what the check after the drop must catch.
template <class T>
Status Reported(const Result<T>& r) {
  if (r) return Ok();
  return Fail(r.error());
}

TEST_F(ReadErrorsTest, EveryReaderReportsAMissingTable) {
  struct Case {
    const char* name;
    const char* table;
    std::function<Status()> read;
  };
  const Case cases[] = {
      {"folder copies", "email", [this] { return Reported(GetFolderEmails(7, inbox)); }},
      {"message page", "email",
       [this] { return Reported(GetKezEmailPage({.filter = {{"FolderId", db::V(inbox)}}, .limit = 10})); }},
      {"conversation size", "email", [this] { return Reported(GetConversationNumMessages(conv)); }},
      {"server flags", "email", [this] { return Reported(UpdateKezEmailFlags(acct, inbox, 7, 1, 0, 1)); }},
      {"conversation page", "kez_email_conversations",
       [this] {
         // The folder argument below is read from the folder table and dereferenced on both reads.
         // That works because this case drops only kez_email_conversations.
         ConversationFilter f{{"EmailAccountId", db::V(acct)}, {"FolderId", db::V(inbox)}};
         return Reported(GetKezEmailConversationPage(f, {"latest_time_sent"}, {"desc"}, 0, 10,
                                                     *GetEmailFolderById(inbox), true));
       }},
      {"user's folders", "folder", [this] { return Reported(GetAllEmailFolders(7, acct, "")); }},
      {"top folders", "folder", [this] { return Reported(GetAllEmailFoldersWithoutParent(7, acct)); }},
      {"ordered folders", "folder",
       [this] { return Reported(GetAllEmailFoldersWithOrdering(7, acct, "", false)); }},
      {"inboxes", "folder", [this] { return Reported(GetEmailInboxFolders(acct)); }},
      {"idle folders", "folder", [this] { return Reported(GetImapIdleFolders(acct)); }},
      {"nested folders", "folder", [this] { return Reported(GetNestedEmailFolders(acct, 0)); }},
      {"sent folder", "folder", [this] { return Reported(GetEmailSentFolder(acct)); }},
      {"spam folder", "folder", [this] { return Reported(GetEmailSpamFolder(acct)); }},
      {"drafts folder", "folder", [this] { return Reported(GetEmailDraftFolder(acct)); }},
      {"trash folder", "folder", [this] { return Reported(GetEmailTrashFolder(acct)); }},
      {"archive folder", "folder", [this] { return Reported(GetEmailArchiveFolder(acct)); }},
      {"recipients", "recipient_email", [] { return Reported(GetEmailRecipientsByMessageId("m@x")); }},
      {"recipient key", "recipient_email",
       [] { return Reported(GetRecipientEmailByMessageIdForPublicKey("m@x", 1)); }},
      {"recipient in conversation", "recipient_email",
       [this] { return Reported(CheckEmailRecipientExistsForConversation(conv, "a@x.org")); }},
      {"owner's accounts", "email_account", [] { return Reported(GetEmailAccountsByKezUserId(7, "")); }},
      {"owner's other accounts", "email_account",
       [] { return Reported(GetEmailAccountsByKezUserIdExcept(7, "me@x.org")); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case dropped a table, so the store is torn down and set up again before each
    // one. The last round's store is left for the framework's own TearDown.
    TearDown();
    SetUp();
    Fill();
    // Success here shows that the query and its arguments work on this data, so the later failure
    // can be put down to the missing table.
    auto before = c.read();
    EXPECT_TRUE(before) << before.error().message;
    ASSERT_TRUE(db::Exec(std::string("DROP TABLE ") + c.table));
    auto after = c.read();
    // Must be an ASSERT, because the next line reads the error, which a successful result does not
    // have.
    ASSERT_FALSE(after);
    EXPECT_NE(after.error().message.find(c.table), std::string::npos) << after.error().message;
  }
}

}  // namespace
}  // namespace kez::store::testing
