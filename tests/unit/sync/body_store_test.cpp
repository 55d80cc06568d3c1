// The store of a pending copy's body against what other copies of the message left: a body one
// copy already brought is never written over by a later answer, a copy whose content record
// went gets it back from its download, and a copy moved while its body was fetched, or while the
// service was asked about it, stays moved.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "net/http_client.h"
#include "service/api_sdk.h"
#include "store/email_attachment.h"
#include "store/email_folder.h"
#include "store/email_group.h"
#include "store/kez_email_data.h"
#include "support/fake_service_login.h"
#include "support/mail_store_fixture.h"
#include "support/stored_message.h"
#include "sync/body_store.h"
#include "sync/service_import.h"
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

// A copy read before a wait, and a move that took it to the inbox (new identifier, no UID)
// before the write that followed the wait: the content is stored, and the copy stays where the
// move put it, for the inbox's pass to give its UID. Before, the writes put back the copy as
// they had read it, in Work under its old UID, and the inbox lost its row; when that row was the
// message's only copy, the next pass of Work dropped it with the content record (for a message
// the service holds: its body, serial and takeover state).
//  - a body download (the record holding the body already, or not), the move made while the
//    body was fetched;
//  - a service-held copy not yet synchronised, the move made while the service was asked for
//    its record: the service sync of a pending download (after its body is stored, the record
//    holding it or not), and the one of an opening of a downloaded copy.
struct MovedCase {
  const char* name;
  bool record_holds_body;  // another copy brought the body first
  bool service_held;
  bool opening;  // the copy is downloaded and only its service sync runs, as an opening runs it
};

class MovedWhileFetchedTest : public PendingBodyTest, public ::testing::WithParamInterface<MovedCase> {
 protected:
  void SetUp() override {
    PendingBodyTest::SetUp();
    if (!GetParam().service_held) return;
    auto f = fakes::FakeService::Start();
    ASSERT_TRUE(f) << f.error().message;
    fake_ = std::move(*f);
    fake_->ClearHeldMessages();
    fake_->AddHeldMessage(HeldMessage().dump());
    ASSERT_NO_FATAL_FAILURE(kez::testing::LogInToFakeService(*fake_, user.KezId));
  }
  void TearDown() override {
    fake_.reset();
    service::ClearApiConfig();
    net::SetCaFile("");
    PendingBodyTest::TearDown();
  }
  static nlohmann::json HeldMessage() {
    return {{"id", 82},
            {"subject", "kept"},
            {"status", "received"},
            {"serial_num", kSerial},
            {"time_sent", "2026-12-01T09:00:00Z"},
            {"expiration_time", "2030-01-01T00:00:00Z"},
            {"has_attachment", false},
            {"mailbox", {{"email", "me@x.org"}}},
            {"imap_synch_id", 0},
            {"sender", {{"name", "Sender"}, {"email", "s@x.org"}, {"public-key", ""}}},
            {"recipients", {{"to", nlohmann::json::array()}, {"cc", nlohmann::json::array()}, {"bcc", nlohmann::json::array()}}},
            {"message", {{"body", "x"}, {"attachment", nullptr}, {"attachments", nlohmann::json::array()},
                         {"password_attachment", ""}}}};
  }
  static constexpr const char* kSerial = "SN-82";
  std::unique_ptr<fakes::FakeService> fake_;
};

TEST_P(MovedWhileFetchedTest, TheCopyStaysWhereTheMoveTookIt) {
  const MovedCase& c = GetParam();
  auto read = c.opening ? kez::testing::StoreFetched(acct, work, Raw(kAttachment), 2) : PendingCopyInWork(2);
  if (!c.record_holds_body) {
    ASSERT_TRUE(db::Exec("UPDATE kez_email_data SET is_downloaded = 0 WHERE message_id = 'kept@x'"));
  }
  if (c.service_held) {
    // The serial as a delivery to the service records it on the copy; not yet synchronised.
    ASSERT_TRUE(store::SetKezEmailServiceSerial(read.Id, kSerial));
    read = *store::GetKezEmailById(read.Id);
    ASSERT_EQ(read.SynchedWithApi, 0);
  }
  auto target = store::GetEmailFolderById(inbox);
  ASSERT_TRUE(target);
  store::KezEmail moved = read;
  auto move = [&] { ASSERT_TRUE(store::CloneEmailToNewFolder(moved, *target, store::MovedBy::Server)); };
  if (c.service_held) fake_->BeforeAnswer("GET", std::string("encrypted_emails/") + kSerial, move);
  else move();

  auto st = c.opening ? SyncWithAPI(read) : Download(read, Raw(kAttachment));
  ASSERT_TRUE(st) << st.error().message;
  if (c.service_held) {
    // The service was asked during the move, and told the message is taken over.
    ASSERT_EQ(fake_->RequestsTo("GET", std::string("encrypted_emails/") + kSerial).size(), 1u);
    EXPECT_EQ(fake_->RequestsTo("PUT", std::string("encrypted_emails/") + kSerial).size(), 1u);
  }
  auto now = store::GetKezEmailById(read.Id);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->FolderId, inbox);
  EXPECT_EQ(now->Identifier, moved.Identifier);
  EXPECT_EQ(now->UniqueIdentifier, "");
  EXPECT_EQ(now->KezMessageId, c.service_held ? kSerial : "");
  auto d = store::GetKezEmailDataByMessageId(acct, "kept@x");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->IsDownloaded, 1);
  EXPECT_EQ(Stored().second, kAttachment);
}

INSTANTIATE_TEST_SUITE_P(
    Roads, MovedWhileFetchedTest,
    ::testing::Values(MovedCase{"BodyOnly", false, false, false}, MovedCase{"BodyOfAStoredRecord", true, false, false},
                      MovedCase{"ServiceHeldDownload", false, true, false},
                      MovedCase{"ServiceHeldDownloadOfAStoredRecord", true, true, false},
                      MovedCase{"ServiceHeldOpening", true, true, true}),
    [](const ::testing::TestParamInfo<MovedCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace kez::sync
