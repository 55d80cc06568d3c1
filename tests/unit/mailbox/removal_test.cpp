// Removal of stored copies on a real store with a real push hub: what goes with the last copy
// of a message and what stays while another copy needs it, the events the web application gets,
// vanished copies, and a folder's copies beyond one page.
#include <fstream>
#include <tuple>

#include <nlohmann/json.hpp>

#include "mailbox/removal.h"
#include "store/email_attachment.h"
#include "store/email_group.h"
#include "store/recipient_email.h"
#include "support/mail_store_fixture.h"
#include "support/push_recorder.h"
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
  // A message with body files, an attachment folder and row, recipients and an outbox state.
  struct Stored {
    KezEmail email;
    std::vector<fs::path> files;  // body files and the attachment folder
  };
  Stored FullMessage(int64_t folder, int64_t conversation, const std::string& mid) {
    Stored s;
    s.email = Email(acct, folder, conversation, mid, 100);
    auto data = *GetKezEmailDataByMessageId(acct, mid);
    data.EncryptedDataFileName = WriteFile(mid + ".asc").string();
    data.PlainTextMessageFileName = WriteFile(mid + ".txt").string();
    data.HtmlMessageFileName = WriteFile(mid + ".html").string();
    EXPECT_TRUE(UpdateKezEmailDataById(data));
    auto attachments = mail_root / mail_dir / "attachment" / s.email.Identifier;
    fs::create_directories(attachments);
    std::ofstream(attachments / "a.bin") << "a";
    s.files = {data.EncryptedDataFileName, data.PlainTextMessageFileName, data.HtmlMessageFileName, attachments};
    EmailAttachment att;
    att.EmailId = s.email.Id;
    att.MessageId = mid;
    att.AttachmentPath = (attachments / "a.bin").string();
    EXPECT_TRUE(AddEmailAttachment(att));
    EXPECT_TRUE(StoreEmailRecipientsFromEmailHeader(mid, {{"From", "s@x.org"}}, ""));
    KezEmailMeta meta;
    meta.EmailId = s.email.Id;
    meta.RequestDataFilePath = WriteFile(mid + ".request.json").string();
    EXPECT_TRUE(AddKezEmailMeta(meta));
    return s;
  }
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
  int64_t conv = Conversation(acct, "alone");
  auto m = FullMessage(inbox, conv, "last@x");
  DeleteSingleKezEmail(m.email, mail_dir, true, push.hub());

  for (auto& f : m.files) EXPECT_FALSE(fs::exists(f)) << f;
  EXPECT_FALSE(fs::exists(dir_ / "files" / "last@x.request.json"));
  EXPECT_TRUE(fs::exists(mail_root / mail_dir / "attachment"));  // only the copy's own folder goes
  EXPECT_EQ(Rows("email", "message_id = 'last@x'"), 0);
  EXPECT_EQ(Rows("kez_email_data", "message_id = 'last@x'"), 0);
  EXPECT_EQ(Rows("email_attachment", "message_id = 'last@x'"), 0);
  EXPECT_EQ(Rows("recipient_email", "message_id = 'last@x'"), 0);
  EXPECT_EQ(Rows("email_meta", "1"), 0);
  EXPECT_EQ(Rows("kez_email_conversations", "id = " + std::to_string(conv)), 0);
  EXPECT_EQ(Rows("kez_email_conversation_folders", "conversation_id = " + std::to_string(conv)), 0);
  EXPECT_EQ(push.Delivered(), (Events{{"CONVERSATION_REMOVE", "conv-alone"}, {"EMAIL_REMOVE", m.email.Identifier}}));
}

TEST_F(RemovalTest, CopyWithASiblingLeavesTheSharedContent) {
  int64_t conv = Conversation(acct, "twice");
  auto m = FullMessage(inbox, conv, "both@x");
  auto sibling = Email(acct, archive, conv, "both@x", 100);
  DeleteSingleKezEmail(m.email, mail_dir, true, push.hub());

  for (auto& f : m.files) EXPECT_TRUE(fs::exists(f)) << f;
  EXPECT_TRUE(GetKezEmailById(sibling.Id));
  EXPECT_FALSE(GetKezEmailById(m.email.Id));
  EXPECT_EQ(Rows("kez_email_data", "message_id = 'both@x'"), 1);
  EXPECT_EQ(Rows("email_attachment", "message_id = 'both@x'"), 1);
  EXPECT_EQ(Rows("recipient_email", "message_id = 'both@x'"), 1);
  EXPECT_EQ(Rows("email_meta", "1"), 0);  // the outbox state is the copy's own
  // The conversation stays, linked only to the folder that still holds a copy.
  EXPECT_TRUE(GetKezEmailConversationById(conv));
  EXPECT_FALSE(GetKezEmailConversationFolderByConversationIdFolderId(acct, conv, inbox));
  EXPECT_TRUE(GetKezEmailConversationFolderByConversationIdFolderId(acct, conv, archive));
  // Its new state goes out before the removal of the copy.
  auto events = push.Delivered();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "CONVERSATION_UPDATE");
  EXPECT_EQ(Update(events[0].second), std::make_tuple(std::string("conv-twice"), int64_t{1},
                                                      std::vector<std::string>{"Archive"}));
  EXPECT_EQ(events[1], (Events::value_type{"EMAIL_REMOVE", m.email.Identifier}));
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
  // A relative root would name a folder of the working directory: it is never used.
  runtime::Set("kez_mail_dir", "mail");
  int64_t conv = Conversation(acct, "relative");
  auto m = FullMessage(inbox, conv, "rel@x");
  DeleteSingleKezEmail(m.email, mail_dir, false, push.hub());
  EXPECT_TRUE(fs::exists(m.files.back()));
  EXPECT_FALSE(fs::exists(m.files.front()));
  EXPECT_EQ(Rows("email", "message_id = 'rel@x'"), 0);
}

TEST_F(RemovalTest, VanishedCopiesSkipOutboxCopies) {
  int64_t conv = Conversation(acct, "v");
  auto keep_alive = Email(acct, archive, conv, "keep@x", 10);
  auto gone = Email(acct, inbox, conv, "gone@x", 20);
  auto outbox = Email(acct, inbox, conv, "outbox@x", 30);
  outbox.UniqueIdentifier.clear();
  ASSERT_TRUE(UpdateKezEmailById(outbox));
  auto listed = *GetFolderEmails(7, inbox);
  ASSERT_EQ(listed.size(), 2u);
  DeleteKezEmailsWithUid(listed, mail_dir, push.hub());
  EXPECT_FALSE(GetKezEmailById(gone.Id));
  EXPECT_TRUE(GetKezEmailById(outbox.Id));
  EXPECT_TRUE(GetKezEmailById(keep_alive.Id));
  auto events = push.Delivered();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(Update(events[0].second), std::make_tuple(std::string("conv-v"), int64_t{2},
                                                      std::vector<std::string>{"Archive", "INBOX"}));
  EXPECT_EQ(events[1], (Events::value_type{"EMAIL_REMOVE", gone.Identifier}));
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
