// Flag and deletion reconciliation against a real Dovecot: copies stored by a download pass,
// then another client changes the mailbox (expunges, flags, empties it), and the reconciliation
// must bring the store in step — deleting nothing when the FETCH did not complete, and touching
// only the reconciled folder of the reconciled account. Then the IDLE watchers: new mail seen
// without any job, a killed IDLE connection that comes back, and stopping.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <thread>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "accounts/imap_connections.h"
#include "accounts/imap_dial.h"
#include "crypto/pgp_key.h"
#include "db/database.h"
#include "imap/client.h"
#include "outgoing/server_copies.h"
#include "integration/accounts/account_store.h"
#include "push/broadcasts.h"
#include "push/catalogue.h"
#include "store/email_folder.h"
#include "store/email_group.h"
#include "store/kez_email.h"
#include "support/captured_log.h"
#include "support/earlier_store.h"
#include "support/dovecot_server.h"
#include "support/held_proxy.h"
#include "support/tcp_gate.h"
#include "support/push_recorder.h"
#include "sync/download_pass.h"
#include "sync/fetch_requests.h"
#include "sync/idle_watchers.h"
#include "sync/interrupted_passes.h"
#include "sync/reconcile.h"
#include "sync/sync_services.h"
#include "util/runtime_settings.h"
#include "support/loaded_wait.h"

namespace kez::sync {
namespace {

using namespace std::chrono_literals;
using testsupport::DovecotServer;
namespace fs = std::filesystem;

constexpr int64_t kUser = 62;
const std::string kPassword = "pass-Secret-7730";


std::string Message(const std::string& tag, int n) {
  return "From: Sender <sender@example.org>\r\nTo: ann@example.org\r\nSubject: " + tag + " " + std::to_string(n) +
         "\r\nMessage-ID: <" + tag + "-" + std::to_string(n) +
         "@example.org>\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\n\r\nBody " + std::to_string(n) + "\r\n";
}

// Counts the log lines that hold each of the patterns, from its making to its end.
class LineCounter {
 public:
  LineCounter(std::shared_ptr<testing::LogHook> hook, std::vector<std::string> patterns)
      : hook_(std::move(hook)), patterns_(std::move(patterns)) {
    hook_->Set([this](const std::string& line) {
      std::lock_guard lk(m_);
      for (const auto& p : patterns_)
        if (line.find(p) != std::string::npos) {
          ++counts_[p];
          lines_[p].push_back(line);
        }
      cv_.notify_all();
    });
  }
  ~LineCounter() { hook_->Set(nullptr); }
  int Count(const std::string& pattern) {
    std::lock_guard lk(m_);
    return counts_[pattern];
  }
  std::vector<std::string> Lines(const std::string& pattern) {
    std::lock_guard lk(m_);
    return lines_[pattern];
  }
  bool WaitFor(const std::string& pattern, int n, std::chrono::seconds within = testing::kLoadedWait) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, within, [&] { return counts_[pattern] >= n; });
  }

 private:
  std::shared_ptr<testing::LogHook> hook_;
  std::vector<std::string> patterns_;
  std::mutex m_;
  std::condition_variable cv_;
  std::map<std::string, int> counts_;
  std::map<std::string, std::vector<std::string>> lines_;
};

// Polls `done` every 100 ms until it holds, for as long as a loaded machine may need.
bool Eventually(const std::function<bool()>& done) { return testing::WaitForSignal(done, testing::kLoadedWait, 100ms); }

class ReconcileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("kez-reconcile-" + std::to_string(::getpid()));
    testing::OpenAccountStore(dir_, kUser);
    if (::testing::Test::HasFatalFailure()) return;
    std::vector<std::string> users;
    for (const char* u : {"emptied", "removed", "killed", "twin", "other", "spare", "watched", "flagged", "burst", "lone",
                          "stopped", "disabled", "pushflags", "pushconv", "restarted", "caughtup", "resumed", "moved", "heldwait", "retried",
                          "threadless", "quitting", "checked", "renumbered", "reusedmoved", "reusednamed"})
      users.push_back(std::string(u) + ":" + kPassword);
    // A server that does not offer IDLE to this user.
    users.push_back(std::string("noidle:") + kPassword + ":userdb_imap_capability=IMAP4rev1");
    auto s = DovecotServer::Start(users);
    ASSERT_TRUE(s) << s.error().message;
    server_ = std::move(*s);
    ASSERT_TRUE(log::Attach("reconcile-hook", hook_));
    runtime::Set("kez_mail_dir", (dir_ / "mail").string());
  }
  static void TearDownTestSuite() {
    WaitForBackgroundWork();
    accounts::DeleteAllImapConnectionPools();
    log::Detach("reconcile-hook");
    server_.reset();
    db::Close();
    fs::remove_all(dir_);
  }
  void SetUp() override {
    ASSERT_TRUE(server_) << "dovecot did not start";
    accounts::SetImapDeadlines({5s, 20s});
    accounts::ImapConnectionOptions o;
    o.borrow_wait = 20s;
    accounts::SetImapConnectionOptions(o);
    SetSyncLimits({});
    SyncPushes pushes;
    // New copies reach the recorder's client as the web application's list line would.
    pushes.BroadcastSingleEmail = [this](int64_t id) { push::PublishEvent(push_.hub(), "EMAIL", nlohmann::json{{"id", id}}); };
    pushes.BroadcastSingleConversation = [](int64_t, int64_t) {};
    pushes.BroadcastEmailStatusNotification = [this](const store::KezEmail& e, const store::KezEmailData& d) {
      push::BroadcastEmailStatusNotification(push_.hub(), e, d);
    };
    pushes.BroadcastEmailConversationStatusNotification = [this](int64_t id) {
      push::PublishEvent(push_.hub(), push::kConversationUpdate, nlohmann::json{{"conversation_id", id}});
    };
    pushes.BroadcastEmailFolderWithConversationTotal = [](const store::EmailFolder&, int64_t) {};
    pushes.BroadcastAuthenticationFailed = [this](const store::EmailAccount& a) {
      push::PublishEvent(push_.hub(), push::kEmailAuthenticationFailed,
                         push::Dictionary({{"email_account_id", a.Id}}));
    };
    SetSyncPushes(std::move(pushes));
    SyncRequests requests;
    requests.PublishEmailSyncRequest = [](int64_t, int64_t, const std::vector<store::EmailFolder>&) {};
    requests.PublishPendingEmailHeaderDownloadProcess = [](int64_t, int64_t, int64_t, const std::vector<int64_t>&) {};
    requests.RemoveStaleCopy = [this](const store::KezEmail& e, const store::EmailAccount& account) {
      EXPECT_EQ(e.EmailAccountId, account.Id);
      (void)store::DeleteKezEmail(e);
    };
    // The search the program binds.
    requests.FindServerCopies = [](imap::Client& client, const std::string& folder, const mime::RowMessage& row) {
      return outgoing::FindServerCopies(client, folder, row, true);
    };
    requests.PublishEncryptedEmailRequest = [this](int64_t user, const std::string& triggered_by) {
      std::lock_guard lk(requests_mu_);
      import_requests_.push_back(std::to_string(user) + ":" + triggered_by);
    };
    requests.PrepareStoredBody = [](int64_t, const std::string&) {};  // what is opened is not looked at here
    requests.ReadFolderAgain = [](int64_t, const std::string&) {};
    SetSyncRequests(std::move(requests));
    ASSERT_TRUE(CheckSyncBindings());
  }
  void TearDown() override {
    hook_->Set(nullptr);
    WaitForBackgroundWork();
    // The bindings point into this fixture: none may outlive it into the next suite's tests.
    SetSyncPushes({});
    SetSyncRequests({});
  }

  struct Account {
    store::EmailAccount account;
    store::EmailSettings settings;
    std::map<std::string, store::EmailFolder> folders;
  };
  // The log lines of the watcher of an account's INBOX that the IDLE tests wait for and count.
  struct WatcherLines {
    explicit WatcherLines(const Account& a) : key(std::to_string(a.account.Id) + "_INBOX") {}
    std::string key;
    std::string idling = "[" + key + "] Start idling...";
    std::string notice = key + " Imap idle triggered";
    std::string round = key + " handling idle notices:";
    std::string pass_round = key + " Invoking SyncEmails for idle mailboxupdate event.";
  };
  // Watchers that come back quickly after a broken connection.
  static IdleOptions QuickRetries() {
    IdleOptions o;
    o.backoff_first = 100ms;
    o.backoff_cap = 2s;
    return o;
  }
  static Account AddAccount(const std::string& user, const std::vector<std::string>& mailboxes, int port = 0) {
    Account a;
    a.settings = testing::IncomingSettings(user + "@example.org", kUser, port ? port : server_->plain_port(), "None");
    a.settings.IncomingUsername = user;
    auto enc = crypto::EncryptEmailPassword(kUser, kPassword);
    EXPECT_TRUE(enc);
    a.settings.IncomingPassword = enc ? *enc : "";
    EXPECT_TRUE(store::AddEmailSettings(a.settings));
    auto acc = store::GetEmailAccountById(a.settings.EmailAccountId);
    EXPECT_TRUE(acc);
    a.account = *acc;
    for (const auto& m : mailboxes) {
      store::EmailFolder f;
      f.FullName = f.Name = m;
      f.FolderType = m == "INBOX" ? "inbox" : "unknown";
      f.FolderEmailAccountId = static_cast<int>(a.account.Id);
      f.KezUserId = static_cast<int>(kUser);
      EXPECT_TRUE(store::AddEmailFolder(f));
      a.folders[m] = f;
    }
    return a;
  }
  static std::unique_ptr<imap::Client> Client(const std::string& user) {
    net::DialOptions o;
    o.connect_timeout = 5s;
    o.io_timeout = 20s;
    auto c = imap::Client::Dial("127.0.0.1", server_->plain_port(), o);
    EXPECT_TRUE(c);
    if (!c) return nullptr;
    EXPECT_TRUE((*c)->Login(user, kPassword));
    return std::move(*c);
  }
  // Messages 1..n appended to each mailbox (created when not INBOX), then stored by a pass.
  static void SeedAndStore(const std::string& user, Account& a, int n) {
    auto c = Client(user);
    ASSERT_TRUE(c);
    for (const auto& [name, folder] : a.folders) {
      if (name != "INBOX") { ASSERT_TRUE(c->Create(name)); }
      for (int i = 1; i <= n; ++i) ASSERT_TRUE(c->Append(name, {}, std::nullopt, Message(user + name, i)));
    }
    (void)c->Logout();
    for (auto& [name, folder] : a.folders) {
      auto f = store::GetEmailFolderById(folder.Id);
      ASSERT_TRUE(f);
      ASSERT_TRUE(SyncEmails(a.account, a.settings, {*f}, 0, 0, false, false, false));
      WaitForBackgroundWork();
      ASSERT_EQ(StoredUids(a, name).size(), static_cast<size_t>(n)) << name;
    }
  }
  // What another client does to a mailbox: flags added to some UIDs, others expunged.
  static void OtherClient(const std::string& user, const std::string& mailbox,
                          const std::map<uint32_t, std::string>& add_flags, const std::vector<uint32_t>& expunge) {
    auto c = Client(user);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Select(mailbox, false));
    for (const auto& [uid, flag] : add_flags) {
      imap::SeqSet s;
      s.Add(uid);
      ASSERT_TRUE(c->UidStore(s, imap::StoreOp::Add, {flag}, true));
    }
    if (!expunge.empty()) {
      imap::SeqSet s;
      for (uint32_t u : expunge) s.Add(u);
      ASSERT_TRUE(c->UidStore(s, imap::StoreOp::Add, {"\\Deleted"}, true));
      ASSERT_TRUE(c->Expunge());
    }
    (void)c->Logout();
  }
  static std::vector<store::KezEmail> Rows(const Account& a, const std::string& mailbox) {
    auto rows = db::Query<store::KezEmail>("SELECT * FROM email WHERE email_account_id = ? AND folder_id = ?",
                                           {db::V(a.account.Id), db::V(a.folders.at(mailbox).Id)});
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<store::KezEmail>{};
  }
  static std::set<uint32_t> StoredUids(const Account& a, const std::string& mailbox) {
    std::set<uint32_t> out;
    for (const auto& r : Rows(a, mailbox))
      if (!r.UniqueIdentifier.empty()) out.insert(static_cast<uint32_t>(std::stoul(r.UniqueIdentifier)));
    return out;
  }

  static inline fs::path dir_;
  static inline std::unique_ptr<DovecotServer> server_;
  static inline std::shared_ptr<testing::LogHook> hook_ = std::make_shared<testing::LogHook>();
  testing::PushRecorder push_;
  std::mutex requests_mu_;
  std::vector<std::string> import_requests_;  // "<user>:<triggered by>" of each import request
};

TEST_F(ReconcileTest, StoreFollowsWhatAnotherClientDid) {
  struct Case {
    std::string user;
    std::vector<std::string> mailboxes;
    int seeded;
    std::string changed;                    // the mailbox another client changes
    std::map<uint32_t, std::string> flags;  // flags it adds
    std::vector<uint32_t> expunged;         // UIDs it expunges
    bool kill_during_fetch;                 // the server process dies once the flag FETCH is sent
    std::string reconciled;                 // the folder given to the reconciliation
    std::map<std::string, std::set<uint32_t>> expected;
    // The other client deletes the changed mailbox and makes it again (a new UIDVALIDITY), with
    // one message at UID 1 marked \Seen: its UIDs say nothing of the stored copies.
    bool recreated = false;
  };
  const std::vector<Case> cases = {
      {"emptied", {"INBOX"}, 4, "INBOX", {}, {1, 2, 3, 4}, false, "INBOX", {{"INBOX", {}}}},
      {"removed", {"INBOX"}, 5, "INBOX", {{1, "\\Seen"}, {3, "\\Flagged"}}, {2, 4}, false, "INBOX",
       {{"INBOX", {1, 3, 5}}}},
      {"killed", {"INBOX"}, 5, "INBOX", {}, {2, 4}, true, "INBOX", {{"INBOX", {1, 2, 3, 4, 5}}}},
      // Both folders hold UIDs 1..3; only the reconciled folder's copies change.
      {"twin", {"INBOX", "Archive"}, 3, "Archive", {}, {2}, false, "Archive",
       {{"INBOX", {1, 2, 3}}, {"Archive", {1, 3}}}},
      {"renumbered", {"INBOX", "Archive"}, 3, "Archive", {}, {}, false, "Archive",
       {{"INBOX", {1, 2, 3}}, {"Archive", {1, 2, 3}}}, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.user);
    Account a = AddAccount(tc.user, tc.mailboxes);
    SeedAndStore(tc.user, a, tc.seeded);
    if (HasFatalFailure()) return;
    // A local copy without a UID (an outbox message) is never the server's to remove.
    store::KezEmail local = Rows(a, tc.reconciled).front();
    local.Id = 0;
    local.UniqueIdentifier.clear();
    local.MessageId = "<local-" + tc.user + "@example.org>";
    local.IsLocal = true;
    ASSERT_TRUE(store::AddKezEmail(local));

    OtherClient(tc.user, tc.changed, tc.flags, tc.expunged);
    if (tc.recreated) {
      auto c = Client(tc.user);
      ASSERT_TRUE(c);
      ASSERT_TRUE(c->Delete(tc.changed));
      ASSERT_TRUE(c->Create(tc.changed));
      ASSERT_TRUE(c->Append(tc.changed, {"\\Seen"}, std::nullopt, Message("other client", 1)));
      (void)c->Logout();
    }
    // A fresh login, so that the server's latest process for the user is the reconciliation's.
    accounts::DeleteAllImapConnectionPools();
    std::atomic<bool> killed{false};
    if (tc.kill_during_fetch) {
      hook_->Set([&](const std::string& line) {
        if (line.find("fetching flags of") != std::string::npos && !killed.exchange(true)) {
          EXPECT_TRUE(server_->KillMailProcess(tc.user));
        }
      });
    }
    auto folder = store::GetEmailFolderById(a.folders.at(tc.reconciled).Id);
    ASSERT_TRUE(folder);
    EXPECT_TRUE(SyncDeletedEmails(a.account, {*folder}));
    hook_->Set(nullptr);
    EXPECT_EQ(killed.load(), tc.kill_during_fetch);

    for (const auto& [mailbox, uids] : tc.expected) EXPECT_EQ(StoredUids(a, mailbox), uids) << mailbox;
    EXPECT_TRUE(store::GetKezEmailById(local.Id)) << "the copy without a UID must stay";
    for (const auto& r : Rows(a, tc.reconciled)) {
      if (r.UniqueIdentifier.empty()) continue;
      const uint32_t uid = static_cast<uint32_t>(std::stoul(r.UniqueIdentifier));
      auto f = tc.flags.find(uid);
      EXPECT_EQ(r.IsRead, f != tc.flags.end() && f->second == "\\Seen" ? 1 : 0) << uid;
      EXPECT_EQ(r.IsFlagged, f != tc.flags.end() && f->second == "\\Flagged" ? 1 : 0) << uid;
    }
  }
}

// Rows moved in the store wait in their new folder for the server copy's UID. One whose message
// the folder holds live waits on, also beside a stored copy of the same message that the server
// flags \Deleted (the source of an earlier move), and the download then gives it the live copy's
// UID rather than handing that copy to the deleted one's row. One whose message the folder does
// not hold at all (a server held it, but the move put it elsewhere) would wait for good: it goes.
TEST_F(ReconcileTest, MovedRowsWaitOnlyForACopyTheFolderHoldsLive) {
  Account a = AddAccount("moved", {"INBOX", "Work"});
  SeedAndStore("moved", a, 2);
  if (HasFatalFailure()) return;
  auto work = Rows(a, "Work");
  ASSERT_EQ(work.size(), 2u);
  std::sort(work.begin(), work.end(), [](auto& x, auto& y) { return x.UniqueIdentifier < y.UniqueIdentifier; });
  auto inbox = store::GetEmailFolderById(a.folders.at("INBOX").Id);
  ASSERT_TRUE(inbox);
  {
    // The first message copied into the inbox (UID 3) and stored there, then flagged \Deleted
    // there and copied in once more (UID 4).
    auto c = Client("moved");
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Select("Work", false));
    ASSERT_TRUE(c->UidCopy(imap::SeqSet{1}, "INBOX"));
    ASSERT_TRUE(SyncEmails(a.account, a.settings, {*inbox}, 0, 0, false, false, false));
    WaitForBackgroundWork();
    ASSERT_EQ(StoredUids(a, "INBOX"), (std::set<uint32_t>{1, 2, 3}));
    ASSERT_TRUE(c->Select("INBOX", false));
    ASSERT_TRUE(c->UidStore(imap::SeqSet{3}, imap::StoreOp::Add, {"\\Deleted"}, true));
    ASSERT_TRUE(c->Select("Work", false));
    ASSERT_TRUE(c->UidCopy(imap::SeqSet{1}, "INBOX"));
    (void)c->Logout();
  }
  // Both Work rows moved into the inbox in the store; the server holds only the first there.
  store::KezEmail waiting = work[0], alone = work[1];
  ASSERT_TRUE(store::CloneEmailToNewFolder(waiting, *inbox, store::MovedBy::Server));
  ASSERT_TRUE(store::CloneEmailToNewFolder(alone, *inbox, store::MovedBy::Server));

  accounts::DeleteAllImapConnectionPools();
  EXPECT_TRUE(SyncDeletedEmails(a.account, {*inbox}));
  EXPECT_TRUE(store::GetKezEmailById(waiting.Id)) << "its message lies live in the folder";
  EXPECT_FALSE(store::GetKezEmailById(alone.Id)) << "its message is nowhere in the folder";

  ASSERT_TRUE(SyncEmails(a.account, a.settings, {*inbox}, 0, 0, false, false, false));
  WaitForBackgroundWork();
  auto moved = store::GetKezEmailById(waiting.Id);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->UniqueIdentifier, "4");
  EXPECT_EQ(moved->IsDeleted, 0);
  EXPECT_EQ(StoredUids(a, "INBOX"), (std::set<uint32_t>{1, 2, 3, 4}));
  for (const auto& r : Rows(a, "INBOX")) {
    if (r.UniqueIdentifier == "3") {
      EXPECT_EQ(r.IsDeleted, 1) << "the copy flagged \\Deleted stays hidden";
    }
  }
}

// A row moved into a folder waits there for its copy's UID only while its message lies there: a
// message another client filed under its Message-ID since (its own message gone from the folder)
// is not its copy. The pass lists that message as its own, and the reconciliation drops the row
// rather than leave it listed for good without a UID, also where the server named the copy's UID.
TEST_F(ReconcileTest, AMovedRowGoesWhereOnlyAnotherMessageCarriesItsMessageId) {
  struct Case {
    const char* user;
    bool named;  // the row's mark keeps the UID the server named for its copy
  };
  for (const Case& k : {Case{"reusedmoved", false}, Case{"reusednamed", true}}) {
    SCOPED_TRACE(k.user);
    Account a = AddAccount(k.user, {"INBOX", "Work"});
    SeedAndStore(k.user, a, 1);
    if (HasFatalFailure()) return;
    auto work = Rows(a, "Work");
    ASSERT_EQ(work.size(), 1u);
    auto inbox = store::GetEmailFolderById(a.folders.at("INBOX").Id);
    ASSERT_TRUE(inbox);
    const std::string message_id = std::string(k.user) + "Work-1@example.org";
    ASSERT_EQ(work[0].MessageId, message_id);
    store::KezEmail waiting = work[0];
    ASSERT_TRUE(store::CloneEmailToNewFolder(waiting, *inbox, store::MovedBy::Server));
    auto c = Client(k.user);
    ASSERT_TRUE(c);
    // The server's copy (UID 2), which another client then removes.
    ASSERT_TRUE(c->Select("Work", false));
    ASSERT_TRUE(c->UidCopy(imap::SeqSet{1}, "INBOX"));
    auto box = c->Select("INBOX", false);
    ASSERT_TRUE(box);
    if (k.named) ASSERT_TRUE(store::NoteNamedCopy(waiting.Id, box->uid_validity, 2));
    ASSERT_TRUE(c->UidStore(imap::SeqSet{2}, imap::StoreOp::Add, {"\\Deleted"}, true));
    ASSERT_TRUE(c->Expunge());
    ASSERT_TRUE(c->Append("INBOX", {}, std::nullopt,
                          "From: Other <other@example.org>\r\nTo: ann@example.org\r\nSubject: theirs\r\n"
                          "Message-ID: <" + message_id + ">\r\nDate: Tue, 2 Jan 2024 11:00:00 +0000\r\n\r\n"
                          "their words\r\n"));
    (void)c->Logout();

    ASSERT_TRUE(SyncEmails(a.account, a.settings, {*inbox}, 0, 0, false, false, false));
    WaitForBackgroundWork();
    const uint32_t theirs_uid = 3;
    ASSERT_EQ(StoredUids(a, "INBOX"), (std::set<uint32_t>{1, theirs_uid}));
    for (const auto& r : Rows(a, "INBOX")) {
      if (r.UniqueIdentifier == std::to_string(theirs_uid)) {
        EXPECT_NE(r.Id, waiting.Id);
        EXPECT_EQ(r.Subject, "theirs") << "the other client's message is listed as its own";
      }
    }
    accounts::DeleteAllImapConnectionPools();
    EXPECT_TRUE(SyncDeletedEmails(a.account, {*inbox}));
    EXPECT_FALSE(store::GetKezEmailById(waiting.Id)) << "its message is nowhere in the folder";
    EXPECT_EQ(StoredUids(a, "INBOX"), (std::set<uint32_t>{1, theirs_uid}));
  }
}

// A service-held message's copy an earlier version left waiting without saying how (it marked a
// copy moved in the store alone before its append alike) is no proof that a server held it; once
// a pass stored its message under a UID in another folder (another client moved it on), it is,
// and the waiting copy goes. One whose message no server holds stays.
TEST_F(ReconcileTest, AServiceHeldCopyAnEarlierVersionLeftWaitingGoesOnceItsMessageIsStoredElsewhere) {
  Account a = AddAccount("heldwait", {"INBOX", "Work"});
  SeedAndStore("heldwait", a, 1);
  if (HasFatalFailure()) return;
  auto work = Rows(a, "Work");
  ASSERT_EQ(work.size(), 1u);
  auto inbox = store::GetEmailFolderById(a.folders.at("INBOX").Id);
  ASSERT_TRUE(inbox);
  struct Case {
    const char* name;
    std::string message_id;
    bool goes;
  };
  const Case cases[] = {{"its message stored in Work", work.front().MessageId, true},
                        {"its message on no server", "held-nowhere@example.org", false}};
  std::vector<int64_t> ids;
  for (const auto& k : cases) {
    store::KezEmail held = work.front();
    held.Id = 0;
    held.Identifier = std::string("held-") + (k.goes ? "moved" : "nowhere");
    held.FolderId = inbox->Id;
    held.UniqueIdentifier = "";
    held.MessageId = k.message_id;
    held.KezMessageId = std::string("serial-") + (k.goes ? "moved" : "nowhere");
    auto id = store::AddKezEmail(held);
    ASSERT_TRUE(id) << id.error().message;
    ASSERT_TRUE(store::MarkKezEmailMoveWaiting(*id, store::WaitingRoad::Moved));
    ids.push_back(*id);
  }
  ASSERT_NO_FATAL_FAILURE(testing::AsTwoVersionsBackWroteIt());
  EXPECT_TRUE(SyncDeletedEmails(a.account, {*inbox}));
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(static_cast<bool>(store::GetKezEmailById(ids[i])), !cases[i].goes);
  }
}

// SyncAllEmails with no account and no folders goes over every folder of every enabled
// account; a folder given with another account's id is not compared with this account's server;
// an account whose settings are not authenticated is reported and left alone.
TEST_F(ReconcileTest, SyncAllEmailsKeepsEachFolderToItsAccount) {
  Account a = AddAccount("other", {"INBOX", "Work"});
  SeedAndStore("other", a, 3);
  if (HasFatalFailure()) return;
  OtherClient("other", "INBOX", {}, {1});
  OtherClient("other", "Work", {}, {3});

  // An account of the same user whose server login is not confirmed.
  store::EmailSettings s = testing::IncomingSettings("stale@example.org", kUser, server_->plain_port(), "None");
  s.IsAuthenticated = 0;
  ASSERT_TRUE(store::AddEmailSettings(s));

  // Given with another account whose server INBOX is empty, the folder must not be compared
  // with that server: it would lose every copy.
  Account spare = AddAccount("spare", {"INBOX"});
  SyncAllEmails(kUser, spare.account.Id, {a.folders.at("INBOX").Id});
  EXPECT_EQ(StoredUids(a, "INBOX"), (std::set<uint32_t>{1, 2, 3}));

  SyncAllEmails(kUser, 0, {});
  EXPECT_EQ(StoredUids(a, "INBOX"), (std::set<uint32_t>{2, 3}));
  EXPECT_EQ(StoredUids(a, "Work"), (std::set<uint32_t>{1, 2}));
  int reported = 0;
  for (const auto& [type, data] : push_.Delivered())
    if (type == push::kEmailAuthenticationFailed) {
      EXPECT_EQ(data.at("email_account_id").get<int64_t>(), s.EmailAccountId);
      ++reported;
    }
  EXPECT_EQ(reported, 1);
}

// A watcher comes back after its connection is killed (after a short backoff), then stores
// another client's new mail by itself, without any job; stopping ends it.
TEST_F(ReconcileTest, IdleWatcherStoresNewMailAndComesBackAfterAKill) {
  Account a = AddAccount("watched", {"INBOX"});
  const WatcherLines lines(a);
  const std::string& key = lines.key;
  std::mutex m;
  std::condition_variable cv;
  int idling = 0;
  hook_->Set([&](const std::string& line) {
    // Watchers of the user's other accounts idle too; only this account's count.
    if (line.find(lines.idling) == std::string::npos) return;
    std::lock_guard lk(m);
    ++idling;
    cv.notify_all();
  });
  auto wait_idling = [&](int n) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, testing::kLoadedWait, [&] { return idling >= n; });
  };
  auto wait_stored = [&](std::set<uint32_t> want) {
    return Eventually([&] { return StoredUids(a, "INBOX") == want; });
  };
  auto append = [&](int n) {
    auto c = Client("watched");
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Append("INBOX", {}, std::nullopt, Message("watched", n)));
    (void)c->Logout();
  };
  IdleOptions o = QuickRetries();
  {
    IdleWatchers watchers(o);
    watchers.StartForUser(kUser);
    auto keys = watchers.Keys();
    ASSERT_NE(std::find(keys.begin(), keys.end(), key), keys.end());
    ASSERT_TRUE(wait_idling(1));
    // The watcher's connection (and the one its catch-up left in the pool) killed: it must come
    // back by itself.
    ASSERT_TRUE(server_->KillMailProcesses("watched"));
    ASSERT_TRUE(wait_idling(2)) << "the watcher did not come back";

    append(1);
    EXPECT_TRUE(wait_stored({1})) << "the watcher did not store the new message";
    append(2);
    EXPECT_TRUE(wait_stored({1, 2})) << "the watcher missed the second message";

    watchers.StopAccount(a.account.Id);
    keys = watchers.Keys();
    EXPECT_EQ(std::find(keys.begin(), keys.end(), key), keys.end());
  }
  hook_->Set(nullptr);
}


// What another client does reaches the store through the watcher alone: new mail is stored,
// pushed to the connected client and asks for the service-held import; flags and an expunge of
// stored messages are applied.
TEST_F(ReconcileTest, IdleWatcherFollowsAnotherClient) {
  Account a = AddAccount("flagged", {"INBOX"});
  // Without conversations a new message is pushed as its own list line.
  a.account.ConversationViewEnabled = false;
  ASSERT_TRUE(store::UpdateEmailAccountById(a.account));
  SeedAndStore("flagged", a, 3);
  if (HasFatalFailure()) return;
  const std::string idling = WatcherLines(a).idling;
  LineCounter lines(hook_, {idling});
  IdleOptions o = QuickRetries();
  IdleWatchers watchers(o);
  watchers.StartForAccount(a.account.Id);
  ASSERT_TRUE(lines.WaitFor(idling, 1));

  auto c = Client("flagged");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Append("INBOX", {}, std::nullopt, Message("flagged", 4)));
  ASSERT_TRUE(Eventually([&] { return StoredUids(a, "INBOX") == std::set<uint32_t>{1, 2, 3, 4}; }));
  int64_t new_id = 0;
  for (const auto& r : Rows(a, "INBOX"))
    if (r.UniqueIdentifier == "4") new_id = r.Id;
  EXPECT_TRUE(Eventually([&] {
    for (const auto& [type, data] : push_.Delivered())
      if (type == "EMAIL" && data.value("id", int64_t{0}) == new_id) return true;
    return false;
  })) << "the new message was not pushed";
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard lk(requests_mu_);
    return std::count(import_requests_.begin(), import_requests_.end(), "0:Imap idle triggered") >= 1;
  })) << "no import request after new mail";

  // Flags: \Seen on 1, \Flagged on 2; then 3 is expunged.
  ASSERT_TRUE(c->Select("INBOX", false));
  ASSERT_TRUE(c->UidStore(imap::SeqSet{1}, imap::StoreOp::Add, {"\\Seen"}, true));
  ASSERT_TRUE(c->UidStore(imap::SeqSet{2}, imap::StoreOp::Add, {"\\Flagged"}, true));
  auto state = [&](uint32_t uid) {
    for (const auto& r : Rows(a, "INBOX"))
      if (r.UniqueIdentifier == std::to_string(uid)) return std::make_pair(r.IsRead, r.IsFlagged);
    return std::make_pair(-1, -1);
  };
  EXPECT_TRUE(Eventually([&] { return state(1) == std::make_pair(1, 0) && state(2) == std::make_pair(0, 1); }))
      << "flags not applied: " << state(1).first << state(1).second << " " << state(2).first << state(2).second;
  ASSERT_TRUE(c->UidStore(imap::SeqSet{3}, imap::StoreOp::Add, {"\\Deleted"}, true));
  ASSERT_TRUE(c->Expunge());
  EXPECT_TRUE(Eventually([&] { return StoredUids(a, "INBOX") == std::set<uint32_t>{1, 2, 4}; }))
      << "the expunged message is still stored";
  (void)c->Logout();
  watchers.StopAll();
}

// 200 flag changes in one burst are handled in a few merged rounds of work, not one per notice.
TEST_F(ReconcileTest, ABurstOfFlagChangesIsMerged) {
  SyncLimits limits;
  limits.EmailPerPage = 200;
  SetSyncLimits(limits);
  Account a = AddAccount("burst", {"INBOX"});
  SeedAndStore("burst", a, 200);
  if (HasFatalFailure()) return;
  const WatcherLines w(a);
  const std::string &idling = w.idling, &notice = w.notice, &pass_round = w.pass_round, &round = w.round;
  LineCounter lines(hook_, {idling, notice, pass_round, round});
  // The server hands the burst over in several writes, which a busy machine may space out: the
  // window that merges them is one they fall in however slow the machine.
  IdleOptions o;
  o.settle = 1s;
  o.settle_cap = 5s;
  IdleWatchers watchers(o);
  watchers.StartForAccount(a.account.Id);
  ASSERT_TRUE(lines.WaitFor(idling, 1));

  auto c = Client("burst");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Select("INBOX", false));
  imap::SeqSet all;
  all.AddRange(1, 200);
  ASSERT_TRUE(c->UidStore(all, imap::StoreOp::Add, {"\\Seen"}, true));
  (void)c->Logout();
  EXPECT_TRUE(lines.WaitFor(notice, 200)) << lines.Count(notice) << " notices";
  EXPECT_TRUE(Eventually([&] {
    for (const auto& r : Rows(a, "INBOX"))
      if (r.IsRead != 1) return false;
    return true;
  })) << "not every message was marked read";
  std::this_thread::sleep_for(500ms);  // a late round would show now
  EXPECT_GE(lines.Count(round), 1);
  EXPECT_LE(lines.Count(round), 2) << "the notices were not merged";
  EXPECT_EQ(lines.Count(pass_round), 0) << "flag changes started a download pass";
  watchers.StopAll();
}

// A notice that finds the watcher waiting is handled at once, however long the window that
// merges a burst: with an hour's window, two messages appended one after the other are each
// stored and pushed by a round of their own, and each round takes every notice its message
// brought (EXISTS with its RECENT), so no second pass follows.
TEST_F(ReconcileTest, ALoneNewMessageIsHandledAtOnce) {
  Account a = AddAccount("lone", {"INBOX"});
  a.account.ConversationViewEnabled = false;
  ASSERT_TRUE(store::UpdateEmailAccountById(a.account));
  SeedAndStore("lone", a, 1);
  if (HasFatalFailure()) return;
  const WatcherLines w(a);
  const std::string &idling = w.idling, &notice = w.notice, &pass_round = w.pass_round, &round = w.round;
  LineCounter lines(hook_, {idling, notice, round, pass_round});
  IdleOptions o = QuickRetries();
  o.settle = 1h;
  o.settle_cap = 1h;
  IdleWatchers watchers(o);
  watchers.StartForAccount(a.account.Id);
  ASSERT_TRUE(lines.WaitFor(idling, 1));

  auto c = Client("lone");
  ASSERT_TRUE(c);
  for (uint32_t uid : {2u, 3u}) {
    SCOPED_TRACE(uid);
    ASSERT_TRUE(c->Append("INBOX", {}, std::nullopt, Message("lone", static_cast<int>(uid))));
    ASSERT_TRUE(Eventually([&] { return StoredUids(a, "INBOX").count(uid) == 1; }))
        << "the new message waited for the burst window";
    int64_t id = 0;
    for (const auto& r : Rows(a, "INBOX"))
      if (r.UniqueIdentifier == std::to_string(uid)) id = r.Id;
    EXPECT_TRUE(Eventually([&] {
      for (const auto& [type, data] : push_.Delivered())
        if (type == "EMAIL" && data.value("id", int64_t{0}) == id) return true;
      return false;
    })) << "the new message was not pushed";
  }
  (void)c->Logout();
  EXPECT_EQ(lines.Count(pass_round), 2);
  const auto rounds = lines.Lines(round);
  ASSERT_EQ(rounds.size(), 2u);
  int taken = 0;
  for (const auto& r : rounds) taken += std::stoi(r.substr(r.find(round) + round.size()));
  EXPECT_EQ(taken, lines.Count(notice)) << "a notice was left for a later round";
  EXPECT_EQ(StoredUids(a, "INBOX"), (std::set<uint32_t>{1, 2, 3}));
  // Each round asks for the service's import once its pass has ended, which may come after the
  // pushes of the pass.
  auto imports = [&] {
    std::lock_guard lk(requests_mu_);
    return std::count(import_requests_.begin(), import_requests_.end(), "0:Imap idle triggered");
  };
  EXPECT_TRUE(Eventually([&] { return imports() >= 2; }));
  watchers.StopAll();
  EXPECT_EQ(imports(), 2);
}

// Logout and a disabled account end the watchers for good, and their connections with them.
TEST_F(ReconcileTest, StoppedWatchersLeaveNoSessionOnTheServer) {
  struct Case {
    std::string user;
    bool logout;  // else the account is disabled
  };
  for (const Case& tc : {Case{"stopped", true}, Case{"disabled", false}}) {
    SCOPED_TRACE(tc.user);
    Account a = AddAccount(tc.user, {"INBOX"});
    accounts::DeleteAllImapConnectionPools();
    auto pool = accounts::GetImapConnection(a.account.Id);
    ASSERT_TRUE(pool);
    // The watcher's sessions: those of the user less the connections its catch-up left idle in
    // the account's pool for later passes.
    auto sessions = [&] {
      auto who = server_->Sessions();
      EXPECT_TRUE(who) << (who ? "" : who.error().message);
      return who ? std::count(who->begin(), who->end(), tc.user) - (*pool)->IdleCount() : -1;
    };
    const std::string idling = WatcherLines(a).idling;
    LineCounter lines(hook_, {idling});
    std::atomic<bool> logged_in{true};
    IdleOptions o = QuickRetries();
    o.user_logged_in = [&](int64_t) { return logged_in.load(); };
    IdleWatchers watchers(o);
    watchers.StartForAccount(a.account.Id);
    ASSERT_TRUE(lines.WaitFor(idling, 1));
    EXPECT_TRUE(Eventually([&] { return sessions() == 1; })) << sessions();

    if (tc.logout) {
      logged_in = false;
      watchers.StopAll();
    } else {
      auto acc = *store::GetEmailAccountById(a.account.Id);
      acc.EmailAccountEnabled = 0;
      ASSERT_TRUE(store::UpdateEmailAccountById(acc));
      watchers.StopAccount(a.account.Id);
    }
    EXPECT_TRUE(watchers.Keys().empty());
    EXPECT_TRUE(Eventually([&] { return sessions() == 0; })) << sessions() << " sessions left";
    // Nothing comes back: a start now is refused as well.
    watchers.StartForAccount(a.account.Id);
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(watchers.Keys().empty());
    EXPECT_EQ(lines.Count(idling), 1);
    EXPECT_EQ(sessions(), 0);
  }
}

// A flag another client sets reaches the page through the watcher alone: the message's status
// ("EMAIL_UPDATE") in message view, one "CONVERSATION_UPDATE" for its conversation in
// conversation view (and no message status there).
TEST_F(ReconcileTest, FlagChangesSeenByAWatcherArePushed) {
  struct Case {
    std::string user;
    bool conversation_view;
  };
  for (const Case& tc : {Case{"pushflags", false}, Case{"pushconv", true}}) {
    SCOPED_TRACE(tc.user);
    Account a = AddAccount(tc.user, {"INBOX"});
    a.account.ConversationViewEnabled = tc.conversation_view;
    ASSERT_TRUE(store::UpdateEmailAccountById(a.account));
    SeedAndStore(tc.user, a, 2);
    if (HasFatalFailure()) return;
    store::KezEmail first;
    for (const auto& r : Rows(a, "INBOX"))
      if (r.UniqueIdentifier == "1") first = r;
    ASSERT_GT(first.Id, 0);
    const std::string idling = WatcherLines(a).idling;
    LineCounter lines(hook_, {idling});
    IdleWatchers watchers(QuickRetries());
    watchers.StartForAccount(a.account.Id);
    ASSERT_TRUE(lines.WaitFor(idling, 1));
    const size_t mark = push_.Delivered().size();
    OtherClient(tc.user, "INBOX", {{1, "\\Seen"}}, {});
    OtherClient(tc.user, "INBOX", {{1, "\\Flagged"}}, {});
    auto since_mark = [&](const std::string& type) {
      std::vector<nlohmann::json> out;
      auto all = push_.Delivered();
      for (size_t i = mark; i < all.size(); ++i)
        if (all[i].first == type) out.push_back(all[i].second);
      return out;
    };
    if (!tc.conversation_view) {
      EXPECT_TRUE(Eventually([&] {
        for (const auto& d : since_mark("EMAIL_UPDATE"))
          if (d.value("identifier", "") == first.Identifier && d.value("is_read", 0) == 1 && d.value("is_flagged", 0) == 1)
            return true;
        return false;
      })) << "the message's new status was not pushed";
    } else {
      EXPECT_TRUE(Eventually([&] {
        for (const auto& d : since_mark("CONVERSATION_UPDATE"))
          if (d.value("conversation_id", int64_t{0}) == first.ConversationID) return true;
        return false;
      })) << "the conversation's new state was not pushed";
      EXPECT_TRUE(since_mark("EMAIL_UPDATE").empty()) << "conversation view pushes conversations only";
      EXPECT_TRUE(since_mark("CONVERSATION").empty()) << "a flag change is not a new list line";
    }
    watchers.StopAll();
  }
}

// A server that does not offer IDLE gets no watcher: the folder is left to the periodic check,
// with no reconnects and no sessions held open.
TEST_F(ReconcileTest, NoWatcherOnAServerWithoutIdle) {
  Account a = AddAccount("noidle", {"INBOX"});
  const std::string key = WatcherLines(a).key;
  const std::string refused = "the server does not offer IDLE";
  const std::string idling = WatcherLines(a).idling;
  LineCounter lines(hook_, {refused, idling});
  IdleWatchers watchers(QuickRetries());
  watchers.StartForAccount(a.account.Id);
  ASSERT_TRUE(lines.WaitFor(refused, 1));
  EXPECT_TRUE(Eventually([&] { return watchers.Keys().empty(); })) << "the watcher stays registered";
  std::this_thread::sleep_for(500ms);  // several quick retries would have come by now
  EXPECT_EQ(lines.Count(refused), 1) << "the watcher tried again";
  EXPECT_EQ(lines.Count(idling), 0);
  watchers.StopAll();
}

// A watcher started twice for a folder (a renewal, a folder sync, the first inbox page) stays
// one; a restart after a change of servers ends the old one and starts a new one on the folder.
TEST_F(ReconcileTest, StartsOfAWatchedFolderDoNotDoubleItAndARestartRenewsIt) {
  Account a = AddAccount("restarted", {"INBOX"});
  const std::string idling = WatcherLines(a).idling;
  LineCounter lines(hook_, {idling});
  IdleWatchers watchers(QuickRetries());
  watchers.StartForFolder(a.account.Id, a.folders["INBOX"].Id);
  ASSERT_TRUE(lines.WaitFor(idling, 1));
  watchers.StartForAccount(a.account.Id);
  watchers.StartForFolder(a.account.Id, a.folders["INBOX"].Id);
  watchers.StartForFolder(a.account.Id + 1000, a.folders["INBOX"].Id);  // not that account's folder
  EXPECT_EQ(watchers.Keys(), std::vector<std::string>{WatcherLines(a).key});
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(lines.Count(idling), 1) << "a second watcher started on the folder";

  watchers.RestartAccount(a.account.Id);
  ASSERT_TRUE(lines.WaitFor(idling, 2)) << "no new watcher after the restart";
  EXPECT_EQ(watchers.Keys(), std::vector<std::string>{WatcherLines(a).key});
  // The new watcher serves: a message appended now is stored.
  auto c = Client("restarted");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Append("INBOX", {}, std::nullopt, Message("restarted", 1)));
  (void)c->Logout();
  EXPECT_TRUE(Eventually([&] { return StoredUids(a, "INBOX") == std::set<uint32_t>{1}; }));
  watchers.StopAll();
}

// Mail that came while no IDLE watched the folder raises no notice: the watcher brings the
// folder in step once it has selected it, before it idles, at its first session and after a lost
// connection, and the new messages are pushed as new mail.
TEST_F(ReconcileTest, AWatcherCatchesUpBeforeItIdles) {
  Account a = AddAccount("caughtup", {"INBOX"});
  a.account.ConversationViewEnabled = false;
  ASSERT_TRUE(store::UpdateEmailAccountById(a.account));
  SeedAndStore("caughtup", a, 1);
  if (HasFatalFailure()) return;
  auto append = [&](int n) {
    auto c = Client("caughtup");
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Append("INBOX", {}, std::nullopt, Message("caughtup", n)));
    (void)c->Logout();
  };
  auto pushed = [&](uint32_t uid) {
    int64_t id = 0;
    for (const auto& r : Rows(a, "INBOX"))
      if (r.UniqueIdentifier == std::to_string(uid)) id = r.Id;
    return Eventually([&] {
      for (const auto& [type, data] : push_.Delivered())
        if (type == "EMAIL" && data.value("id", int64_t{0}) == id) return id > 0;
      return false;
    });
  };
  const std::string idling = WatcherLines(a).idling;
  LineCounter lines(hook_, {idling});
  append(2);  // before the watcher's first session
  IdleOptions o;
  // A lost connection leaves the folder unwatched for a while: long enough to deliver into it.
  o.backoff_first = 3s;
  o.backoff_cap = 3s;
  IdleWatchers watchers(o);
  watchers.StartForAccount(a.account.Id);
  ASSERT_TRUE(lines.WaitFor(idling, 1));
  EXPECT_EQ(StoredUids(a, "INBOX"), (std::set<uint32_t>{1, 2})) << "the first session idled before catching up";
  EXPECT_TRUE(pushed(2)) << "the message that came before the first session was not pushed";

  ASSERT_TRUE(server_->KillMailProcesses("caughtup"));
  append(3);  // while the watcher waits to come back
  ASSERT_TRUE(lines.WaitFor(idling, 2)) << "the watcher did not come back";
  EXPECT_EQ(StoredUids(a, "INBOX"), (std::set<uint32_t>{1, 2, 3})) << "the watcher idled again before catching up";
  EXPECT_TRUE(pushed(3)) << "the message that came while the watcher was away was not pushed";
  watchers.StopAll();
}

// Passes that a lost connection cut off are run again by the watcher that comes back: one of its
// own folder with its catch-up, those of other folders beside it; each once, and kept as one. A
// page's older block is run again as one: the newest unlisted message, not the oldest position.
TEST_F(ReconcileTest, AWatcherBackRunsThePassesALostConnectionCutOff) {
  Account a = AddAccount("resumed", {"INBOX", "Other", "Older"});
  auto c = Client("resumed");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Create("Other"));
  ASSERT_TRUE(c->Create("Older"));
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(c->Append("Other", {}, std::nullopt, Message("resumed-other", i)));
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(c->Append("Older", {}, std::nullopt, Message("resumed-older", i)));
  ASSERT_TRUE(c->Append("INBOX", {}, std::nullopt, Message("resumed", 1)));
  (void)c->Logout();
  // Two cut-off passes of Other without a range are one; a range is a pass of its own, and an
  // older block over the same positions another.
  const int64_t other = a.folders["Other"].Id;
  const int64_t older = a.folders["Older"].Id;
  NoteInterruptedPass(a.account.Id, {other, 0, 0, false, true, false});
  NoteInterruptedPass(a.account.Id, {other, 0, 0, false, false, false});
  NoteInterruptedPass(a.account.Id, {other, 1, 2, false, true, false});
  NoteInterruptedPass(a.account.Id, {other, 1, 2, false, true, false, true});
  NoteInterruptedPass(a.account.Id, {a.folders["INBOX"].Id, 0, 0, true, false, false});
  NoteInterruptedPass(a.account.Id, {older, 1, 1, false, true, false, true});
  auto kept = TakeInterruptedPasses(a.account.Id);
  ASSERT_EQ(kept.size(), 5u);
  EXPECT_FALSE(kept[0].headers_only) << "the merged pass lost the bodies one of them asked for";
  EXPECT_TRUE(kept[1].Range());
  EXPECT_FALSE(kept[1].older_unlisted);
  EXPECT_TRUE(kept[2].older_unlisted) << "the older block was kept as a pass by positions";
  for (const auto& p : kept) NoteInterruptedPass(a.account.Id, p);

  const std::string idling = WatcherLines(a).idling;
  LineCounter lines(hook_, {idling, "running again the interrupted pass of folder Other",
                            "running again the interrupted pass of folder Older"});
  IdleWatchers watchers(QuickRetries());
  watchers.StartForAccount(a.account.Id);
  ASSERT_TRUE(lines.WaitFor(idling, 1));
  EXPECT_EQ(StoredUids(a, "INBOX"), std::set<uint32_t>{1});
  EXPECT_TRUE(Eventually([&] { return StoredUids(a, "Other") == std::set<uint32_t>{1, 2, 3}; }))
      << "the cut-off pass of another folder was not run again";
  EXPECT_TRUE(Eventually([&] { return !StoredUids(a, "Older").empty(); })) << "the older block was not run again";
  EXPECT_EQ(StoredUids(a, "Older"), std::set<uint32_t>{3}) << "the older block was run again by its positions";
  WaitForBackgroundWork();
  EXPECT_EQ(lines.Count("running again the interrupted pass of folder Other"), 3);
  EXPECT_EQ(lines.Count("running again the interrupted pass of folder Older"), 1);
  EXPECT_TRUE(TakeInterruptedPasses(a.account.Id).empty());
  watchers.StopAll();
}

// A catch-up that fetched nothing (its connection refused) is not taken as done: the session
// ends and the next one catches up, so mail that came while nobody watched is stored and
// pushed although the folder raises no notice.
TEST_F(ReconcileTest, AFailedCatchUpIsTriedAgain) {
  auto c = Client("retried");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Append("INBOX", {}, std::nullopt, Message("retried", 1)));
  (void)c->Logout();
  testsupport::TcpGate gate(server_->plain_port());
  ASSERT_TRUE(gate.ok());
  Account a = AddAccount("retried", {"INBOX"}, gate.port());
  a.account.ConversationViewEnabled = false;
  ASSERT_TRUE(store::UpdateEmailAccountById(a.account));
  const std::string idling = WatcherLines(a).idling;
  const std::string refused = "SyncEmails.Execute[retried] folder: INBOX GetImapConnection error";
  LineCounter lines(hook_, {idling, refused, "the catch-up did not complete"});
  // The watcher's own connection passes; the one its catch-up dials is refused.
  gate.ShutAfter(1);
  IdleWatchers watchers(QuickRetries());
  watchers.StartForAccount(a.account.Id);
  ASSERT_TRUE(lines.WaitFor(refused, 1)) << "the catch-up's connection was not refused";
  gate.Open();
  ASSERT_TRUE(lines.WaitFor(idling, 1)) << "the watcher never idled";
  EXPECT_GE(lines.Count("the catch-up did not complete"), 1);
  EXPECT_EQ(StoredUids(a, "INBOX"), std::set<uint32_t>{1}) << "the watcher idled before catching up";
  EXPECT_TRUE(Eventually([&] {
    for (const auto& [type, data] : push_.Delivered())
      if (type == "EMAIL") return true;
    return false;
  })) << "the message was not pushed";
  EXPECT_FALSE(HasInterruptedPass(a.account.Id, a.folders["INBOX"].Id)) << "the refused pass is still kept";
  watchers.StopAll();
}

// A thread that cannot start while the watcher handles a notice (the pass's follow-up, the
// storer) ends that round, not the program: the passes it took are kept again, and the watcher
// goes on with the next notice.
TEST_F(ReconcileTest, AThreadThatCannotStartLosesNoKeptPass) {
  Account a = AddAccount("threadless", {"INBOX", "Other"});
  a.account.ConversationViewEnabled = false;
  ASSERT_TRUE(store::UpdateEmailAccountById(a.account));
  {
    auto c = Client("threadless");
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Create("Other"));
    (void)c->Logout();
  }
  const WatcherLines w(a);
  LineCounter lines(hook_, {w.idling, "idle notices not handled:"});
  IdleWatchers watchers(QuickRetries());
  watchers.StartForAccount(a.account.Id);
  ASSERT_TRUE(lines.WaitFor(w.idling, 1));
  WaitForBackgroundWork();
  const int64_t other = a.folders["Other"].Id;
  NoteInterruptedPass(a.account.Id, {other, 1, 2, false, true, false});

  // New threads get a stack larger than the address space: none can start until it is undone.
  pthread_attr_t saved;
  ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
  pthread_attr_t huge;
  ASSERT_EQ(pthread_attr_init(&huge), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&huge, size_t{1} << 47), 0);
  ASSERT_EQ(pthread_setattr_default_np(&huge), 0);
  bool started = true;
  try {
    std::thread probe([] {});
    probe.join();
  } catch (const std::system_error&) {
    started = false;
  }
  if (started) {
    (void)pthread_setattr_default_np(&saved);
    GTEST_SKIP() << "threads still start with a huge stack here";
  }
  {
    auto c = Client("threadless");
    if (c) (void)c->Append("INBOX", {}, std::nullopt, Message("threadless", 1));
  }
  const bool failed = lines.WaitFor("idle notices not handled:", 1);
  ASSERT_EQ(pthread_setattr_default_np(&saved), 0);
  pthread_attr_destroy(&huge);
  pthread_attr_destroy(&saved);
  ASSERT_TRUE(failed) << "the round did not meet a thread that could not start";

  auto kept = TakeInterruptedPasses(a.account.Id);
  EXPECT_TRUE(std::any_of(kept.begin(), kept.end(), [&](const InterruptedPass& p) {
    return p.folder_id == other && p.seq_from == 1 && p.seq_to == 2;
  })) << "the pass taken by the failed round was lost";
  // The watcher handles the next notice: both messages are stored.
  auto c = Client("threadless");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Append("INBOX", {}, std::nullopt, Message("threadless", 2)));
  (void)c->Logout();
  EXPECT_TRUE(Eventually([&] { return StoredUids(a, "INBOX") == std::set<uint32_t>{1, 2}; }))
      << "the watcher did not go on after the failed round";
  watchers.StopAll();
}

// Stopping the watchers while one handles a notice (its pass held by a slow server) starts no
// pass of another folder after the stop: the cut-off passes it took are kept again.
TEST_F(ReconcileTest, AStoppedWatcherStartsNoNewPass) {
  testing::HeldProxy relay(static_cast<uint16_t>(server_->plain_port()), 1u << 20);
  ASSERT_NE(relay.port(), 0);
  Account a = AddAccount("quitting", {"INBOX", "Other"}, relay.port());
  {
    auto c = Client("quitting");
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Create("Other"));
    ASSERT_TRUE(c->Append("Other", {}, std::nullopt, Message("quitting-other", 1)));
    (void)c->Logout();
  }
  const WatcherLines w(a);
  const std::string rerun = "running again the interrupted pass of folder Other";
  const std::string stopping = "DeleteEmailAccountImapIdleConnection.Exec for";
  const std::string idle_end = "[" + w.key + "] Not idling anymore";
  LineCounter lines(hook_, {w.idling, w.pass_round, stopping, rerun, idle_end});
  auto watchers = std::make_unique<IdleWatchers>(QuickRetries());
  watchers->StartForAccount(a.account.Id);
  ASSERT_TRUE(lines.WaitFor(w.idling, 1));
  WaitForBackgroundWork();
  const int64_t other = a.folders["Other"].Id;
  NoteInterruptedPass(a.account.Id, {other, 0, 0, false, false, false});
  // A message of some megabytes: the relay holds the pass that downloads it.
  std::string big = Message("quitting", 1);
  for (int line = 0; line < 40000; ++line) big += std::string(70, static_cast<char>('a' + line % 26)) + "\r\n";
  {
    auto c = Client("quitting");
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Append("INBOX", {}, std::nullopt, big));
    (void)c->Logout();
  }
  ASSERT_TRUE(lines.WaitFor(w.pass_round, 1));
  ASSERT_TRUE(Eventually([&] { return relay.holding(); })) << "the relay never held the pass";
  // The stop waits for the held pass; the relay lets it go once the stop was asked of the
  // watcher: its session stops idling only after that.
  const int idle_ends = lines.Count(idle_end);
  std::thread release([&] {
    (void)lines.WaitFor(stopping, 1);
    (void)lines.WaitFor(idle_end, idle_ends + 1);
    relay.Release();
  });
  watchers->StopAll();
  watchers.reset();
  release.join();
  WaitForBackgroundWork();
  EXPECT_EQ(lines.Count(rerun), 0) << "a pass of another folder started after the stop";
  auto kept = TakeInterruptedPasses(a.account.Id);
  EXPECT_TRUE(std::any_of(kept.begin(), kept.end(), [&](const InterruptedPass& p) { return p.folder_id == other; }))
      << "the cut-off pass taken by the stopped watcher was lost";
  EXPECT_TRUE(StoredUids(a, "Other").empty());
}

// Passes kept for an account no watcher serves are run by the check of every account (the
// periodic mail check), and an account that is removed keeps none.
TEST_F(ReconcileTest, KeptPassesGoWithTheAccountCheckOrTheAccount) {
  Account a = AddAccount("checked", {"INBOX", "Other"});
  {
    auto c = Client("checked");
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Create("Other"));
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(c->Append("Other", {}, std::nullopt, Message("checked-other", i)));
    (void)c->Logout();
  }
  const int64_t other = a.folders["Other"].Id;
  NoteInterruptedPass(a.account.Id, {other, 0, 0, false, false, false});
  // The check of every account (the periodic one), here without a download of its own.
  FetchAllEmailFolders(kUser, false, false, true);
  WaitForBackgroundWork();
  EXPECT_EQ(StoredUids(a, "Other"), (std::set<uint32_t>{1, 2, 3})) << "the kept pass was not run by the check";
  EXPECT_TRUE(TakeInterruptedPasses(a.account.Id).empty()) << "the check left the kept pass";

  NoteInterruptedPass(a.account.Id, {other, 0, 0, false, false, false});
  EXPECT_TRUE(HasInterruptedPass(a.account.Id, other));
  DropInterruptedPasses(a.account.Id);
  EXPECT_FALSE(HasInterruptedPass(a.account.Id, other));
  EXPECT_TRUE(TakeInterruptedPasses(a.account.Id).empty());
}

}  // namespace
}  // namespace kez::sync
