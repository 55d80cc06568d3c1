// On-demand body download against real Dovecot: a copy stored from its headers is completed
// from its server message; a copy whose message has its body through another folder needs no
// server; a UID the server no longer has leaves the copy pending; failures before the fetch.
#include "sync/pending_bodies.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "integration/sync/imap_account_fixture.h"
#include "store/kez_email.h"
#include "store/kez_email_data.h"
#include "util/runtime_settings.h"

namespace kez::sync {
namespace {

using namespace testing;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class PendingBodyTest : public ImapAccountTest {
 protected:
  void SetUp() override {
    ImapAccountTest::SetUp();
    root_ = dir_ / "mail";
    std::filesystem::create_directories(root_);
    runtime::Set("kez_mail_dir", root_.string());
  }
  // A copy of `message_id` in the folder, stored from its headers only, with its content record.
  store::KezEmail HeaderOnlyCopy(const store::EmailAccount& account, const store::EmailFolder& folder,
                                 const std::string& message_id, const std::string& uid) {
    store::KezEmail copy;
    copy.EmailAccountId = account.Id;
    copy.FolderId = folder.Id;
    copy.KezUserId = static_cast<int>(kUser);
    copy.MessageId = message_id;
    copy.Identifier = "copy-" + message_id + "-" + std::to_string(folder.Id);
    copy.UniqueIdentifier = uid;
    EXPECT_TRUE(store::AddKezEmail(copy));
    if (!store::GetKezEmailDataByMessageId(account.Id, message_id)) {
      store::KezEmailData data;
      data.EmailAccountId = account.Id;
      data.MessageId = message_id;
      data.Identifier = "data-" + message_id;
      EXPECT_TRUE(store::AddKezEmailData(data));
    }
    return copy;
  }
  store::EmailFolder AddFolder(const store::EmailAccount& account, const std::string& full_name) {
    store::EmailFolder f;
    f.FullName = f.Name = full_name;
    f.FolderEmailAccountId = static_cast<int>(account.Id);
    f.KezUserId = static_cast<int>(kUser);
    EXPECT_TRUE(store::AddEmailFolder(f));
    return f;
  }
  std::filesystem::path root_;
};

TEST_F(PendingBodyTest, HeaderOnlyCopyIsFilledFromTheServer) {
  auto c = Connect(*plain_, "pl4");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Create("Archive"));
  auto appended = c->Append("INBOX", {"\\Flagged"}, std::nullopt,
                            Message("Body please", "body@x",
                                    "Content-Type: multipart/mixed; boundary=\"m\"\r\n\r\n"
                                    "--m\r\nContent-Type: text/plain\r\n\r\nthe awaited body\r\n"
                                    "--m\r\nContent-Type: application/pdf\r\n"
                                    "Content-Disposition: attachment; filename=\"a.pdf\"\r\n"
                                    "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0=\r\n--m--\r\n"));
  ASSERT_TRUE(appended);
  auto account = AddAccount(*plain_, "pl4");
  auto inbox = AddFolder(account, "INBOX");
  auto archive = AddFolder(account, "Archive");
  store::KezUser user;
  user.KezId = static_cast<int>(kUser);

  auto copy = HeaderOnlyCopy(account, inbox, "body@x", std::to_string(appended->uid));
  auto got = DownloadPendingEmailByImap(user, account, copy, false);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->IsDownloaded, 1);
  EXPECT_EQ(got->IsFlagged, 1);
  EXPECT_EQ(got->IsRead, 0);
  auto data = store::GetKezEmailDataByMessageId(account.Id, "body@x");
  ASSERT_TRUE(data);
  EXPECT_EQ(data->IsDownloaded, 1);
  EXPECT_EQ(data->HasAttachments, 1);
  ASSERT_FALSE(data->PlainTextMessageFileName.empty());
  EXPECT_NE(ReadFile(data->PlainTextMessageFileName).find("the awaited body"), std::string::npos);
  // Read-only: the server's message did not become \Seen.
  ASSERT_TRUE(c->Select("INBOX", true));
  auto unseen = c->UidSearch(imap::SearchCriteria().Unseen());
  ASSERT_TRUE(unseen);
  EXPECT_EQ(unseen->size(), 1u);

  // Another copy of the same message in another folder is marked downloaded at once, even
  // though its UID names nothing on the server.
  auto second = HeaderOnlyCopy(account, archive, "body@x", "999");
  got = DownloadPendingEmailByImap(user, account, second, false);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->IsDownloaded, 1);
  EXPECT_EQ(store::GetKezEmailById(second.Id)->IsDownloaded, 1);

  // A UID gone from the server: nothing fetched, the copy comes back still pending.
  auto gone = HeaderOnlyCopy(account, inbox, "gone@x", "4000");
  got = DownloadPendingEmailByImap(user, account, gone, false);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->IsDownloaded, 0);
  EXPECT_EQ(store::GetKezEmailDataByMessageId(account.Id, "gone@x")->IsDownloaded, 0);

  // Failures before the fetch: an empty folder, an account that cannot log in.
  auto empty = HeaderOnlyCopy(account, archive, "empty@x", "1");
  auto st = DownloadPendingEmailByImap(user, account, empty, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "No Message in this folder");
  auto settings = Settings(account);
  settings.IsAuthenticated = 0;
  ASSERT_TRUE(store::UpdateEmailSettingsById(settings));
  st = DownloadPendingEmailByImap(user, account, gone, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "Not authenticated");
}

}  // namespace
}  // namespace kez::sync
