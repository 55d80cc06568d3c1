// The user clean-up after an account deletion with a real scheduler and job queue, the mail-store
// wipe and the migration that triggers it, on a real store.
#include <fstream>

#include "accounts/account_cleanup.h"
#include "jobs/scheduler.h"
#include "jobs/task.h"
#include "store/body_preview.h"
#include "store/safe_body.h"
#include "store/email_attachment.h"
#include "store/email_settings.h"
#include "store/recipient_email.h"
#include "store/version.h"
#include "support/mail_store_fixture.h"

namespace kez::accounts {
namespace {

using namespace kez::store;

// Tests start from the bare store that the base fixture sets up and call SetUpUserWithJobs
// themselves. The clean-up gets this fixture's own scheduler and queue, so a test can look at both
// after the call.
class AccountDeletionTest : public store::testing::MailStoreTest {
 protected:
  // SetUpUserWithJobs publishes into this table and the tests count its rows, so it has to be
  // registered along with the store's own tables.
  void RegisterMoreTables() override { ASSERT_TRUE(db::Register(jobs::Task::Table())); }
  // The scheduler is a member and outlives TearDown, so it is stopped before the store goes;
  // otherwise its thread would still be live without a database. Stop also runs here on a
  // scheduler that a test or the clean-up has already stopped.
  void TearDown() override {
    cron.Stop();
    MailStoreTest::TearDown();
  }
  // Leaves one user with KezId 7, one account, one token row, four job rows and a running
  // scheduler. The counts in the tests rest on these numbers.
  void SetUpUserWithJobs() {
    KezUser u;
    u.KezId = 7;
    ASSERT_TRUE(AddKezUser(u));
    Account("me@x.org", 7, 1);
    OauthAccessToken t;
    t.ResourceOwnerId = 7;
    t.ClientToken = "client";
    ASSERT_TRUE(AddOauthAccessToken(t));
    // Far-off firings: the entries are only looked at, never run.
    for (const char* name : kPeriodicJobNames) ASSERT_TRUE(cron.Set(name, "0 0 0 1 1 *", [] {}));
    // This entry stands for a job that does not belong to the user: it must outlast the clean-up,
    // which takes away the names in kPeriodicJobNames.
    ASSERT_TRUE(cron.Set("UpdateCheckTask", "0 0 0 1 1 *", [] {}));
    cron.Start();
    // One row in each of four states, so a clean-up that skipped, say, running or finished jobs
    // would leave a count above 0.
    for (const char* status : {jobs::kPending, jobs::kRunning, jobs::kFailed, jobs::kSuccess}) {
      jobs::Task task;
      task.Topic = std::string("Topic-") + status;
      task.Status = status;
      task.Input = "{}";
      ASSERT_TRUE(queue.Publish(task));
    }
  }
  jobs::Scheduler cron;
  jobs::TaskQueue queue;
};

TEST_F(AccountDeletionTest, RemovesUserTokensPeriodicJobsAndJobRowsOfAKnownUserOnly) {
  struct Case {
    const char* name;
    int64_t kez_id;
    bool removed;
  };
  const Case cases[] = {{"known user", 7, true}, {"unknown user", 8, false}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a full store again, since the clean-up empties it. The framework has already
    // run SetUp once and runs TearDown after the last case, so calling them in this order keeps
    // the pairs matched.
    TearDown();
    SetUp();
    SetUpUserWithJobs();
    ProcessAccountDeletion(c.kez_id, cron, queue);
    // The lookup is for user 7 in both cases, not for c.kez_id: clean-up for the unknown user 8
    // must leave user 7 and everything stored with it in place.
    EXPECT_EQ(GetKezUserByKezId(7).has_value(), !c.removed);
    EXPECT_EQ(Count("SELECT COUNT(*) AS total FROM email_account"), c.removed ? 0 : 1);
    EXPECT_EQ(Count("SELECT COUNT(*) AS total FROM oauth_access_tokens"), c.removed ? 0 : 1);
    EXPECT_EQ(Count("SELECT COUNT(*) AS total FROM task"), c.removed ? 0 : 4);
    for (const char* name : kPeriodicJobNames) EXPECT_EQ(cron.Has(name), !c.removed) << name;
    EXPECT_TRUE(cron.Has("UpdateCheckTask"));
    // After the known user's clean-up the scheduler is expected to stand still, although
    // UpdateCheckTask is still registered; for an unknown user it keeps running.
    EXPECT_EQ(cron.Running(), !c.removed);
  }
}

// The user's entries must go even when the scheduler is not running, and removing them must not
// start it.
TEST_F(AccountDeletionTest, StoppedSchedulerStaysStopped) {
  SetUpUserWithJobs();
  cron.Stop();
  ProcessAccountDeletion(7, cron, queue);
  EXPECT_FALSE(cron.Running());
  EXPECT_EQ(cron.Names(), std::vector<std::string>{"UpdateCheckTask"});
}

// A store holding mail in two accounts, a login and files below the mail root.
class WipeTest : public store::testing::MailStoreTest {
 protected:
  // Both addresses get one row of each kind of mail data, so a table that the wipe keeps per
  // account counts 2 afterwards. The user and the login are added once, after the loop.
  void SetUp() override {
    MailStoreTest::SetUp();
    mail_root = dir_ / "mail";
    std::filesystem::create_directories(mail_root / "ABCDEF" / "attachment");
    std::ofstream(mail_root / "ABCDEF" / "attachment" / "file.bin") << "content";
    for (auto address : {"one@x.org", "two@y.org"}) {
      int64_t acct = Account(address);
      EmailSettings s;
      s.EmailAccountId = acct;
      s.IsAuthenticated = 1;
      s.AccessToken = "access";
      s.RefreshToken = "refresh";
      s.IncomingServerHost = "imap.x.org";
      ASSERT_TRUE(AddEmailSettings(s));
      int64_t inbox = Folder(acct, "INBOX", "inbox");
      int64_t conv = Conversation(acct, address);
      Email(acct, inbox, conv, std::string("m@") + address, 10);
      EmailAttachment att;
      att.MessageId = std::string("m@") + address;
      att.FileName = "a.txt";
      ASSERT_TRUE(AddEmailAttachment(att));
      RecipientEmail r;
      r.MessageId = att.MessageId;
      r.EmailUserId = 1;
      r.RecipientType = "From";
      ASSERT_TRUE(FirstOrCreateRecipientEmail(r));
      BodyPreview p;
      // Only the row is stored; no file is written at this path, nor at the one of the sanitised
      // body below.
      p.FilePath = (mail_root / address / "body.txt").string();
      p.Preview = "text of the message";
      ASSERT_TRUE(SaveBodyPreview(p));
      SafeBody b;
      b.FilePath = (mail_root / address / "body.html").string();
      b.EmailAccountId = acct;
      b.Html = "<p>text of the message</p>";
      ASSERT_TRUE(SaveSafeBody(b));
    }
    KezUser u;
    u.KezId = 7;
    ASSERT_TRUE(AddKezUser(u));
    OauthAccessToken t;
    t.ResourceOwnerId = 7;
    t.ClientToken = "client";
    ASSERT_TRUE(AddOauthAccessToken(t));
    // Storing the token row and making it the current login are separate steps, and the wipe has
    // to undo both: the tests check the table as well as GetCurrentKezUserId.
    SetCurrentOauthAccessToken(t);
  }
  void RegisterMoreTables() override { ASSERT_TRUE(db::Register(Version::Table())); }
  void StoreVersion(const std::string& v) {
    Version row;
    row.AppVersion = v;
    ASSERT_TRUE(AddVersion(row));
  }
  // SetUp gives each of the two accounts an inbox, so an empty folder table means that the wipe
  // ran.
  bool Wiped() { return Count("SELECT COUNT(*) AS total FROM folder") == 0; }
  std::filesystem::path mail_root;
};

TEST_F(WipeTest, WipeClearsMailDataAndLoginsButKeepsAccounts) {
  WipeOutEmailAccountData(mail_root);
  struct Case {
    const char* table;
    int64_t want;
  };
  const Case cases[] = {
      {"email", 0},
      {"recipient_email", 0},
      {"email_attachment", 0},
      {"folder", 0},
      {"kez_email_data", 0},
      {"kez_email_conversation_folders", 0},
      {"body_preview", 0},  // kept previews hold message text
      {"safe_body", 0},     // and so do kept sanitised bodies
      {"oauth_access_tokens", 0},
      // What stays: accounts, their (reset) settings, users and conversations.
      {"email_account", 2},
      {"email_settings", 2},
      {"kez_user", 1},
      {"kez_email_conversations", 2},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.table);
    EXPECT_EQ(Count(std::string("SELECT COUNT(*) AS total FROM ") + c.table), c.want);
  }
  // The settings rows stay, but the login flag and both tokens are cleared while the server host
  // is kept, so an account can log in again without being set up anew.
  EXPECT_EQ(Count("SELECT COUNT(*) AS total FROM email_settings WHERE is_authenticated = 0 AND access_token = '' AND "
                  "refresh_token = '' AND incoming_server_host = 'imap.x.org'"),
            2);
  EXPECT_FALSE(GetCurrentOauthAccessToken());
  EXPECT_EQ(GetCurrentKezUserId(), 0);
  EXPECT_TRUE(std::filesystem::is_directory(mail_root));
  EXPECT_TRUE(std::filesystem::is_empty(mail_root));

  // The dropped tables are back and take new mail.
  int64_t acct = GetEmailAccountById(1)->Id;
  int64_t inbox = Folder(acct, "INBOX", "inbox");
  Email(acct, inbox, Conversation(acct, "again"), "new@x", 20);
  // Exactly 1 shows two things: the new message was stored and neither of the two old ones came
  // back with the table.
  EXPECT_EQ(Count("SELECT COUNT(*) AS total FROM email"), 1);
  RecipientEmail r;
  r.MessageId = "new@x";
  EXPECT_TRUE(FirstOrCreateRecipientEmail(r));
}

TEST_F(WipeTest, WipeGoesOnAfterAFailedStep) {
  // Without the folder table its step fails; the steps after it still run.
  ASSERT_TRUE(db::Exec("DROP TABLE folder"));
  WipeOutEmailAccountData(mail_root);
  EXPECT_EQ(Count("SELECT COUNT(*) AS total FROM kez_email_data"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) AS total FROM oauth_access_tokens"), 0);
  EXPECT_TRUE(std::filesystem::is_empty(mail_root));
  EXPECT_EQ(Count("SELECT COUNT(*) AS total FROM folder"), 0);  // made again by the schema sync
}

TEST_F(WipeTest, WipeWithoutMailRootRemovesNoFolder) {
  // Run from a folder of the test's own, so a wrong removal could only reach that.
  auto cwd = dir_ / "cwd";
  std::filesystem::create_directories(cwd);
  std::ofstream(cwd / "keep.txt") << "keep";
  auto previous = std::filesystem::current_path();
  // The empty root and "." would both resolve against the working directory, which belongs to the
  // whole process. It is put back at the end because this folder goes with the fixture; the loop
  // uses EXPECT, not ASSERT, so a failed check cannot skip that.
  std::filesystem::current_path(cwd);
  for (const char* root : {"", "."}) {
    SCOPED_TRACE(root);
    WipeOutEmailAccountData(root);
    EXPECT_TRUE(std::filesystem::exists(cwd / "keep.txt"));
    EXPECT_TRUE(std::filesystem::exists(mail_root / "ABCDEF" / "attachment" / "file.bin"));
    // A root that names no mail folder holds back only the removal of files; the tables are still
    // emptied.
    EXPECT_TRUE(Wiped());
  }
  std::filesystem::current_path(previous);
}

TEST_F(WipeTest, MigrationWipesOnlyStoresOfVersionsBefore211) {
  struct Case {
    std::optional<std::string> stored;  // none: empty version table
    bool ok;
    bool wiped;
  };
  const Case cases[] = {
      {"2.1.0", true, true},  {"2.0.9", true, true},   {"1.9", true, true},      {"2.1.1", true, false},
      {"2.2.3", true, false}, {"2.10.0", true, false}, {std::nullopt, true, false},
      {"two.one", false, false}, {"", false, false}, {"2.1.x", false, false},
      // Pre-release and build parts: a pre-release of 2.1.1 is older than 2.1.1, a build is ignored.
      {"2.1.1-rc1", true, true},  {"2.1.1beta", true, true},   {"v2.1.0", true, true},
      {"2.1.1+build.7", true, false}, {"2.1.1.0", true, false}, {"2.1.2-rc1", true, false},
      {"2.1.1-", false, false},  {"2.1.1+", false, false},     {"2.1.1-r c", false, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("(no row)"));
    TearDown();
    SetUp();
    if (c.stored) StoreVersion(*c.stored);
    auto s = MigrateToEmailConversation(mail_root);
    EXPECT_EQ(static_cast<bool>(s), c.ok) << (s ? "" : s.error().message);
    EXPECT_EQ(Wiped(), c.wiped);
    // Mail rows, login and files are checked against the same flag as the folders, so a wipe that
    // did only part of its work fails the case.
    EXPECT_EQ(Count("SELECT COUNT(*) AS total FROM email") == 0, c.wiped);
    EXPECT_EQ(GetCurrentKezUserId() == 0, c.wiped);
    EXPECT_EQ(std::filesystem::exists(mail_root / "ABCDEF"), !c.wiped);
  }
}

// Differs from the empty version table among the cases above: here the table itself is missing,
// and that too must count as success and leave the mail alone.
TEST_F(WipeTest, MigrationWithoutVersionTableDoesNothing) {
  ASSERT_TRUE(db::Exec("DROP TABLE version"));
  EXPECT_TRUE(MigrateToEmailConversation(mail_root));
  EXPECT_FALSE(Wiped());
}

}  // namespace
}  // namespace kez::accounts
