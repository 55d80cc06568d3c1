// The store of a pending copy's body against what other copies of the message left: a body one
// copy already brought is never written over by a later answer, a copy whose content record
// went gets it back from its download, and a copy moved while its body was fetched stays moved.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "store/email_attachment.h"
#include "store/email_folder.h"
#include "store/email_group.h"
#include "store/kez_email_data.h"
#include "support/mail_store_fixture.h"
#include "support/stored_message.h"
#include "sync/body_store.h"
#include "util/runtime_settings.h"

namespace kez::sync {
namespace {

namespace fs = std::filesystem;

const std::string kAttachment(6000, 'a');

std::string Raw(const std::string& attachment) {
  return "From: Sender <s@x.org>\r\nTo: me@x.org\r\nSubject: kept\r\nMessage-ID: <kept@x>\r\n"
         "Date: Tue, 01 Dec 2026 09:00:00 +0000\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
         "--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nthe whole body\r\n"
         "--b1\r\nContent-Type: application/octet-stream; name=\"a.bin\"\r\n"
         "Content-Disposition: attachment; filename=\"a.bin\"\r\n\r\n" +
         attachment + "\r\n--b1--\r\n";
}

std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

class PendingBodyTest : public store::testing::MailStoreTest {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    runtime::Set("kez_mail_dir", (dir_ / "mail").string());
    acct = Account("me@x.org");
    inbox = Folder(acct, "INBOX", "inbox");
    work = Folder(acct, "Work");
    user.KezId = 7;
  }
  void TearDown() override {
    runtime::Set("kez_mail_dir", "");
    MailStoreTest::TearDown();
  }
  // The copy's stored text as it now reads: its record's body and its attachment's bytes.
  std::pair<std::string, std::string> Stored() {
    auto d = store::GetKezEmailDataByMessageId(acct, "kept@x");
    EXPECT_TRUE(d);
    if (!d) return {};
    auto files = store::GetEmailAttachmentsOfMessage(acct, "kept@x");
    EXPECT_TRUE(files && files->size() == 1u);
    return {FileText(d->PlainTextMessageFileName), files && !files->empty() ? FileText(files->front().AttachmentPath) : ""};
  }
  Status Download(const store::KezEmail& copy, const std::string& raw) {
    imap::FetchMessage fetched;
    fetched.uid = static_cast<uint32_t>(std::stoul(copy.UniqueIdentifier));
    fetched.flags = std::vector<std::string>{"\\Seen"};
    fetched.sections[""] = raw;
    auto account = store::GetEmailAccountById(acct);
    EXPECT_TRUE(account);
    return DownloadPendingEmail(user, copy, fetched, false, *account, raw, "[test] ");
  }
  // A second copy of the message, in Work, left pending (as the header store of a moved message
  // leaves it); made by the production store and then marked pending.
  store::KezEmail PendingCopyInWork(uint32_t uid) {
    auto copy = kez::testing::StoreFetched(acct, work, Raw(kAttachment), uid);
    EXPECT_TRUE(db::Exec("UPDATE email SET is_downloaded = 0 WHERE id = ?", {db::V(copy.Id)}));
    copy.IsDownloaded = 0;
    return copy;
  }

  store::KezUser user;
  int64_t acct = 0, inbox = 0, work = 0;
};

// An answer cut short (the message moved away between two pieces) reaches a pending copy whose
// message another copy already stored whole: the whole body stays, and the copy is downloaded.
TEST_F(PendingBodyTest, ABodyAlreadyStoredIsNotWrittenOverByALaterShorterAnswer) {
  kez::testing::StoreFetched(acct, inbox, Raw(kAttachment), 1);
  const auto whole = Stored();
  ASSERT_EQ(whole.second, kAttachment);
  auto pending = PendingCopyInWork(2);

  ASSERT_TRUE(Download(pending, Raw(kAttachment.substr(0, 1000))));
  EXPECT_EQ(Stored(), whole);
  EXPECT_EQ(store::GetKezEmailById(pending.Id)->IsDownloaded, 1);
}

// A copy whose record went (removed under it by a removal that raced its store, or a kill) gets
// a record again from its download, with its body, instead of failing at every pass.
TEST_F(PendingBodyTest, ACopyWithoutItsRecordGetsItAgainFromItsDownload) {
  auto pending = PendingCopyInWork(1);
  ASSERT_TRUE(db::Exec("DELETE FROM kez_email_data WHERE message_id = 'kept@x'"));

  auto st = Download(pending, Raw(kAttachment));
  ASSERT_TRUE(st) << st.error().message;
  auto d = store::GetKezEmailDataByMessageId(acct, "kept@x");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->IsDownloaded, 1);
  EXPECT_EQ(d->FromEmailAddress, "s@x.org");
  auto [body, attachment] = Stored();
  EXPECT_NE(body.find("the whole body"), std::string::npos) << body;
  EXPECT_EQ(attachment, kAttachment);
  EXPECT_EQ(store::GetKezEmailById(pending.Id)->IsDownloaded, 1);
}

// A body download read its copy in Work, and a move took the copy to the inbox (new identifier,
// no UID) before the download stored what it fetched: the content is stored, and the copy stays
// where the move put it, for the inbox's pass to give its UID. Before, the download wrote back
// the copy as it had read it, in Work under its old UID, and the inbox lost its row.
class MovedWhileFetchedTest : public PendingBodyTest, public ::testing::WithParamInterface<bool> {};

TEST_P(MovedWhileFetchedTest, TheCopyStaysWhereTheMoveTookIt) {
  const bool record_holds_body = GetParam();  // another copy brought the body first
  auto read = PendingCopyInWork(2);
  if (!record_holds_body)
    ASSERT_TRUE(db::Exec("UPDATE kez_email_data SET is_downloaded = 0 WHERE message_id = 'kept@x'"));
  auto target = store::GetEmailFolderById(inbox);
  ASSERT_TRUE(target);
  store::KezEmail moved = read;
  ASSERT_TRUE(store::CloneEmailToNewFolder(moved, *target));

  auto st = Download(read, Raw(kAttachment));
  ASSERT_TRUE(st) << st.error().message;
  auto now = store::GetKezEmailById(read.Id);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->FolderId, inbox);
  EXPECT_EQ(now->Identifier, moved.Identifier);
  EXPECT_EQ(now->UniqueIdentifier, "");
  auto d = store::GetKezEmailDataByMessageId(acct, "kept@x");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->IsDownloaded, 1);
  EXPECT_EQ(Stored().second, kAttachment);
}

INSTANTIATE_TEST_SUITE_P(RecordWholeOrNot, MovedWhileFetchedTest, ::testing::Bool());

}  // namespace
}  // namespace kez::sync
