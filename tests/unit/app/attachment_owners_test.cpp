// The start-up step that gives attachment rows left without their copy to a live copy of their
// account, keeps those whose account still holds the message's content for its next copy, and
// removes the files of the rows that go only below the mail folder and only when no stored row
// names them any more.
#include <filesystem>
#include <fstream>

#include "app/database_init.h"
#include "store/email_attachment.h"
#include "support/mail_store_fixture.h"

namespace kez::app {
namespace {

namespace fs = std::filesystem;

class AttachmentOwnersTest : public store::testing::MailStoreTest {
 protected:
  fs::path File(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << p.filename().string();
    return p;
  }
  int64_t Row(int64_t email_id, const std::string& mid, const fs::path& path) {
    store::EmailAttachment r;
    r.EmailId = email_id;
    r.MessageId = mid;
    r.FileName = path.filename().string();
    r.AttachmentPath = path.string();
    EXPECT_TRUE(store::AddEmailAttachment(r));
    return r.Id;
  }
  void Identify(int64_t account, const std::string& mid, const std::string& identifier) {
    auto d = store::GetKezEmailDataByMessageId(account, mid);
    ASSERT_TRUE(d);
    d->Identifier = identifier;
    ASSERT_TRUE(store::UpdateKezEmailDataById(*d));
  }
  int64_t OwnerOf(int64_t row) {
    auto r = store::GetEmailAttachmentById(row);
    return r ? r->EmailId : -1;
  }
};

TEST_F(AttachmentOwnersTest, RowsFindTheirCopyAndOnlyUnnamedFilesBelowTheMailFolderGo) {
  const fs::path root = dir_ / "mail";
  const int64_t account = Account("a@x.org");
  const int64_t inbox = Folder(account, "INBOX", "inbox");
  const int64_t copy = Email(account, inbox, Conversation(account, "kept"), "kept@x", 1).Id;
  Identify(account, "kept@x", "KKKKKKKKKKKKKKKKKKKK");
  const fs::path parts = root / "ACCOUNT" / "attachment" / "KKKKKKKKKKKKKKKKKKKK";
  const fs::path owned = File(parts / "owned.bin");
  const fs::path left = File(parts / "left.bin");
  Row(copy, "kept@x", owned);
  const int64_t left_row = Row(copy + 1000, "kept@x", left);
  const int64_t twice_row = Row(copy + 1000, "kept@x", owned);  // the file has a row already
  // A message whose last copy went (archived, say), its content record still stored: its row
  // and file wait for the message's next copy in the account.
  store::KezEmailData archived;
  archived.EmailAccountId = account;
  archived.MessageId = "archived@x";
  archived.Identifier = "GGGGGGGGGGGGGGGGGGGG";
  ASSERT_TRUE(store::AddKezEmailData(archived));
  const fs::path archived_file = File(root / "ACCOUNT" / "attachment" / "GGGGGGGGGGGGGGGGGGGG" / "archived.bin");
  const int64_t archived_row = Row(copy + 1000, "archived@x", archived_file);
  // A message without content record: no account can own its row, which goes with its file.
  const fs::path gone_file = File(root / "ACCOUNT" / "attachment" / "NNNNNNNNNNNNNNNNNNNN" / "gone.bin");
  const int64_t gone_row = Row(copy + 1000, "gone@x", gone_file);
  // A row that names a file outside the mail folder goes; the file is not the program's to remove.
  const fs::path outside = File(dir_ / "elsewhere" / "attachment" / "NNNNNNNNNNNNNNNNNNNN" / "outside.bin");
  const int64_t outside_row = Row(copy + 1000, "gone@x", outside);

  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    SettleAttachmentOwners(root);
    EXPECT_EQ(OwnerOf(left_row), copy);
    EXPECT_EQ(OwnerOf(archived_row), copy + 1000);
    for (int64_t row : {twice_row, gone_row, outside_row}) EXPECT_FALSE(store::GetEmailAttachmentById(row)) << row;
    EXPECT_TRUE(fs::exists(owned));
    EXPECT_TRUE(fs::exists(left));
    EXPECT_TRUE(fs::exists(archived_file));
    EXPECT_FALSE(fs::exists(gone_file));
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_EQ(Count("SELECT COUNT(*) AS total FROM email_attachment"), 3);
  }

  // The archived message's next copy takes its row up.
  const int64_t next = Email(account, Folder(account, "Archive", "archive"), Conversation(account, "archived"),
                             "archived@x", 1).Id;
  EXPECT_EQ(store::TakeUpAttachmentRows(next), 1);
  EXPECT_EQ(OwnerOf(archived_row), next);
}

}  // namespace
}  // namespace kez::app
