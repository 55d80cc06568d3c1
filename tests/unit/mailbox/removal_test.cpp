// Removal of stored copies on a real store with a real push hub: what goes with the last copy
// of a message and what stays while another copy needs it, the events the web application gets,
// vanished copies, and a folder's copies beyond one page.
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>
#include <map>
#include <tuple>

#include <nlohmann/json.hpp>

#include "mailbox/removal.h"
#include "store/email_attachment.h"
#include "store/email_group.h"
#include "store/message_files.h"
#include "store/recipient_email.h"
#include "sync/sync_services.h"
#include "support/mail_store_fixture.h"
#include "support/push_recorder.h"
#include "support/stored_message.h"
#include "util/runtime_settings.h"

namespace kez::mailbox {
namespace {

using namespace kez::store;
namespace fs = std::filesystem;
using Events = kez::testing::PushRecorder::Events;

class RemovalTest : public store::testing::MailStoreTest {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    mail_root = dir_ / "mail";
    runtime::Set("kez_mail_dir", mail_root.string());
    acct = Account("me@x.org");
    mail_dir = GetEmailDir(*GetEmailAccountById(acct));
    inbox = Folder(acct, "INBOX", "inbox");
    archive = Folder(acct, "Archive", "archive");
  }
  void TearDown() override {
    runtime::Set("kez_mail_dir", "");
    MailStoreTest::TearDown();
  }
  fs::path WriteFile(const std::string& name) {
    auto p = dir_ / "files" / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << name;
    return p;
  }
  static std::string Raw(const std::string& mid) {
    return "From: Sender <s@x.org>\r\nTo: me@x.org\r\nSubject: about " + mid + "\r\nMessage-ID: <" + mid +
           ">\r\nDate: Tue, 01 Dec 2026 09:00:00 +0000\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
           "--b1\r\nContent-Type: multipart/alternative; boundary=\"b2\"\r\n\r\n"
           "--b2\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nplain body\r\n"
           "--b2\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>html body</p>\r\n--b2--\r\n"
           "--b1\r\nContent-Type: image/png; name=\"logo.png\"\r\nContent-ID: <logo@x>\r\n"
           "Content-Disposition: inline; filename=\"logo.png\"\r\n\r\npng\r\n"
           "--b1\r\nContent-Type: application/octet-stream; name=\"a.bin\"\r\n"
           "Content-Disposition: attachment; filename=\"a.bin\"\r\n\r\nabc\r\n"
           "--b1\r\nContent-Type: application/octet-stream; name=\"message2.enc\"\r\n"
           "Content-Disposition: attachment; filename=\"message2.enc\"\r\n\r\npassword part\r\n--b1--\r\n";
  }
  // A message as the download stores it (bodies, an inline image and two attachments, all as
  // files), with its recipients and an outbox state of the copy.
  struct Stored {
    KezEmail email;
    std::vector<fs::path> files;  // every file of the message, and its attachment folder last
  };
  Stored FullMessage(int64_t folder, const std::string& mid) {
    Stored s;
    s.email = kez::testing::StoreFetched(acct, folder, Raw(mid), ++uid_);
    auto data = *GetKezEmailDataByMessageId(acct, mid);
    // "message2.enc" outside a multipart/encrypted is an ordinary attachment: its file is listed
    // with the attachments, not as the message's password file.
    s.files = {data.PlainTextMessageFileName, data.HtmlMessageFileName};
    EXPECT_EQ(data.PasswordDataFileName, "");
    for (const auto& a : Attachments(mid)) s.files.push_back(a.AttachmentPath);
    EXPECT_EQ(s.files.size(), 5u);
    s.files.push_back(*MessageAttachmentDir(mail_dir, data.Identifier));
    for (auto& f : s.files) EXPECT_TRUE(fs::exists(f)) << f;
    KezEmailMeta meta;
    meta.EmailId = s.email.Id;
    meta.RequestDataFilePath = WriteFile(mid + ".request.json").string();
    EXPECT_TRUE(AddKezEmailMeta(meta));
    return s;
  }
  std::vector<EmailAttachment> Attachments(const std::string& mid) {
    db::ListQuery q;
    q.filter = {{"MessageId", db::V(mid)}};
    q.limit = -1;
    return GetAllEmailAttachment(q).value_or(std::vector<EmailAttachment>{});
  }
  // Regular files left anywhere below the mail root.
  std::vector<fs::path> MailFiles() {
    std::vector<fs::path> out;
    for (auto& e : fs::recursive_directory_iterator(mail_root))
      if (e.is_regular_file()) out.push_back(e.path());
    return out;
  }
  std::string ConversationText(int64_t conversation) { return GetKezEmailConversationById(conversation)->ConversationID; }
  // The "CONVERSATION_UPDATE" of a conversation that still has messages: its identifier, its
  // message count and the names of the folders that still hold it.
  static std::tuple<std::string, int64_t, std::vector<std::string>> Update(const nlohmann::json& data) {
    std::vector<std::string> folders;
    for (auto& f : data["folders"]) folders.push_back(f["name"]);
    return {data["identifier"], data["num_messages"], folders};
  }
  int64_t Rows(const std::string& table, const std::string& where) {
    return Count("SELECT COUNT(*) AS total FROM " + table + " WHERE " + where);
  }

  kez::testing::PushRecorder push;
  fs::path mail_root;
  std::string mail_dir;
  int64_t acct = 0, inbox = 0, archive = 0;
};

TEST_F(RemovalTest, LastCopyTakesContentFilesConversationAndTellsTheClient) {
  auto m = FullMessage(inbox, "last@x");
  const std::string conversation = ConversationText(m.email.ConversationID);
  DeleteSingleKezEmail(m.email, mail_dir, true, push.hub());

  for (auto& f : m.files) EXPECT_FALSE(fs::exists(f)) << f;
  EXPECT_EQ(MailFiles(), std::vector<fs::path>{}) << "nothing of the message is left below the mail root";
  EXPECT_FALSE(fs::exists(dir_ / "files" / "last@x.request.json"));
  EXPECT_EQ(Rows("email", "message_id = 'last@x'"), 0);
  EXPECT_EQ(Rows("kez_email_data", "message_id = 'last@x'"), 0);
  EXPECT_EQ(Rows("email_attachment", "message_id = 'last@x'"), 0);
  EXPECT_EQ(Rows("recipient_email", "message_id = 'last@x'"), 0);
  EXPECT_EQ(Rows("email_meta", "1"), 0);
  EXPECT_EQ(Rows("kez_email_conversations", "id = " + std::to_string(m.email.ConversationID)), 0);
  EXPECT_EQ(Rows("kez_email_conversation_folders", "conversation_id = " + std::to_string(m.email.ConversationID)), 0);
  EXPECT_EQ(push.Delivered(), (Events{{"CONVERSATION_REMOVE", conversation}, {"EMAIL_REMOVE", m.email.Identifier}}));
}

TEST_F(RemovalTest, CopyWithASiblingLeavesTheSharedContentAndTheLastCopyTakesIt) {
  auto m = FullMessage(inbox, "both@x");
  // The same message fetched in a second folder: one content record and one set of files.
  auto sibling = kez::testing::StoreFetched(acct, archive, Raw("both@x"), ++uid_);
  ASSERT_EQ(sibling.ConversationID, m.email.ConversationID);
  const int64_t conv = m.email.ConversationID;
  const size_t files = MailFiles().size();
  DeleteSingleKezEmail(m.email, mail_dir, true, push.hub());

  for (auto& f : m.files) EXPECT_TRUE(fs::exists(f)) << f;
  EXPECT_EQ(MailFiles().size(), files);
  EXPECT_TRUE(GetKezEmailById(sibling.Id));
  EXPECT_FALSE(GetKezEmailById(m.email.Id));
  EXPECT_EQ(Rows("kez_email_data", "message_id = 'both@x'"), 1);
  EXPECT_GE(Rows("email_attachment", "message_id = 'both@x'"), 2);
  EXPECT_GE(Rows("recipient_email", "message_id = 'both@x'"), 1);
  EXPECT_EQ(Rows("email_meta", "1"), 0);  // the outbox state is the copy's own
  // The conversation stays, linked only to the folder that still holds a copy.
  EXPECT_TRUE(GetKezEmailConversationById(conv));
  EXPECT_FALSE(GetKezEmailConversationFolderByConversationIdFolderId(acct, conv, inbox));
  EXPECT_TRUE(GetKezEmailConversationFolderByConversationIdFolderId(acct, conv, archive));
  // Its new state goes out before the removal of the copy.
  auto events = push.Delivered();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "CONVERSATION_UPDATE");
  EXPECT_EQ(Update(events[0].second), std::make_tuple(ConversationText(conv), int64_t{1},
                                                      std::vector<std::string>{"Archive"}));
  EXPECT_EQ(events[1], (Events::value_type{"EMAIL_REMOVE", m.email.Identifier}));

  DeleteSingleKezEmail(sibling, mail_dir, false, push.hub());
  for (auto& f : m.files) EXPECT_FALSE(fs::exists(f)) << f;
  EXPECT_EQ(MailFiles(), std::vector<fs::path>{});
  EXPECT_EQ(Rows("email_attachment", "message_id = 'both@x'"), 0);
}

// A list message in two folders of this account and, later, in the user's other account: the
// copy its attachment rows belong to goes, and the rows pass to the copy that stays; the other
// account's store of the message takes nothing of them.
TEST_F(RemovalTest, AttachmentRowsStayWithTheCopyLeftInTheirAccount) {
  const int64_t other = Account("you@x.org");
  const int64_t other_inbox = Folder(other, "INBOX", "inbox");
  auto first = kez::testing::StoreFetched(acct, inbox, Raw("list@x"), ++uid_);
  auto second = kez::testing::StoreFetched(acct, archive, Raw("list@x"), ++uid_);
  auto listed = [&](int64_t account) {
    std::map<std::string, int64_t> out;  // file name -> copy
    auto rows = GetEmailAttachmentsOfMessage(account, "list@x");
    EXPECT_TRUE(rows);
    if (rows)
      for (const auto& r : *rows) {
        EXPECT_TRUE(fs::exists(r.AttachmentPath)) << r.AttachmentPath;
        out[r.FileName] = r.EmailId;
      }
    return out;
  };
  const std::vector<std::string> names = {"a.bin", "logo.png", "message2.enc"};
  auto owned_by = [&](int64_t copy) {
    std::map<std::string, int64_t> out;
    for (const auto& n : names) out[n] = copy;
    return out;
  };
  ASSERT_EQ(listed(acct), owned_by(first.Id));

  DeleteSingleKezEmail(first, mail_dir, true, push.hub());
  EXPECT_EQ(listed(acct), owned_by(second.Id));

  auto theirs = kez::testing::StoreFetched(other, other_inbox, Raw("list@x"), ++uid_);
  EXPECT_EQ(listed(acct), owned_by(second.Id));
  EXPECT_EQ(listed(other), owned_by(theirs.Id));
  EXPECT_EQ(Rows("email_attachment", "message_id = 'list@x'"), 6);

  // The other account's last copy takes its own rows and files only.
  DeleteSingleKezEmail(theirs, GetEmailDir(*GetEmailAccountById(other)), true, push.hub());
  EXPECT_EQ(listed(acct), owned_by(second.Id));
  EXPECT_TRUE(listed(other).empty());
}

// The last copy of a message goes while a folder pass stores a new copy of it (the message was
// moved on the server) in a write transaction that relies on the stored content: whichever
// commits first, the new copy is left with its record and its files.
TEST_F(RemovalTest, ACopyStoredWhileTheLastCopyGoesKeepsTheContent) {
  auto m = FullMessage(inbox, "moved@x");
  const uint32_t new_uid = ++uid_;
  std::promise<void> stored;
  std::atomic<bool> removal_done{false};
  KezEmail moved;
  std::thread pass([&] {
    sync::WriteBatch batch;  // the pass's write transaction
    EXPECT_TRUE(batch.Open());
    moved = kez::testing::StoreFetched(acct, archive, Raw("moved@x"), new_uid);
    stored.set_value();
    // The removal starts meanwhile; held a while, a removal that decided from what it read
    // before this commit would have gone ahead with the content already.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(removal_done.load());
    batch.Commit();
  });
  stored.get_future().wait();
  DeleteSingleKezEmail(m.email, mail_dir, true, push.hub());
  removal_done = true;
  pass.join();

  ASSERT_GT(moved.Id, 0);
  EXPECT_TRUE(GetKezEmailById(moved.Id));
  EXPECT_FALSE(GetKezEmailById(m.email.Id));
  EXPECT_EQ(Rows("kez_email_data", "message_id = 'moved@x'"), 1);
  for (auto& f : m.files) EXPECT_TRUE(fs::exists(f)) << f;
  EXPECT_GE(Rows("email_attachment", "message_id = 'moved@x'"), 2);
}

TEST_F(RemovalTest, CopyWithoutContentGoesAloneAndWithoutNotifyOnlyTheConversationIsPushed) {
  int64_t conv = Conversation(acct, "bare");
  auto other = Email(acct, archive, conv, "other@x", 50);  // keeps the conversation alive
  auto e = Email(acct, inbox, conv, "bare@x", 100);
  ASSERT_TRUE(db::Exec("DELETE FROM kez_email_data WHERE message_id = 'bare@x'"));
  EmailAttachment att;
  att.EmailId = e.Id;
  att.MessageId = "bare@x";
  ASSERT_TRUE(AddEmailAttachment(att));
  DeleteSingleKezEmail(e, mail_dir, false, push.hub());

  EXPECT_FALSE(GetKezEmailById(e.Id));
  EXPECT_TRUE(GetKezEmailById(other.Id));
  EXPECT_EQ(Rows("email_attachment", "message_id = 'bare@x'"), 1);
  EXPECT_TRUE(GetKezEmailConversationById(conv));
  // The switch silences the copy's own removal, not the conversation's new state.
  auto events = push.Delivered();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "CONVERSATION_UPDATE");
  EXPECT_EQ(Update(events[0].second), std::make_tuple(std::string("conv-bare"), int64_t{1},
                                                      std::vector<std::string>{"Archive"}));
}

TEST_F(RemovalTest, AttachmentFolderIsOnlyLookedForBelowAnAbsoluteMailRoot) {
  auto m = FullMessage(inbox, "rel@x");
  // A relative root would name a folder of the working directory: it is never used.
  runtime::Set("kez_mail_dir", "mail");
  DeleteSingleKezEmail(m.email, mail_dir, false, push.hub());
  EXPECT_TRUE(fs::exists(m.files.back()));
  EXPECT_FALSE(fs::exists(m.files.front()));
  EXPECT_EQ(Rows("email", "message_id = 'rel@x'"), 0);
}

TEST_F(RemovalTest, FolderDeletionRemovesEveryCopyBeyondOnePage) {
  int64_t big = Folder(acct, "Big");
  int64_t many = Conversation(acct, "many");
  int64_t only_here = Conversation(acct, "only-here");
  ASSERT_TRUE(db::Exec("BEGIN"));
  for (int i = 0; i < 1500; ++i) Email(acct, big, many, "big-" + std::to_string(i), i);
  Email(acct, archive, many, "kept", 5);
  Email(acct, big, only_here, "single", 7);
  auto foreign = Email(acct, big, many, "user-8", 9, "S", "s@x", 1, /*kez_user=*/8);
  ASSERT_TRUE(db::Exec("COMMIT"));
  OauthAccessToken tok;
  tok.ResourceOwnerId = 7;
  SetCurrentOauthAccessToken(tok);

  auto folder = *GetEmailFolderById(big);
  ASSERT_TRUE(DeleteEmailFolder(folder, push.hub()));
  EXPECT_FALSE(GetEmailFolderById(big));
  EXPECT_EQ(Rows("email", "kez_user_id = 7 AND folder_id = " + std::to_string(big)), 0);
  EXPECT_EQ(Rows("kez_email_data", "message_id LIKE 'big-%'"), 0);
  EXPECT_TRUE(GetKezEmailById(foreign.Id));  // another user's copy is not the current user's to remove
  EXPECT_EQ(Rows("email", "message_id = 'kept'"), 1);
  EXPECT_EQ(Rows("kez_email_conversation_folders", "folder_id = " + std::to_string(big)), 0);
  EXPECT_TRUE(GetKezEmailConversationById(many));
  EXPECT_FALSE(GetKezEmailConversationById(only_here));
  // No removal event per message; the conversation that keeps messages gets its state after
  // each copy, the emptied one is announced as removed.
  int64_t updates = 0;
  Events others;
  nlohmann::json last_update;
  for (auto& [type, data] : push.Delivered()) {
    if (type != "CONVERSATION_UPDATE") {
      others.emplace_back(type, data);
      continue;
    }
    ++updates;
    EXPECT_EQ(data["identifier"], "conv-many");
    last_update = data;
  }
  EXPECT_EQ(others, (Events{{"CONVERSATION_REMOVE", "conv-only-here"}}));
  EXPECT_EQ(updates, 1500);
  // What is left: the copy in the archive and the other user's copy.
  EXPECT_EQ(Update(last_update), std::make_tuple(std::string("conv-many"), int64_t{2},
                                                 std::vector<std::string>{"Archive"}));

  // The row is gone now: a second delete reports it and removes nothing more.
  auto again = DeleteEmailFolder(folder, push.hub());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "<QuerySeter> no row found");
  EXPECT_TRUE(GetKezEmailById(foreign.Id));
}

TEST_F(RemovalTest, FolderDeletionStopsWhenAPassRemovesNothing) {
  int64_t stuck_folder = Folder(acct, "Stuck");
  Email(acct, stuck_folder, Conversation(acct, "s"), "stuck", 1);
  ASSERT_TRUE(db::Exec(
      "CREATE TRIGGER keep_stuck BEFORE DELETE ON email WHEN old.message_id = 'stuck' BEGIN SELECT RAISE(ABORT, "
      "'kept'); END"));
  OauthAccessToken tok;
  tok.ResourceOwnerId = 7;
  SetCurrentOauthAccessToken(tok);
  ASSERT_TRUE(DeleteEmailFolder(*GetEmailFolderById(stuck_folder), push.hub()));
  EXPECT_EQ(Rows("email", "message_id = 'stuck'"), 1);
  EXPECT_FALSE(GetEmailFolderById(stuck_folder));
}

}  // namespace
}  // namespace kez::mailbox
