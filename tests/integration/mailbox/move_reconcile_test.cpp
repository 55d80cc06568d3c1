// Moves and the reconciliation of folders against a real Dovecot: a move that runs while the
// reconciliation of its source has read its rows keeps the moved message and its content, and of
// the copies that wait in a folder for their server copy's UID, only those a move left there
// whose message the server no longer holds are removed.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "integration/sync/imap_account_fixture.h"
#include "mailbox/operations.h"
#include "mailbox/removal.h"
#include "outgoing/server_copies.h"
#include "store/kez_email.h"
#include "store/kez_email_data.h"
#include "store/kez_user.h"
#include "store/oauth_access_token.h"
#include "sync/download_pass.h"
#include "sync/reconcile.h"
#include "support/captured_log.h"
#include "util/runtime_settings.h"

namespace kez::mailbox {
namespace {

using namespace std::chrono_literals;
using sync::testing::kUser;
namespace fs = std::filesystem;

class MoveReconcileTest : public sync::testing::ImapAccountTest {
 protected:
  void SetUp() override {
    ImapAccountTest::SetUp();
    if (HasFatalFailure()) return;
    fs::create_directories(dir_ / "mail");
    runtime::Set("kez_mail_dir", (dir_ / "mail").string());
    store::OauthAccessToken token;
    token.ResourceOwnerId = static_cast<int>(kUser);
    store::SetCurrentOauthAccessToken(token);
    sync::SetSyncLimits({});
    // A stale copy goes as the running program removes it: with its content when it was the
    // message's last copy.
    sync::SyncRequests requests;
    requests.PublishEmailSyncRequest = [](int64_t, int64_t, const std::vector<store::EmailFolder>&) {};
    requests.PublishPendingEmailHeaderDownloadProcess = [](int64_t, int64_t, int64_t, const std::vector<int64_t>&) {};
    requests.RemoveStaleCopy = [this](const store::KezEmail& e, const store::EmailAccount& account) {
      DeleteSingleKezEmail(e, store::GetEmailDir(account), true, push_.hub());
    };
    requests.FindServerCopies = [](imap::Client& client, const std::string& folder, const mime::RowMessage& row) {
      return outgoing::FindServerCopies(client, folder, row, true);
    };
    requests.PublishEncryptedEmailRequest = [](int64_t, const std::string&) {};
    requests.PrepareStoredBody = [](int64_t, const std::string&) {};
    sync::SetSyncRequests(std::move(requests));
    sync::SyncPushes pushes;
    pushes.BroadcastSingleEmail = [](int64_t) {};
    pushes.BroadcastSingleConversation = [](int64_t, int64_t) {};
    pushes.BroadcastEmailStatusNotification = [](const store::KezEmail&, const store::KezEmailData&) {};
    pushes.BroadcastEmailConversationStatusNotification = [](int64_t) {};
    pushes.BroadcastEmailFolderWithConversationTotal = [](const store::EmailFolder&, int64_t) {};
    pushes.BroadcastAuthenticationFailed = [](const store::EmailAccount&) {};
    sync::SetSyncPushes(std::move(pushes));
    ctx_ = std::make_unique<Context>(push_.hub());
    // The delayed reloads of the moves would only race the test's own passes.
    ctx_->reload_delay = 1h;
    ASSERT_TRUE(log::Attach("move-reconcile-hook", log_hook_));
  }
  void TearDown() override {
    log::Detach("move-reconcile-hook");
    ctx_.reset();
    store::ClearOauthAccessToken();
    ImapAccountTest::TearDown();
  }

  struct Mailboxes {
    store::EmailAccount account;
    store::EmailFolder inbox, archive;
  };
  // An account of `user` with INBOX and Archive, each stored as a folder; `messages` appended to
  // the server's INBOX and stored, bodies and all, by a pass.
  Mailboxes Setup(const std::string& user, const std::vector<std::string>& messages) {
    Mailboxes m;
    m.account = AddAccount(*plain_, user);
    m.inbox = AddInbox(m.account);
    m.archive = m.inbox;
    m.archive.Id = 0;
    m.archive.FullName = m.archive.Name = "Archive";
    m.archive.FolderType = "archive";
    EXPECT_TRUE(store::AddEmailFolder(m.archive));
    auto c = Connect(*plain_, user);
    EXPECT_TRUE(c);
    if (!c) return m;
    EXPECT_TRUE(c->Create("Archive"));
    for (const auto& raw : messages) EXPECT_TRUE(c->Append("INBOX", {}, std::nullopt, raw));
    (void)c->Logout();
    EXPECT_TRUE(sync::SyncEmails(m.account, Settings(m.account), {m.inbox}, 0, 0, false, false, false));
    sync::WaitForBackgroundWork();
    return m;
  }
  static std::vector<store::KezEmail> Rows(const store::EmailFolder& folder) {
    auto rows = db::Query<store::KezEmail>("SELECT * FROM email WHERE folder_id = ? ORDER BY id", {db::V(folder.Id)});
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<store::KezEmail>{};
  }
  static std::optional<store::KezEmail> RowWithSubject(const store::EmailFolder& folder, const std::string& subject) {
    for (auto& r : Rows(folder))
      if (r.Subject == subject) return r;
    return std::nullopt;
  }
  // The message's stored body file, "" when it has none.
  static std::string BodyFile(const store::KezEmail& e) {
    auto d = store::GetKezEmailDataByMessageId(e.EmailAccountId, e.MessageId);
    if (!d) return "";
    return !d->PlainTextMessageFileName.empty() ? d->PlainTextMessageFileName : d->HtmlMessageFileName;
  }

  std::unique_ptr<Context> ctx_;
  std::shared_ptr<kez::testing::LogHook> log_hook_ = std::make_shared<kez::testing::LogHook>();
};

// The reconciliation of INBOX reads its rows; a move takes one of them (same row) into Archive
// with UID MOVE; the reconciliation then finds the UID gone from INBOX. The row it read is the
// moved message's row in Archive now: it stays, with its content, and is given its UID by the
// next pass of Archive. Both ends of the folder's reconciliation are crossed: INBOX left empty by
// the move, and INBOX still holding other mail.
TEST_F(MoveReconcileTest, AMoveDuringTheReconciliationOfItsSourceKeepsTheMessage) {
  struct Case {
    std::string user;
    bool other_mail;
  };
  for (const Case& tc : {Case{"pl3", false}, Case{"pl4", true}}) {
    SCOPED_TRACE(tc.user);
    std::vector<std::string> messages = {sync::testing::Message("Moved", "moved-" + tc.user + "@example.org")};
    if (tc.other_mail) messages.push_back(sync::testing::Message("Stays", "stays-" + tc.user + "@example.org"));
    Mailboxes m = Setup(tc.user, messages);
    if (HasFatalFailure()) return;
    auto moved = RowWithSubject(m.inbox, "Moved");
    ASSERT_TRUE(moved);
    ASSERT_FALSE(moved->UniqueIdentifier.empty());
    const std::string body = BodyFile(*moved);
    ASSERT_FALSE(body.empty()) << "the pass stored no body";
    ASSERT_TRUE(fs::exists(body));

    // The move runs on the reconciliation's own thread as it logs that it has read the
    // folder's copies, before it asks the server anything.
    int crossings = 0;
    Status move_status = Ok();
    log_hook_->Set([&](const std::string& line) {
      if (line.find("folder: [INBOX]") == std::string::npos || line.find("stored copies read:") == std::string::npos ||
          crossings++ > 0)
        return;
      move_status = MoveEmails(*ctx_, m.account, {moved->Identifier}, m.inbox, m.archive);
    });
    EXPECT_TRUE(sync::SyncDeletedEmails(m.account, {m.inbox}));
    log_hook_->Set(nullptr);
    ASSERT_EQ(crossings, 1);
    ASSERT_TRUE(move_status) << move_status.error().message;

    auto row = store::GetKezEmailById(moved->Id);
    ASSERT_TRUE(row) << "the moved message's row was removed";
    EXPECT_EQ(row->FolderId, m.archive.Id);
    EXPECT_TRUE(store::GetKezEmailDataByMessageId(m.account.Id, moved->MessageId)) << "its content record went";
    EXPECT_TRUE(fs::exists(body)) << "its body file went";
    if (tc.other_mail) EXPECT_TRUE(RowWithSubject(m.inbox, "Stays"));

    // The pass of Archive gives the row its UID there, and the reconciliation of Archive keeps it.
    ASSERT_TRUE(sync::SyncEmails(m.account, Settings(m.account), {m.archive}, 0, 0, false, false, false));
    sync::WaitForBackgroundWork();
    EXPECT_TRUE(sync::SyncDeletedEmails(m.account, {m.archive}));
    row = store::GetKezEmailById(moved->Id);
    ASSERT_TRUE(row);
    EXPECT_FALSE(row->UniqueIdentifier.empty());
    EXPECT_EQ(Rows(m.archive).size(), 1u) << "the message is listed twice";
  }
}

// A row a move left in Archive waits there for its server copy. When the server has lost the
// message there too, the row would wait for good: the reconciliation of Archive removes it. A
// message whose Message-ID the download made up (its header had none) can be neither searched for
// nor matched by Archive's pass, which stores it as a row of its own: the waiting row stays until
// that pass has stored every message Archive holds, and then gives way, so that Archive lists the
// message once.
TEST_F(MoveReconcileTest, OnlyRowsAMoveLeftWaitingGoWhenTheServerHoldsTheirMessageNowhere) {
  struct Case {
    std::string user;
    bool message_id;      // the message carries a Message-ID header
    bool lost_on_server;  // another client expunges the moved message from Archive
    bool archive_pass;    // Archive's pass runs before its reconciliation
    bool kept;
  };
  const std::vector<Case> cases = {
      {"su1", true, true, false, false},
      {"su2", false, false, false, true},
      {"su3", false, false, true, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.user);
    const std::string raw =
        tc.message_id ? sync::testing::Message("Waits", "waits-" + tc.user + "@example.org")
                      : "From: Ann <ann@example.org>\r\nTo: bob@example.org\r\nSubject: Waits\r\n"
                        "Date: Mon, 14 Dec 2026 10:00:00 +0000\r\n\r\nhello\r\n";
    Mailboxes m = Setup(tc.user, {raw});
    if (HasFatalFailure()) return;
    auto row = RowWithSubject(m.inbox, "Waits");
    ASSERT_TRUE(row);
    ASSERT_EQ(row->MessageId.find("@example.org") != std::string::npos, tc.message_id) << row->MessageId;
    ASSERT_TRUE(MoveEmails(*ctx_, m.account, {row->Identifier}, m.inbox, m.archive));
    auto waiting = store::GetKezEmailById(row->Id);
    ASSERT_TRUE(waiting);
    ASSERT_EQ(waiting->FolderId, m.archive.Id);
    ASSERT_TRUE(waiting->UniqueIdentifier.empty());
    if (tc.lost_on_server) {
      auto c = Connect(*plain_, tc.user);
      ASSERT_TRUE(c);
      ASSERT_TRUE(c->Select("Archive", false));
      ASSERT_TRUE(c->UidStore(imap::SeqSet{1}, imap::StoreOp::Add, {"\\Deleted"}, true));
      ASSERT_TRUE(c->Expunge());
      (void)c->Logout();
    }
    if (tc.archive_pass) {
      ASSERT_TRUE(sync::SyncEmails(m.account, Settings(m.account), {m.archive}, 0, 0, false, false, false));
      sync::WaitForBackgroundWork();
    }
    EXPECT_TRUE(sync::SyncDeletedEmails(m.account, {m.archive}));
    EXPECT_EQ(static_cast<bool>(store::GetKezEmailById(row->Id)), tc.kept);
    EXPECT_EQ(static_cast<bool>(store::GetKezEmailDataByMessageId(m.account.Id, row->MessageId)), tc.kept);
    if (!tc.lost_on_server) EXPECT_EQ(Rows(m.archive).size(), 1u) << "Archive does not list the message once";
  }
}

}  // namespace
}  // namespace kez::mailbox
