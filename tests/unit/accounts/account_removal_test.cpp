// Removal of one mail account on a real store: its rows, its jobs and its mail folder go; another
// account's stay, and so does a mail folder that another account row still names.
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "accounts/account_setup.h"
#include "jobs/kinds.h"
#include "jobs/outgoing_kinds.h"
#include "jobs/task.h"
#include "store/email_account.h"
#include "store/email_attachment.h"
#include "store/email_settings.h"
#include "support/mail_store_fixture.h"
#include "util/runtime_settings.h"

namespace kez::accounts {
namespace {

using namespace kez::store;

class AccountRemovalTest : public store::testing::MailStoreTest {
 protected:
  void RegisterMoreTables() override { ASSERT_TRUE(db::Register(jobs::Task::Table())); }
  void SetUp() override {
    MailStoreTest::SetUp();
    if (HasFatalFailure()) return;
    runtime::Set("kez_mail_dir", (dir_ / "mail").string());
  }

  // An account with settings, an inbox holding one message, its mail folder on disk, and a job
  // of every kind that names the account or its message.
  int64_t StoredAccount(const std::string& address, int kez_user = 7) {
    int64_t id = Account(address, kez_user);
    EmailSettings s;
    s.EmailAccountId = id;
    s.IncomingServerHost = "imap.example.org";
    EXPECT_TRUE(AddEmailSettings(s));
    int64_t inbox = Folder(id, "INBOX", "inbox", kez_user);
    KezEmail e = Email(id, inbox, Conversation(id, address), "m@" + address, 10, "Sender", "s@example.org", 1,
                       kez_user);
    auto folder = MailDir(address);
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "body.txt") << "text";

    jobs::CheckEmailTask check;
    check.EmailAccountId = id;
    jobs::AfterEmailAuthenticationTask first;
    first.EmailAccountId = id;
    jobs::UploadedEmailsTask send;
    send.EmailId = e.Id;
    jobs::SendKezEncryptedEmailTask upload;
    upload.EmailId = e.Id;
    jobs::CopyToImapFolderTask copy;
    copy.EmailId = e.Id;
    for (jobs::MsgQ* job : std::initializer_list<jobs::MsgQ*>{&check, &first, &send, &upload, &copy}) Queue(*job);
    return id;
  }
  void Queue(jobs::MsgQ& job, const char* status = jobs::kPending) {
    jobs::Task task;
    task.Topic = job.Topic();
    task.Status = status;
    auto input = jobs::EncodeJob(job);
    ASSERT_TRUE(input);
    task.Input = *input;
    ASSERT_TRUE(queue.Publish(task));
  }
  std::filesystem::path MailDir(const std::string& address) {
    EmailAccount a;
    a.EmailAccountEmail = address;
    return dir_ / "mail" / GetEmailDir(a);
  }
  int64_t Rows(const std::string& table, const std::string& column, int64_t account) {
    return Count("SELECT COUNT(*) AS total FROM " + table + " WHERE " + column + " = " + std::to_string(account));
  }
  jobs::TaskQueue queue;
};

TEST_F(AccountRemovalTest, RemovesTheAccountsRowsJobsAndFolderOnly) {
  const int64_t gone = StoredAccount("gone@x.org");
  const int64_t kept = StoredAccount("kept@x.org");
  // A job the account does not appear in, and a row whose input is not JSON, stay.
  jobs::CheckContactsTask contacts;
  Queue(contacts);
  jobs::Task odd;
  odd.Topic = "CheckEmailTask";
  odd.Status = jobs::kFailed;
  odd.Input = "not json";
  ASSERT_TRUE(queue.Publish(odd));

  auto account = GetEmailAccountById(gone);
  ASSERT_TRUE(account);
  ASSERT_TRUE(RemoveEmailAccountData(*account));

  for (int64_t id : {gone, kept}) {
    SCOPED_TRACE(id == gone ? "removed account" : "other account");
    const int64_t want = id == gone ? 0 : 1;
    EXPECT_EQ(Rows("email_account", "id", id), want);
    EXPECT_EQ(Rows("email_settings", "email_account_id", id), want);
    EXPECT_EQ(Rows("folder", "folder_email_account_id", id), want);
    EXPECT_EQ(Rows("email", "email_account_id", id), want);
    EXPECT_EQ(Rows("kez_email_data", "email_account_id", id), want);
  }
  // The five jobs of the kept account, the contacts job and the unreadable row.
  EXPECT_EQ(Count("SELECT COUNT(*) AS total FROM task"), 7);
  EXPECT_EQ(Count("SELECT COUNT(*) AS total FROM task WHERE input LIKE '%\"EmailAccountId\":" + std::to_string(gone) +
                  ",%'"),
            0);
  EXPECT_FALSE(std::filesystem::exists(MailDir("gone@x.org")));
  EXPECT_TRUE(std::filesystem::exists(MailDir("kept@x.org") / "body.txt"));
}

// One message in two accounts of the user, each with its attachment rows and files, and a row of
// the kept account that an earlier version left with a copy that went: the removal takes the
// removed account's rows and files only.
TEST_F(AccountRemovalTest, KeepsTheOtherAccountsAttachmentsOfTheSameMessage) {
  const int64_t gone = StoredAccount("gone@x.org");
  const int64_t kept = StoredAccount("kept@x.org");
  const std::string mid = "list@x";
  auto attach = [&](int64_t account, const std::string& address, int64_t email_id, const std::string& name) {
    auto data = GetKezEmailDataByMessageId(account, mid);
    EXPECT_TRUE(data);
    if (!data) return std::filesystem::path();
    if (data->Identifier.empty()) {
      data->Identifier = "ID" + std::to_string(account) + std::string(17, 'x');
      EXPECT_TRUE(UpdateKezEmailDataById(*data));
    }
    const auto file = MailDir(address) / "attachment" / data->Identifier / name;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << name;
    EmailAttachment row;
    row.EmailId = email_id;
    row.MessageId = mid;
    row.FileName = name;
    row.AttachmentPath = file.string();
    EXPECT_TRUE(AddEmailAttachment(row));
    return file;
  };
  std::map<int64_t, int64_t> copy;
  for (int64_t account : {gone, kept}) {
    auto inbox = GetAllEmailFolder({.filter = {{"FolderEmailAccountId", db::V(account)}}, .limit = -1});
    ASSERT_TRUE(inbox && inbox->size() == 1);
    copy[account] = Email(account, inbox->front().Id, Conversation(account, "list"), mid, 20).Id;
  }
  const auto gone_file = attach(gone, "gone@x.org", copy[gone], "plan.bin");
  const auto kept_file = attach(kept, "kept@x.org", copy[kept], "plan.bin");
  const auto kept_left = attach(kept, "kept@x.org", 999999, "left.bin");

  auto account = GetEmailAccountById(gone);
  ASSERT_TRUE(account);
  ASSERT_TRUE(RemoveEmailAccountData(*account));
  EXPECT_FALSE(std::filesystem::exists(gone_file));
  EXPECT_TRUE(std::filesystem::exists(kept_file));
  EXPECT_TRUE(std::filesystem::exists(kept_left));
  auto rows = GetAllEmailAttachment({.filter = {{"MessageId", db::V(mid)}}, .limit = -1});
  ASSERT_TRUE(rows);
  std::set<std::string> paths;
  for (const auto& r : *rows) paths.insert(r.AttachmentPath);
  EXPECT_EQ(paths, (std::set<std::string>{kept_file.string(), kept_left.string()}));
}

// The mail folder is named after the address: while a friend's account row has the same address,
// the folder is not the removed row's alone and stays.
TEST_F(AccountRemovalTest, KeepsAMailFolderThatAnotherAccountOfTheAddressNames) {
  const int64_t mine = StoredAccount("same@x.org", 7);
  Account("same@x.org", 8);
  auto account = GetEmailAccountById(mine);
  ASSERT_TRUE(account);
  ASSERT_TRUE(RemoveEmailAccountData(*account));
  EXPECT_EQ(Rows("email_account", "id", mine), 0);
  EXPECT_TRUE(std::filesystem::exists(MailDir("same@x.org") / "body.txt"));
}

}  // namespace
}  // namespace kez::accounts
