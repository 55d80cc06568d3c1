// The download pass against a real Dovecot seeded with messages that Python's email package
// writes at test time: the first page in list and conversation view with files, rows,
// recipients and conversations; new mail fetched exactly once; ranges; a connection killed in
// the middle of a body fetch; a mailbox renumbered (UIDVALIDITY); two passes at once; and the
// pushes against the stored rows.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "crypto/pgp_key.h"
#include "db/database.h"
#include "imap/client.h"
#include "outgoing/delivery.h"
#include "outgoing/outbox.h"
#include "outgoing/server_copies.h"
#include "outgoing/services.h"
#include "outgoing/tables.h"
#include "integration/accounts/account_store.h"
#include "mailbox/operations.h"
#include "accounts/imap_connections.h"
#include "accounts/imap_dial.h"
#include "net/http_client.h"
#include "push/broadcasts.h"
#include "push/catalogue.h"
#include "store/copy_content.h"
#include "store/email_attachment.h"
#include "store/email_folder.h"
#include "store/folder_sync_state.h"
#include "store/kez_email.h"
#include "store/kez_email_data.h"
#include "store/message_files.h"
#include "store/oauth_access_token.h"
#include "support/attach_bytes.h"
#include "support/captured_log.h"
#include "support/earlier_store.h"
#include "support/dovecot_server.h"
#include "support/held_proxy.h"
#include "support/push_recorder.h"
#include "support/tool_runner.h"
#include "support/loaded_wait.h"
#include "store/kez_user.h"
#include "sync/body_store.h"
#include "sync/download_pass.h"
#include "sync/folder_lock.h"
#include "sync/large_messages.h"
#include "sync/message_files_write.h"
#include "sync/message_parts.h"
#include "sync/pending_bodies.h"
#include "sync/reconcile.h"
#include "sync/row_claims.h"
#include "sync/sync_services.h"
#include "util/encoding.h"
#include "util/files.h"
#include "util/runtime_settings.h"

namespace kez::sync {
namespace {

using namespace std::chrono_literals;
using testsupport::DovecotServer;
namespace fs = std::filesystem;

constexpr int64_t kUser = 61;
const std::string kPassword = "pass-Secret-5521";

// For each argument "TAG:N" writes messages 1..N as <dir>/TAG/<n>.eml: threads of three (each reply names the
// message it answers), To and Cc recipients, a small attachment on every tenth message and a
// PGP/MIME encrypted one with an attachment on every 25th. `tag` keeps Message-IDs apart.
constexpr const char* kGenerator = R"PY(
import sys, os
from email.message import EmailMessage
from email.utils import format_datetime
import datetime
def write(out, i, tag):
    root = i - (i - 1) % 3
    if i % 25 == 0:
        m = EmailMessage()
        m.set_type('multipart/encrypted')
        m.set_param('protocol', 'application/pgp-encrypted')
        v = EmailMessage(); v.set_content(b'Version: 1\n', maintype='application', subtype='pgp-encrypted')
        e = EmailMessage(); e.set_content(b'-----BEGIN PGP MESSAGE-----\nabc\n-----END PGP MESSAGE-----\n',
                                          maintype='application', subtype='octet-stream', filename='encrypted.asc')
        a = EmailMessage(); a.set_content(b'extra', maintype='application', subtype='octet-stream', filename='extra.bin')
        m.attach(v); m.attach(e); m.attach(a)
    else:
        m = EmailMessage()
        m.set_content('Body of message %d\nsecond line\n' % i)
        if i % 10 == 0:
            m.add_attachment(('attachment of %d\n' % i).encode(), maintype='text', subtype='plain',
                             filename='notes-%d.txt' % i)
    m['From'] = 'Sender %d <sender%d@example.org>' % (i % 7, i % 7)
    m['To'] = 'Ann Lee <ann@example.org>, team%d@example.net' % (i % 4)
    if i % 2:
        m['Cc'] = 'carl@example.com'
    m['Subject'] = ('Re: ' if i != root else '') + 'Topic %s %d' % (tag, root)
    m['Message-ID'] = '<%s-%d@example.org>' % (tag, i)
    if i != root:
        m['In-Reply-To'] = '<%s-%d@example.org>' % (tag, i - 1)
        m['References'] = ' '.join('<%s-%d@example.org>' % (tag, k) for k in range(root, i))
    m['Date'] = format_datetime(base + datetime.timedelta(minutes=i))
    with open(os.path.join(out, '%d.eml' % i), 'wb') as f:
        f.write(bytes(m))
base = datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone.utc)
for spec in sys.argv[2:]:
    tag, n = spec.split(':')
    out = os.path.join(sys.argv[1], tag)
    os.makedirs(out, exist_ok=True)
    for i in range(1, int(n) + 1):
        write(out, i, tag)
)PY";


class DownloadPassTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("kez-dlpass-" + std::to_string(::getpid()));
    // With the outbox's tables, for messages this program files itself.
    testing::OpenAccountStore(dir_, kUser, outgoing::RegisterTables);
    if (::testing::Test::HasFatalFailure()) return;
    std::vector<std::string> users;
    for (const char* u : {"list", "conv", "fault", "slice", "slicebody", "twin", "valid", "race", "pre", "dup", "mark", "big", "spool", "batches", "moved", "reopen", "norecord", "pieces", "cut", "laterdraft", "reused", "draftreuse", "copied", "outboxlater", "outboxsent", "outboxreuse", "oldlater", "oldreused", "oldsamehead", "oldcopied", "trashnamed", "trashbefore", "trashfiled", "trashrenumbered", "trashalike", "emptymoving", "emptymoved"}) users.push_back(std::string(u) + ":" + kPassword);
    auto s = DovecotServer::Start(users);
    ASSERT_TRUE(s) << s.error().message;
    server_ = std::move(*s);
    ASSERT_TRUE(log::Attach("dlpass-log", log_));
    ASSERT_TRUE(log::Attach("dlpass-hook", hook_));
    runtime::Set("kez_mail_dir", (dir_ / "mail").string());
    // One run of the generator for every test (starting Python is the slow part).
    testing::WriteFile(dir_ / "generate.py", kGenerator);
    auto gen = testing::Sh("python3 '" + (dir_ / "generate.py").string() + "' '" + (dir_ / "seed").string() +
                           "' L:800 C:500 F:120 OLD:8 NEW:5 R:36 P:90 CUT:10");
    ASSERT_EQ(gen.status, 0) << gen.out;
  }
  static void TearDownTestSuite() {
    WaitForBackgroundWork();
    accounts::DeleteAllImapConnectionPools();
    log::Detach("dlpass-log");
    log::Detach("dlpass-hook");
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
    pushes.BroadcastSingleEmail = [this](int64_t id) {
      if (auto row = store::GetKezEmailById(id)) push::PublishEvent(push_.hub(), push::kEmail, store::ToJson(*row));
    };
    pushes.BroadcastSingleConversation = [this](int64_t conversation, int64_t folder) {
      push::PublishEvent(push_.hub(), push::kConversation,
                         push::Dictionary({{"conversation_id", conversation}, {"folder_id", folder}}));
    };
    pushes.BroadcastEmailStatusNotification = [this](const store::KezEmail& e, const store::KezEmailData& d) {
      push::BroadcastEmailStatusNotification(push_.hub(), e, d);
    };
    pushes.BroadcastEmailFolderWithConversationTotal = [this](const store::EmailFolder& f, int64_t account) {
      push::BroadcastEmailFolderWithConversationTotal(push_.hub(), f, account);
    };
    pushes.BroadcastAuthenticationFailed = [this](const store::EmailAccount& a) {
      push::PublishEvent(push_.hub(), push::kEmailAuthenticationFailed,
                         push::Dictionary({{"email_account_id", a.Id}}));
    };
    pushes.BroadcastEmailConversationStatusNotification = [this](int64_t id) {
      push::PublishEvent(push_.hub(), push::kConversationUpdate, push::Dictionary({{"conversation_id", id}}));
    };
    SetSyncPushes(std::move(pushes));
    SyncRequests requests;
    requests.PublishEmailSyncRequest = [this](int64_t user, int64_t account, const std::vector<store::EmailFolder>& f) {
      std::lock_guard lk(mu_);
      sync_requests_.push_back({user, account, f.size()});
    };
    requests.PublishPendingEmailHeaderDownloadProcess = [this](int64_t, int64_t, int64_t,
                                                               const std::vector<int64_t>& ids) {
      std::lock_guard lk(mu_);
      pending_ids_.insert(pending_ids_.end(), ids.begin(), ids.end());
    };
    requests.RemoveStaleCopy = [](const store::KezEmail& e, const store::EmailAccount&) {
      (void)store::DeleteKezEmail(e);
    };
    // The search the program binds.
    requests.FindServerCopies = [](imap::Client& client, const std::string& folder, const mime::RowMessage& row) {
      return outgoing::FindServerCopies(client, folder, row, true);
    };
    requests.PublishEncryptedEmailRequest = [](int64_t, const std::string&) {};
    requests.PrepareStoredBody = [this](int64_t account, const std::string& message_id) {
      std::lock_guard lk(mu_);
      prepared_.push_back({account, message_id});
    };
    requests.ReadFolderAgain = [](int64_t, const std::string&) {};  // a pass reads its folders itself
    SetSyncRequests(std::move(requests));
    ASSERT_TRUE(CheckSyncBindings());
  }
  void TearDown() override {
    hook_->Set(nullptr);
    WaitForBackgroundWork();
    // The bindings point into this fixture: none may outlive it into the next suite's tests.
    SetSyncPushes({});
    SetSyncRequests({});
    SetLargeMessageOptions({});
    for (const auto& line : log_->Lines()) EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
  }

  struct Account {
    store::EmailAccount account;
    store::EmailSettings settings;
    store::EmailFolder folder;
  };
  // `port`: a relay in front of Dovecot's plain port, which is used when none is named.
  static Account AddAccount(const std::string& user, bool conversation_view, const std::string& mailbox = "INBOX",
                            uint16_t port = 0) {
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
    a.account.ConversationViewEnabled = conversation_view;
    EXPECT_TRUE(store::UpdateEmailAccountById(a.account));
    a.folder.FullName = mailbox;
    a.folder.Name = mailbox;
    a.folder.FolderType = mailbox == "INBOX" ? "inbox" : "unknown";
    a.folder.FolderEmailAccountId = static_cast<int>(a.account.Id);
    a.folder.KezUserId = static_cast<int>(kUser);
    EXPECT_TRUE(store::AddEmailFolder(a.folder));
    return a;
  }

  // A second folder of the account, "Other", for a message stored in two folders at once.
  static store::EmailFolder AddOtherFolder(const Account& a) {
    store::EmailFolder other = a.folder;
    other.Id = 0;
    other.FullName = other.Name = "Other";
    other.FolderType = "unknown";
    EXPECT_TRUE(store::AddEmailFolder(other));
    return other;
  }

  // Appends generated messages first..last of `tag` to the mailbox as another client would.
  static void Seed(const std::string& user, const std::string& mailbox, int first, int last, const std::string& tag) {
    auto c = Client(user);
    ASSERT_TRUE(c);
    for (int i = first; i <= last; ++i) {
      std::ifstream in(dir_ / "seed" / tag / (std::to_string(i) + ".eml"), std::ios::binary);
      std::string msg((std::istreambuf_iterator<char>(in)), {});
      ASSERT_FALSE(msg.empty()) << tag << " " << i;
      auto r = c->Append(mailbox, i % 3 == 0 ? std::vector<std::string>{"\\Seen"} : std::vector<std::string>{},
                         std::nullopt, msg);
      ASSERT_TRUE(r) << i << ": " << r.error().message;
    }
    (void)c->Logout();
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

  static Status Pass(const Account& a, uint32_t from = 0, uint32_t to = 0, bool headers_only = false,
                     bool prefetch = false, bool download_in_background = false) {
    auto folder = store::GetEmailFolderById(a.folder.Id);
    EXPECT_TRUE(folder);
    return SyncEmails(a.account, a.settings, {*folder}, from, to, prefetch, headers_only, download_in_background);
  }

  static std::vector<store::KezEmail> Rows(const Account& a) {
    auto rows = db::Query<store::KezEmail>("SELECT * FROM email WHERE email_account_id = ? AND folder_id = ?",
                                           {db::V(a.account.Id), db::V(a.folder.Id)});
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<store::KezEmail>{};
  }
  // The stored UIDs, each once: a duplicate copy fails the test.
  static std::set<uint32_t> StoredUids(const Account& a) {
    std::set<uint32_t> out;
    for (const auto& r : Rows(a)) {
      uint32_t uid = static_cast<uint32_t>(std::stoul(r.UniqueIdentifier));
      EXPECT_TRUE(out.insert(uid).second) << "UID " << uid << " stored twice";
    }
    return out;
  }
  static std::set<uint32_t> Range(uint32_t from, uint32_t to) {
    std::set<uint32_t> s;
    for (uint32_t u = from; u <= to; ++u) s.insert(u);
    return s;
  }
  int64_t Count(const std::string& sql, const db::Params& p) {
    auto t = db::QueryTotal(sql, p);
    EXPECT_TRUE(t) << (t ? "" : t.error().message);
    return t ? *t : -1;
  }
  // The ids the recorder saw in events of that type, under `key` of their data.
  std::multiset<int64_t> Pushed(const std::string& type, const std::string& key) {
    std::multiset<int64_t> out;
    for (const auto& [t, data] : push_.Delivered())
      if (t == type) out.insert(data.at(key).get<int64_t>());
    return out;
  }

  static inline fs::path dir_;
  static inline std::unique_ptr<DovecotServer> server_;
  static inline std::shared_ptr<testing::CapturedLog> log_ = std::make_shared<testing::CapturedLog>();
  static inline std::shared_ptr<testing::LogHook> hook_ = std::make_shared<testing::LogHook>();
  testing::PushRecorder push_;
  std::mutex mu_;
  struct SyncRequest {
    int64_t user, account;
    size_t folders;
  };
  std::vector<SyncRequest> sync_requests_;
  std::vector<int64_t> pending_ids_;
  std::vector<std::pair<int64_t, std::string>> prepared_;  // bodies asked to be made ready
  // The bodies asked to be made ready for their first opening, by Message-ID, with their count.
  std::map<std::string, int> Prepared(int64_t account) {
    std::lock_guard lk(mu_);
    std::map<std::string, int> out;
    for (const auto& [a, mid] : prepared_) {
      EXPECT_EQ(a, account) << mid;
      ++out[mid];
    }
    return out;
  }
};

TEST_F(DownloadPassTest, ListViewStoresTheNewestPageThenNewMailExactlyOnce) {
  Seed("list", "INBOX", 1, 500, "L");
  Account a = AddAccount("list", false);
  ASSERT_TRUE(Pass(a));
  WaitForBackgroundWork();

  // The newest 50, each complete: downloaded with its body file, its content record, its
  // recipients and a conversation.
  EXPECT_EQ(StoredUids(a), Range(451, 500));
  auto rows = Rows(a);
  std::set<int64_t> row_ids, conversations;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.MessageId);
    row_ids.insert(r.Id);
    conversations.insert(r.ConversationID);
    EXPECT_EQ(r.IsDownloaded, 1);
    EXPECT_GT(r.ConversationID, 0);
    EXPECT_EQ(r.IsRead, std::stoi(r.UniqueIdentifier) % 3 == 0 ? 1 : 0);
    EXPECT_EQ(r.FromEmailAddress.rfind("sender", 0), 0u);
    auto d = store::GetKezEmailDataByMessageId(a.account.Id, r.MessageId);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->IsDownloaded, 1);
    const int n = std::stoi(r.UniqueIdentifier);
    if (n % 25 == 0) {
      EXPECT_FALSE(d->EncryptedDataFileName.empty());
      EXPECT_EQ(d->HasAttachments, 0) << "an encrypted message counts its attachments when decrypted";
    } else {
      ASSERT_FALSE(d->PlainTextMessageFileName.empty());
      std::ifstream body(d->PlainTextMessageFileName);
      std::string text((std::istreambuf_iterator<char>(body)), {});
      EXPECT_NE(text.find("Body of message " + std::to_string(n)), std::string::npos);
      EXPECT_EQ(d->HasAttachments, n % 10 == 0 ? 1 : 0);
      EXPECT_EQ(Count("SELECT COUNT(*) AS total FROM email_attachment WHERE email_id = ?", {db::V(r.Id)}),
                n % 10 == 0 ? 1 : 0);
    }
    EXPECT_EQ(d->ToEmailAddress, "ann@example.org,team" + std::to_string(n % 4) + "@example.net");
    EXPECT_GE(Count("SELECT COUNT(*) AS total FROM recipient_email WHERE message_id = ?", {db::V(r.MessageId)}),
              n % 2 ? 4 : 3);
  }
  // Threads of three: the page holds 17 or 18 conversations, replies joined to their roots.
  EXPECT_GE(conversations.size(), 17u);
  EXPECT_LE(conversations.size(), 18u);
  auto folder = store::GetEmailFolderById(a.folder.Id);
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->MailCount, 500u);
  EXPECT_EQ(folder->LastUid, 501u);

  // Pushes: every new copy once after its header and once after its body ("EMAIL"), and the folder.
  std::multiset<int64_t> emails = Pushed("EMAIL", "id");
  EXPECT_EQ(std::set<int64_t>(emails.begin(), emails.end()), row_ids);
  for (int64_t id : row_ids) EXPECT_EQ(emails.count(id), 2u) << id;
  size_t folder_pushes = 0;
  for (const auto& [t, data] : push_.Delivered())
    if (t == "FOLDER_UPDATE" && data.at("folder").at("id").get<int64_t>() == a.folder.Id) ++folder_pushes;
  EXPECT_EQ(folder_pushes, 1u);
  // Every body of the page is made ready for its first opening, once.
  std::map<std::string, int> page_bodies;
  for (const auto& r : rows) page_bodies[r.MessageId] = 1;
  EXPECT_EQ(Prepared(a.account.Id), page_bodies);
  {
    std::lock_guard lk(mu_);
    ASSERT_EQ(sync_requests_.size(), 1u);
    EXPECT_EQ(sync_requests_[0].account, a.account.Id);
    EXPECT_EQ(sync_requests_[0].folders, 1u);
  }

  // 300 new messages from another client: all fetched, each once; a further pass adds nothing.
  Seed("list", "INBOX", 501, 800, "L");
  ASSERT_TRUE(Pass(a));
  WaitForBackgroundWork();
  std::set<uint32_t> want = Range(451, 800);
  EXPECT_EQ(StoredUids(a), want);
  ASSERT_TRUE(Pass(a));
  EXPECT_EQ(StoredUids(a), want);
  const auto after_new_mail = Prepared(a.account.Id);
  EXPECT_EQ(after_new_mail.size(), 350u) << "the page and the 300 new messages";
  folder = store::GetEmailFolderById(a.folder.Id);
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->MailCount, 800u);
  EXPECT_EQ(folder->LastUid, 801u);

  // Ranges of positions (oldest first): headers only, clamped at the end.
  ASSERT_TRUE(Pass(a, 1, 10, true));
  want.merge(Range(1, 10));
  EXPECT_EQ(StoredUids(a), want);
  for (const auto& r : Rows(a))
    if (std::stoi(r.UniqueIdentifier) <= 10) { EXPECT_EQ(r.IsDownloaded, 0) << r.UniqueIdentifier; }
  ASSERT_TRUE(Pass(a, 440, 100000, true));
  want.merge(Range(440, 450));
  EXPECT_EQ(StoredUids(a), want);
  bool clamped = false;
  for (const auto& l : log_->Lines()) clamped |= l.find("paginate seqTo is out of range...") != std::string::npos;
  EXPECT_TRUE(clamped);
  EXPECT_EQ(Prepared(a.account.Id), after_new_mail) << "headers fetched by position have no body to prepare";
}

TEST_F(DownloadPassTest, ConversationViewStoresTwoHundredAndPushesAPageOfConversations) {
  Seed("conv", "INBOX", 1, 500, "C");
  Account a = AddAccount("conv", true);
  ASSERT_TRUE(Pass(a));
  WaitForBackgroundWork();

  EXPECT_EQ(StoredUids(a), Range(301, 500));
  std::set<int64_t> conversations;
  std::map<int64_t, std::vector<store::KezEmail>> by_conversation;
  for (const auto& r : Rows(a)) {
    ASSERT_GT(r.ConversationID, 0);
    by_conversation[r.ConversationID].push_back(r);
  }
  // Threads of three messages each: 67 or 68 conversations in 200 messages.
  EXPECT_GE(by_conversation.size(), 67u);
  EXPECT_LE(by_conversation.size(), 68u);

  // The 50 newest conversations were pushed and got their bodies; older ones may have waited
  // (their bodies come when opened). A conversation is pushed exactly when a copy of it got its
  // body, so the pushes match the stored state.
  std::multiset<int64_t> pushed_all = Pushed("CONVERSATION", "conversation_id");
  std::set<int64_t> pushed(pushed_all.begin(), pushed_all.end());
  std::vector<std::pair<int64_t, int64_t>> newest_first;  // (newest UID, conversation)
  std::set<int64_t> with_body;
  size_t pending = 0;
  for (const auto& [conv, copies] : by_conversation) {
    int64_t newest = 0;
    for (const auto& c : copies) {
      newest = std::max<int64_t>(newest, std::stoi(c.UniqueIdentifier));
      if (c.IsDownloaded == 1) with_body.insert(conv);
      else ++pending;
    }
    newest_first.emplace_back(newest, conv);
  }
  EXPECT_EQ(pushed, with_body);
  EXPECT_GE(pushed.size(), 50u);
  EXPECT_GT(pending, 0u) << "bodies beyond the first page of conversations wait";
  std::sort(newest_first.rbegin(), newest_first.rend());
  for (size_t i = 0; i < 50 && i < newest_first.size(); ++i) {
    EXPECT_TRUE(pushed.count(newest_first[i].second)) << "conversation " << i << " from the newest";
    for (const auto& c : by_conversation[newest_first[i].second]) EXPECT_EQ(c.IsDownloaded, 1) << c.UniqueIdentifier;
  }
}

TEST_F(DownloadPassTest, AConnectionKilledMidBodyFetchLeavesNoGapAndNoDuplicate) {
  Seed("fault", "INBOX", 1, 20, "F");
  Account a = AddAccount("fault", false);
  ASSERT_TRUE(Pass(a));
  EXPECT_EQ(StoredUids(a), Range(1, 20));

  // 100 new messages caught up in chunks of 30 with bodies ten at a time; the server's mail
  // process dies while the first chunk's bodies arrive.
  Seed("fault", "INBOX", 21, 120, "F");
  SyncLimits limits;
  limits.CatchUpChunk = 30;
  limits.BodyBatchCount = 10;
  SetSyncLimits(limits);
  // A fresh login after the seeding, so the latest mail process is the pass's own.
  accounts::DeleteAllImapConnectionPools();
  std::atomic<int> bodies{0};
  std::atomic<bool> killed{false};
  hook_->Set([&](const std::string& line) {
    if (line.find("DownloadPendingEmail.Exec..") == std::string::npos) return;
    if (++bodies == 15 && !killed.exchange(true)) { EXPECT_TRUE(server_->KillMailProcess("fault")); }
  });
  ASSERT_TRUE(Pass(a));
  hook_->Set(nullptr);
  ASSERT_TRUE(killed);
  std::set<uint32_t> after_break = StoredUids(a);
  EXPECT_LT(after_break.size(), 120u) << "the break stopped the catch-up";
  auto folder = store::GetEmailFolderById(a.folder.Id);
  ASSERT_TRUE(folder);
  EXPECT_NE(folder->LastUid, 121u) << "progress is not marked past messages never stored";

  ASSERT_TRUE(Pass(a));
  EXPECT_EQ(StoredUids(a), Range(1, 120));
  folder = store::GetEmailFolderById(a.folder.Id);
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->LastUid, 121u);
  // The newest page has its bodies again; nothing holds a second content record.
  for (const auto& r : Rows(a))
    if (std::stoi(r.UniqueIdentifier) > 70) { EXPECT_EQ(r.IsDownloaded, 1) << r.UniqueIdentifier; }
  EXPECT_EQ(Count("SELECT COUNT(*) AS total FROM kez_email_data WHERE email_account_id = ?", {db::V(a.account.Id)}),
            120);
}

TEST_F(DownloadPassTest, AConnectionKilledBetweenSlicesLeavesNoGapAndNoDuplicate) {
  // A range with bodies goes in slices of 32 (threads of three cross the slices' borders). The
  // next slice's headers are asked for while the last bodies of the slice before are still being
  // stored, and its new messages' bodies while its headers are being stored. The server's mail
  // process dies as one of those commands goes out.
  struct Case {
    const char* user;
    const char* line;       // the log line of the command
    uint32_t headers_kept;  // UIDs 1..n have rows after the break
  };
  for (const Case& k : {Case{"slice", "imapClient.UidFetch", 32}, Case{"slicebody", "messages full body in the folder", 64}}) {
    SCOPED_TRACE(k.user);
    Seed(k.user, "INBOX", 1, 120, "F");
    Account a = AddAccount(k.user, false);
    SyncLimits limits;
    limits.CatchUpChunk = 32;
    limits.BodyBatchCount = 10;
    SetSyncLimits(limits);
    accounts::DeleteAllImapConnectionPools();
    const std::string address = std::string(k.user) + "@example.org folder";
    std::atomic<int> seen{0};
    std::atomic<bool> killed{false};
    hook_->Set([&](const std::string& line) {
      if (line.find(address) == std::string::npos || line.find(k.line) == std::string::npos) return;
      if (++seen == 2 && !killed.exchange(true)) { EXPECT_TRUE(server_->KillMailProcess(k.user)); }
    });
    ASSERT_TRUE(Pass(a, 1, 120, false));
    hook_->Set(nullptr);
    ASSERT_TRUE(killed);

    // The first slice is whole, every message with its body and its content; the second has at
    // most its headers; nothing beyond.
    EXPECT_EQ(StoredUids(a), Range(1, k.headers_kept));
    for (const auto& r : Rows(a)) {
      const int n = std::stoi(r.UniqueIdentifier);
      if (n > 32) continue;
      SCOPED_TRACE(n);
      EXPECT_EQ(r.IsDownloaded, 1);
      auto d = store::GetKezEmailDataByMessageId(a.account.Id, r.MessageId);
      ASSERT_TRUE(d);
      EXPECT_EQ(d->IsDownloaded, 1);
      const std::string& file = n % 25 == 0 ? d->EncryptedDataFileName : d->PlainTextMessageFileName;
      EXPECT_TRUE(!file.empty() && fs::exists(file)) << file;
    }

    // The next pass over the same range completes it: each message once with its body, replies
    // in the conversation of the message that starts their thread, also across the borders.
    ASSERT_TRUE(Pass(a, 1, 120, false));
    WaitForBackgroundWork();
    EXPECT_EQ(StoredUids(a), Range(1, 120));
    std::map<int, int64_t> conversation;
    for (const auto& r : Rows(a)) {
      EXPECT_EQ(r.IsDownloaded, 1) << r.UniqueIdentifier;
      conversation[std::stoi(r.UniqueIdentifier)] = r.ConversationID;
    }
    for (const auto& [n, conv] : conversation) EXPECT_EQ(conv, conversation[n - (n - 1) % 3]) << n;
    EXPECT_EQ(Count("SELECT COUNT(*) AS total FROM kez_email_data WHERE email_account_id = ? AND is_downloaded = 1",
                    {db::V(a.account.Id)}),
              120);
  }
}

TEST_F(DownloadPassTest, BodiesAskedForAheadOfTheirHeadersAreStoredOnlyWhenTheHeadersListThem) {
  // The same messages in INBOX and in Work of one account. Work's pass asks for their bodies
  // before its headers are stored (no copy of them is in Work yet); the stored headers then find
  // the content that INBOX's copies brought and list no body, so nothing is stored again.
  {
    auto c = Client("twin");
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Create("Work"));
    (void)c->Logout();
  }
  Seed("twin", "INBOX", 1, 3, "NEW");
  Seed("twin", "Work", 1, 3, "NEW");
  Account a = AddAccount("twin", false);
  ASSERT_TRUE(Pass(a));
  WaitForBackgroundWork();
  ASSERT_EQ(StoredUids(a), Range(1, 3));
  auto files = [&] {
    size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir_ / "mail"))
      n += e.is_regular_file() ? 1 : 0;
    return n;
  };
  const size_t files_before = files();

  Account w = a;
  w.folder = store::EmailFolder{};
  w.folder.FullName = "Work";
  w.folder.Name = "Work";
  w.folder.FolderType = "unknown";
  w.folder.FolderEmailAccountId = static_cast<int>(a.account.Id);
  w.folder.KezUserId = static_cast<int>(kUser);
  ASSERT_TRUE(store::AddEmailFolder(w.folder));
  ASSERT_TRUE(Pass(w));
  WaitForBackgroundWork();

  bool asked_ahead = false;
  for (const auto& l : log_->Lines())
    asked_ahead |= l.find("twin@example.org folder: [Work]") != std::string::npos &&
                   l.find("Requesting imap for  3 messages full body") != std::string::npos;
  EXPECT_TRUE(asked_ahead) << "the new messages' bodies were not asked for ahead";
  EXPECT_EQ(StoredUids(w), Range(1, 3));
  for (const auto& r : Rows(w)) EXPECT_EQ(r.IsDownloaded, 0) << r.UniqueIdentifier;
  EXPECT_EQ(files(), files_before);
}

TEST_F(DownloadPassTest, ARenumberedMailboxLeavesNoStaleRows) {
  auto c = Client("valid");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Create("Work"));
  Seed("valid", "Work", 1, 8, "OLD");
  Account a = AddAccount("valid", false, "Work");
  ASSERT_TRUE(Pass(a));
  EXPECT_EQ(StoredUids(a), Range(1, 8));
  auto before = store::GetFolderSyncState(a.folder.Id);
  ASSERT_TRUE(before);
  EXPECT_NE(before->UidValidity, 0u);

  // The mailbox is deleted and made again: other messages under the same UIDs.
  ASSERT_TRUE(c->Delete("Work"));
  ASSERT_TRUE(c->Create("Work"));
  (void)c->Logout();
  Seed("valid", "Work", 1, 5, "NEW");
  ASSERT_TRUE(Pass(a));
  EXPECT_EQ(StoredUids(a), Range(1, 5));
  for (const auto& r : Rows(a)) {
    EXPECT_EQ(r.MessageId.rfind("NEW-", 0), 0u) << r.MessageId << " is a stale row";
    EXPECT_EQ(r.MessageId, "NEW-" + r.UniqueIdentifier + "@example.org");
    EXPECT_EQ(r.IsDownloaded, 1);
  }
  auto after = store::GetFolderSyncState(a.folder.Id);
  ASSERT_TRUE(after);
  EXPECT_NE(after->UidValidity, before->UidValidity);
}

TEST_F(DownloadPassTest, AMoveCrossingTheDownloadLeavesEachMessageOnce) {
  Seed("dup", "INBOX", 1, 3, "OLD");
  Account a = AddAccount("dup", false);
  ASSERT_TRUE(Pass(a));
  ASSERT_EQ(StoredUids(a), Range(1, 3));
  // Two moved rows that wait for their UID while the download already stored the server copy
  // under it as a row of its own (the move's store step came after the download, or the
  // program was killed between the server's copy and the store's move): for UID 2 the waiting
  // row is the older one, as when the original row was moved; for UID 3 the newer one.
  for (const char* uid : {"2", "3"}) {
    auto held = store::GetKezEmailByUquieuId(a.account.Id, uid, a.folder.Id);
    ASSERT_TRUE(held);
    store::KezEmail copy = *held;
    copy.Identifier = "moved-copy-" + std::string(uid);
    copy.UniqueIdentifier.clear();
    ASSERT_TRUE(store::AddKezEmail(copy));
    if (std::string(uid) == "2") {
      // Swap the rows' roles: the older row waits, the newer one holds the UID.
      ASSERT_TRUE(db::Exec("UPDATE email SET unique_identifier = CASE WHEN id = ? THEN '' ELSE '2' END "
                           "WHERE id IN (?, ?)", {db::V(held->Id), db::V(held->Id), db::V(copy.Id)}));
    }
    // The waiting row is one a move left.
    ASSERT_TRUE(store::MarkKezEmailMoveWaiting(std::string(uid) == "2" ? held->Id : copy.Id, store::WaitingRoad::Moved));
  }
  // The same UIDs seen again (a restart before the folder's last UID was saved), then the
  // folder's reconciliation.
  ASSERT_TRUE(Pass(a, 1, 3));
  ASSERT_TRUE(SyncDeletedEmails(a.account, {a.folder}));
  std::map<std::string, int> per_message;
  for (const auto& r : Rows(a)) {
    ++per_message[r.MessageId];
    ASSERT_FALSE(r.UniqueIdentifier.empty()) << r.MessageId << " left waiting for a UID";
  }
  EXPECT_EQ(per_message.size(), 3u);
  for (const auto& [id, n] : per_message) EXPECT_EQ(n, 1) << id << " stored " << n << " times";
  EXPECT_EQ(StoredUids(a), Range(1, 3));

  // An outbox record of the same message waiting for its server copy is not a duplicate.
  auto held = store::GetKezEmailByUquieuId(a.account.Id, "1", a.folder.Id);
  ASSERT_TRUE(held);
  store::KezEmail outgoing = *held;
  outgoing.Identifier = "outbox-record";
  outgoing.UniqueIdentifier.clear();
  ASSERT_TRUE(store::AddKezEmail(outgoing));
  store::KezEmailMeta meta;
  meta.EmailId = outgoing.Id;
  meta.Status = "upload";
  meta.State = "start";
  ASSERT_TRUE(store::AddKezEmailMeta(meta));
  ASSERT_TRUE(SyncDeletedEmails(a.account, {a.folder}));
  EXPECT_TRUE(store::GetKezEmailByIdentifier("outbox-record"));
}

// Another client moves a message away between the pass's UID list and its body fetch: the server
// answers that UID's body with NIL. Nothing is stored for it, the copy stays pending (its UID asked
// for again), and the pass of the folder it went to stores it with its body. Every store a body
// may reach refuses such an answer.
TEST_F(DownloadPassTest, AnEmptyAnswerIsNoMessage) {
  Seed("moved", "INBOX", 1, 3, "NEW");
  {
    auto c = Client("moved");
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Create("Work"));
  }
  Account a = AddAccount("moved", false);
  store::EmailFolder work;
  work.FullName = work.Name = "Work";
  work.FolderType = "unknown";
  work.FolderEmailAccountId = static_cast<int>(a.account.Id);
  work.KezUserId = static_cast<int>(kUser);
  ASSERT_TRUE(store::AddEmailFolder(work));
  Account w = a;
  w.folder = work;
  // Another client moves UID 2 to Work once the pass has its UIDs and asks for their bodies.
  std::atomic<bool> moved{false};
  hook_->Set([&](const std::string& line) {
    if (line.find("messages full body in the folder") == std::string::npos || moved.exchange(true)) return;
    auto c = Client("moved");
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Select("INBOX", false));
    EXPECT_TRUE(c->UidMove(imap::SeqSet().Add(2), "Work"));
    (void)c->Logout();
  });
  auto copy_in = [&](const Account& acc, const std::string& message_id) -> std::optional<store::KezEmail> {
    for (const auto& r : Rows(acc))
      if (r.MessageId == message_id) return r;
    return std::nullopt;
  };
  auto body_of = [&](const std::string& message_id) {
    auto d = store::GetKezEmailDataByMessageId(a.account.Id, message_id);
    EXPECT_TRUE(d) << message_id;
    if (!d || d->PlainTextMessageFileName.empty()) return std::string();
    std::ifstream in(d->PlainTextMessageFileName);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  // Pending, with what the headers said and no file.
  auto expect_pending = [&](const std::string& message_id, const std::string& sender) {
    SCOPED_TRACE(message_id);
    auto copy = copy_in(a, message_id);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->IsDownloaded, 0);
    auto d = store::GetKezEmailDataByMessageId(a.account.Id, message_id);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->IsDownloaded, 0);
    EXPECT_EQ(d->FromEmailAddress, sender);
    EXPECT_EQ(d->PlainTextMessageFileName, "");
    EXPECT_EQ(d->HtmlMessageFileName, "");
  };

  ASSERT_TRUE(Pass(a));
  hook_->Set(nullptr);
  ASSERT_TRUE(moved);
  EXPECT_EQ(StoredUids(a), Range(1, 3));
  for (const char* id : {"NEW-1@example.org", "NEW-3@example.org"}) {
    EXPECT_EQ(copy_in(a, id)->IsDownloaded, 1) << id;
    EXPECT_NE(body_of(id).find("Body of message"), std::string::npos) << id;
  }
  expect_pending("NEW-2@example.org", "sender2@example.org");
  auto state = store::GetFolderSyncState(a.folder.Id);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->Retry(), std::set<uint32_t>{2}) << "the UID is asked for again";

  // Whatever store an empty answer reaches writes nothing.
  auto pending = copy_in(a, "NEW-2@example.org");
  ASSERT_TRUE(pending);
  for (const char* wire : {"* 2 FETCH (UID 2 FLAGS (\\Seen) BODY[] NIL)\r\n",
                           "* 2 FETCH (UID 2 FLAGS (\\Seen) BODY[] {0}\r\n)\r\n",
                           "* 2 FETCH (UID 2 FLAGS (\\Seen) BODY[] \"\")\r\n"}) {
    SCOPED_TRACE(wire);
    auto r = imap::ParseResponse(wire);
    ASSERT_TRUE(r);
    auto m = imap::ParseFetch(*r);
    ASSERT_TRUE(m);
    store::KezUser user;
    user.KezId = static_cast<int>(kUser);
    Status st = DownloadPendingEmail(user, *pending, *m, false, a.account, "", "test ");
    ASSERT_FALSE(st);
    EXPECT_TRUE(IsNoBody(st.error())) << st.error().message;
    mime::IncomingMessage nothing;
    auto folder = store::GetEmailFolderById(a.folder.Id);
    ASSERT_TRUE(folder);
    auto added = StoreNewFullMessage(user, a.account, *folder, *m, nothing, "", "test ");
    ASSERT_FALSE(added);
    EXPECT_TRUE(IsNoBody(added.error())) << added.error().message;
    expect_pending("NEW-2@example.org", "sender2@example.org");
    EXPECT_EQ(copy_in(a, "NEW-2@example.org")->IsRead, pending->IsRead) << "its flags came with nothing";
    EXPECT_EQ(Rows(a).size(), 3u);
  }

  // The folder the message went to stores it with its body; the inbox lets its copy go.
  ASSERT_TRUE(Pass(w));
  auto copy = copy_in(w, "NEW-2@example.org");
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->IsDownloaded, 1);
  auto d = store::GetKezEmailDataByMessageId(a.account.Id, "NEW-2@example.org");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->IsDownloaded, 1);
  EXPECT_EQ(d->FromEmailAddress, "sender2@example.org");
  EXPECT_NE(body_of("NEW-2@example.org").find("Body of message 2"), std::string::npos);
  ASSERT_TRUE(SyncDeletedEmails(a.account, {a.folder}));
  EXPECT_EQ(StoredUids(a), (std::set<uint32_t>{1, 3}));
  ASSERT_TRUE(Pass(a));
  state = store::GetFolderSyncState(a.folder.Id);
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->Retry().empty()) << "nothing is asked for once its copy is gone";
}

// A content record an earlier version marked downloaded from an empty answer (no sender, no file,
// no attachment, while its copy names the sender) is fetched again by its folder's next pass;
// messages that truly have no sender are left as they are, with a body or without.
TEST_F(DownloadPassTest, RecordsAnEmptyAnswerLeftAreFetchedAgain) {
  Seed("reopen", "INBOX", 1, 3, "NEW");
  {
    auto c = Client("reopen");
    ASSERT_TRUE(c);
    for (const std::string& m : {std::string("Subject: no sender\r\nMessage-ID: <nosender-body@x>\r\n\r\nsome text\r\n"),
                                 std::string("Subject: nothing\r\nMessage-ID: <nosender-empty@x>\r\n\r\n")})
      ASSERT_TRUE(c->Append("INBOX", {}, std::nullopt, m));
  }
  Account a = AddAccount("reopen", false);
  ASSERT_TRUE(Pass(a));
  ASSERT_EQ(StoredUids(a), Range(1, 5));
  auto data = [&](const std::string& id) {
    auto d = store::GetKezEmailDataByMessageId(a.account.Id, id);
    EXPECT_TRUE(d) << id;
    return d ? *d : store::KezEmailData{};
  };
  const store::KezEmailData with_body = data("nosender-body@x");
  const store::KezEmailData empty = data("nosender-empty@x");
  ASSERT_EQ(with_body.IsDownloaded, 1);
  ASSERT_EQ(with_body.FromEmailAddress, "");
  ASSERT_NE(with_body.PlainTextMessageFileName, "");
  ASSERT_EQ(empty.IsDownloaded, 1);
  ASSERT_EQ(empty.FromEmailAddress, "");
  ASSERT_EQ(empty.PlainTextMessageFileName, "");
  // What the empty answer left: the content record downloaded, without sender and files.
  ASSERT_TRUE(db::Exec("UPDATE kez_email_data SET from_email_address = '', from_personal_string = '', "
                       "plain_text_message_file_name = '', html_message_file_name = '' WHERE email_account_id = ? "
                       "AND message_id = 'NEW-2@example.org'",
                       {db::V(a.account.Id)}));

  auto reopened = store::ReopenBodilessDownloads();
  ASSERT_TRUE(reopened) << reopened.error().message;
  EXPECT_EQ(*reopened, 1u);
  EXPECT_EQ(data("NEW-2@example.org").IsDownloaded, 0);
  auto state = store::GetFolderSyncState(a.folder.Id);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->Retry(), std::set<uint32_t>{2});
  for (const auto& before : {with_body, empty}) {
    const store::KezEmailData after = data(before.MessageId);
    EXPECT_EQ(after.IsDownloaded, 1) << before.MessageId;
    EXPECT_EQ(after.PlainTextMessageFileName, before.PlainTextMessageFileName) << before.MessageId;
  }

  // The next pass stores the body again.
  ASSERT_TRUE(Pass(a));
  const store::KezEmailData back = data("NEW-2@example.org");
  EXPECT_EQ(back.IsDownloaded, 1);
  EXPECT_EQ(back.FromEmailAddress, "sender2@example.org");
  ASSERT_NE(back.PlainTextMessageFileName, "");
  std::ifstream in(back.PlainTextMessageFileName);
  EXPECT_NE(std::string((std::istreambuf_iterator<char>(in)), {}).find("Body of message 2"), std::string::npos);
  for (const auto& r : Rows(a)) EXPECT_EQ(r.IsDownloaded, 1) << r.MessageId;
  reopened = store::ReopenBodilessDownloads();
  ASSERT_TRUE(reopened);
  EXPECT_EQ(*reopened, 0u) << "a message that has no sender is never taken for one";
}

TEST_F(DownloadPassTest, TheServersDeletedMarkHidesAStoredCopyUntilItIsTakenOff) {
  Seed("mark", "INBOX", 1, 3, "OLD");
  Account a = AddAccount("mark", false);
  ASSERT_TRUE(Pass(a));
  ASSERT_EQ(StoredUids(a), Range(1, 3));
  auto mark = [&](imap::StoreOp op) {
    auto c = Client("mark");
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Select("INBOX", false));
    ASSERT_TRUE(c->UidStore(imap::SeqSet().Add(2), op, {"\\Deleted"}, true));
    (void)c->Logout();
  };
  auto deleted = [&] {
    std::map<std::string, int> out;
    for (const auto& r : Rows(a)) out[r.UniqueIdentifier] = r.IsDeleted;
    return out;
  };
  // Marked by a move whose store step never ran: the copy is hidden, not removed.
  mark(imap::StoreOp::Add);
  ASSERT_TRUE(SyncDeletedEmails(a.account, {a.folder}));
  EXPECT_EQ(deleted(), (std::map<std::string, int>{{"1", 0}, {"2", 1}, {"3", 0}}));
  mark(imap::StoreOp::Remove);
  ASSERT_TRUE(SyncDeletedEmails(a.account, {a.folder}));
  EXPECT_EQ(deleted(), (std::map<std::string, int>{{"1", 0}, {"2", 0}, {"3", 0}}));
}

TEST_F(DownloadPassTest, TwoPassesAtOnceOnAFolderRunOneAfterTheOther) {
  Seed("race", "INBOX", 1, 30, "R");
  Account a = AddAccount("race", false);
  // While the first pass is between its header and body fetches, new mail arrives and a second
  // pass is asked for: it does not run beside the first; the first makes one more pass after.
  std::atomic<bool> started{false};
  std::promise<Status> second;
  auto second_done = second.get_future();
  hook_->Set([&](const std::string& line) {
    if (line.find("Imap email fetch :: took") == std::string::npos || started.exchange(true)) return;
    Seed("race", "INBOX", 31, 36, "R");
    // Another client flags messages of this pass: the server reports it in the middle of the
    // body fetch, beside the answers asked for.
    auto other = Client("race");
    ASSERT_TRUE(other);
    imap::SeqSet uids;
    uids.AddRange(1, 30);
    ASSERT_TRUE(other->Select("INBOX", false));
    ASSERT_TRUE(other->UidStore(uids, imap::StoreOp::Add, {"\\Flagged"}, true));
    (void)other->Logout();
    second.set_value(Pass(a));
  });
  ASSERT_TRUE(Pass(a));
  hook_->Set(nullptr);
  ASSERT_TRUE(started);
  ASSERT_EQ(second_done.wait_for(0s), std::future_status::ready) << "the second request waited for the first";
  EXPECT_TRUE(second_done.get());
  bool coalesced = false;
  for (const auto& l : log_->Lines()) coalesced |= l.find("a pass is running; it makes one more afterwards") != std::string::npos;
  EXPECT_TRUE(coalesced);
  // The follow-up brought the six new messages; nothing was stored twice, and the flag
  // reports were not taken for answers.
  EXPECT_EQ(StoredUids(a), Range(1, 36));
  for (const auto& r : Rows(a)) {
    EXPECT_EQ(r.IsDownloaded, 1) << r.UniqueIdentifier;
    EXPECT_EQ(r.IsFlagged, std::stoi(r.UniqueIdentifier) <= 30 ? 1 : 0) << "flags as the body fetch read them";
  }
}

TEST_F(DownloadPassTest, PrefetchAndBackgroundDownloadRequests) {
  Seed("pre", "INBOX", 1, 80, "P");
  Account a = AddAccount("pre", false);
  // The first page with its bodies, then (on a thread of its own) the headers of the positions
  // right below it.
  ASSERT_TRUE(Pass(a, 0, 0, false, true));
  WaitForBackgroundWork();
  EXPECT_EQ(StoredUids(a), Range(1, 80));
  for (const auto& r : Rows(a)) EXPECT_EQ(r.IsDownloaded, std::stoi(r.UniqueIdentifier) > 30 ? 1 : 0) << r.UniqueIdentifier;
  {
    std::lock_guard lk(mu_);
    EXPECT_TRUE(pending_ids_.empty());
    EXPECT_EQ(sync_requests_.size(), 2u) << "the pass and the prefetch each ask for the follow-up work";
  }

  // "Fetch more" over positions already stored asks for no background download; over new ones
  // it asks for exactly the copies it created.
  ASSERT_TRUE(Pass(a, 1, 20, true, false, true));
  {
    std::lock_guard lk(mu_);
    EXPECT_TRUE(pending_ids_.empty());
  }
  Seed("pre", "INBOX", 81, 90, "P");
  ASSERT_TRUE(Pass(a, 81, 90, true, false, true));
  std::set<int64_t> created;
  for (const auto& r : Rows(a))
    if (std::stoi(r.UniqueIdentifier) > 80) {
      created.insert(r.Id);
      EXPECT_EQ(r.IsDownloaded, 0);
    }
  std::lock_guard lk(mu_);
  EXPECT_EQ(std::set<int64_t>(pending_ids_.begin(), pending_ids_.end()), created);
  EXPECT_EQ(pending_ids_.size(), 10u);
}

// Large messages with the limits scaled down to keep the test quick: one over the "alone" limit
// comes by itself, in partial FETCHes, into a file, and its parts reach their files whole; one
// over the largest is left without its body and costs no other message of its batch anything,
// and opening it gives the reason. Raised limits let it come when opened.
TEST_F(DownloadPassTest, LargeMessagesComeAloneIntoAFileAndTooLargeOnesAreRefused) {
  LargeMessageOptions small;
  small.fetch_alone_above = 256 << 10;
  small.piece = 64 << 10;
  small.largest = 1 << 20;
  small.parse.keep_in_file_above = 16 << 10;
  SetLargeMessageOptions(small);
  std::string attachment;
  for (uint32_t i = 0; attachment.size() < (600u << 10); ++i) attachment += static_cast<char>((i * 2654435761u) >> 24);
  std::string large_text;
  for (int line = 0; large_text.size() < (3u << 19); ++line) large_text += fmt::format("{:075d}\r\n", line);
  auto message = [](int n, const std::string& content_and_body) {
    return fmt::format("From: Ann <ann@example.org>\r\nTo: big@example.org\r\nSubject: Size {}\r\n"
                       "Date: Mon, 14 Dec 2026 10:0{}:00 +0000\r\nMessage-ID: <size-{}@x>\r\n{}",
                       n, n, n, content_and_body);
  };
  std::string encoded = Base64Encode(attachment);
  std::string wrapped;
  for (size_t at = 0; at < encoded.size(); at += 76) wrapped += encoded.substr(at, 76) + "\r\n";
  const std::string with_attachment =
      "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
      "--b\r\nContent-Type: text/plain\r\n\r\nsee the file\r\n"
      "--b\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=data.bin\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\n" + wrapped + "--b--\r\n";
  {
    auto c = Client("big");
    ASSERT_TRUE(c);
    for (int n = 1; n <= 5; ++n) {
      std::string content = n == 2 ? with_attachment
                            : n == 3 ? "Content-Type: text/plain\r\n\r\n" + large_text
                                     : "Content-Type: text/plain\r\n\r\nsmall body " + std::to_string(n) + "\r\n";
      auto r = c->Append("INBOX", n == 2 ? std::vector<std::string>{"\\Seen"} : std::vector<std::string>{}, std::nullopt,
                         message(n, content));
      ASSERT_TRUE(r) << r.error().message;
    }
  }
  Account a = AddAccount("big", false);
  Status passed = Pass(a);
  WaitForBackgroundWork();
  ASSERT_TRUE(passed) << passed.error().message;

  EXPECT_EQ(StoredUids(a), Range(1, 5));
  std::optional<store::KezEmail> large;
  for (const auto& r : Rows(a)) {
    SCOPED_TRACE(r.MessageId);
    auto d = store::GetKezEmailDataByMessageId(a.account.Id, r.MessageId);
    ASSERT_TRUE(d);
    if (r.MessageId == "size-3@x") {
      large = r;
      EXPECT_EQ(r.IsDownloaded, 0);
      EXPECT_EQ(d->IsDownloaded, 0);
      continue;
    }
    EXPECT_EQ(r.IsDownloaded, 1);
    EXPECT_EQ(r.Subject, "Size " + r.MessageId.substr(5, 1));
    EXPECT_EQ(r.FromEmailAddress, "ann@example.org");
    ASSERT_FALSE(d->PlainTextMessageFileName.empty());
    std::ifstream body(d->PlainTextMessageFileName);
    std::string text((std::istreambuf_iterator<char>(body)), {});
    if (r.MessageId == "size-2@x") {
      // Its flags came apart from its text.
      EXPECT_EQ(r.IsRead, 1);
      EXPECT_NE(text.find("see the file"), std::string::npos) << text;
      auto files = store::GetEmailAttachmentsOfMessage(a.account.Id, r.MessageId);
      ASSERT_TRUE(files);
      ASSERT_EQ(files->size(), 1u);
      EXPECT_EQ(files->front().FileName, "data.bin");
      std::ifstream in(files->front().AttachmentPath, std::ios::binary);
      EXPECT_TRUE(std::string((std::istreambuf_iterator<char>(in)), {}) == attachment);
    } else {
      EXPECT_NE(text.find("small body " + r.MessageId.substr(5, 1)), std::string::npos) << text;
    }
  }
  ASSERT_TRUE(large);
  bool alone = false, refused = false;
  for (const auto& l : log_->Lines()) {
    alone |= l.find("UID 2 of") != std::string::npos && l.find("bytes comes alone into a file") != std::string::npos;
    refused |= l.find("left without its body: the message is larger than 1 MiB and cannot be downloaded") != std::string::npos;
  }
  EXPECT_TRUE(alone);
  EXPECT_TRUE(refused);
  // No file of the message's text is left in the mail folder.
  for (const auto& e : fs::recursive_directory_iterator(dir_ / "mail"))
    EXPECT_EQ(e.path().filename().string().find(".unnamed-"), std::string::npos) << e.path();

  // Opened on its own it is refused before its body is asked for, and the connection stays usable.
  accounts::DeleteAllImapConnectionPools();
  auto user = store::GetKezUserByKezId(kUser);
  ASSERT_TRUE(user);
  auto opened = DownloadPendingEmailByImap(*user, a.account, *large, false);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message, "the message is larger than 1 MiB and cannot be downloaded");
  EXPECT_EQ(store::GetKezEmailById(large->Id)->IsDownloaded, 0);

  // With room for it, it comes alone into a file when opened.
  small.largest = 2 << 20;
  SetLargeMessageOptions(small);
  auto whole = DownloadPendingEmailByImap(*user, a.account, *large, false);
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_EQ(whole->IsDownloaded, 1);
  auto d = store::GetKezEmailDataByMessageId(a.account.Id, large->MessageId);
  ASSERT_TRUE(d);
  std::ifstream body(d->PlainTextMessageFileName);
  std::string text((std::istreambuf_iterator<char>(body)), {});
  const size_t lines = large_text.size() / 77;
  EXPECT_NE(text.find(fmt::format("{:075d}", 0)), std::string::npos);
  EXPECT_NE(text.find(fmt::format("{:075d}", lines - 1)), std::string::npos);
}


// A message with a text body and one attachment, for the stores below.
std::string MessageWithAttachment(const std::string& message_id, const std::string& attachment) {
  return "From: Twin <twin@example.org>\r\nTo: ann@example.org\r\nSubject: Twin " + message_id +
         "\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\nMessage-ID: <" + message_id +
         ">\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\n"
         "Content-Type: text/plain\r\n\r\nbody of " + message_id + "\r\n--B\r\nContent-Type: text/plain\r\n"
         "Content-Disposition: attachment; filename=part.txt\r\n\r\n" + attachment + "\r\n--B--\r\n";
}

// Every file below the account's mail folder.
std::vector<std::string> FilesOf(const store::EmailAccount& account) {
  std::vector<std::string> out;
  const fs::path folder = fs::path(runtime::Get("kez_mail_dir")) / store::GetEmailDir(account);
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file()) out.push_back(it->path().string());
  return out;
}

// Every file below the account's mail folder that no row names, and every named file missing.
std::vector<std::string> FilesWithoutRows(const store::EmailAccount& account) {
  std::set<std::string> named;
  auto data = db::Query<store::KezEmailData>("SELECT * FROM kez_email_data WHERE email_account_id = ?", {db::V(account.Id)});
  EXPECT_TRUE(data);
  for (const auto& d : data ? *data : std::vector<store::KezEmailData>{})
    for (const auto* f : {&d.PlainTextMessageFileName, &d.HtmlMessageFileName, &d.EncryptedDataFileName,
                          &d.PasswordDataFileName, &d.SignatureDataFileName})
      if (!f->empty()) named.insert(*f);
  auto rows = db::QueryRaw(
      "SELECT attachment_path FROM email_attachment a JOIN email e ON e.id = a.email_id WHERE e.email_account_id = ?",
      {db::V(account.Id)});
  EXPECT_TRUE(rows);
  if (rows)
    for (const auto& r : rows->rows) named.insert(db::ToText(r.front()));
  std::vector<std::string> out;
  for (const auto& f : FilesOf(account))
    if (!named.count(f)) out.push_back("unnamed " + f);
  for (const auto& f : named)
    if (!fs::exists(f)) out.push_back("missing " + f);
  return out;
}

TEST_F(DownloadPassTest, TwoStoresOfOneMessageAtOnceShareOneRecordAndLeaveNoFileWithoutIt) {
  // Two folder passes storing one message at the same moment, outside a write batch (as a message
  // whose store may call the service is): each must write under the one record's stem.
  Account a = AddAccount("twinstore", false);
  store::EmailFolder other = AddOtherFolder(a);
  ASSERT_NE(other.Id, 0);
  auto user = store::GetKezUserByKezId(kUser);
  ASSERT_TRUE(user);
  ASSERT_TRUE(MakePrivateDirs(fs::path(runtime::Get("kez_mail_dir")) / store::GetEmailDir(a.account)));
  constexpr int kMessages = 12;
  for (int i = 1; i <= kMessages; ++i) {
    const std::string id = "twin-store-" + std::to_string(i) + "@example.org";
    const std::string raw = MessageWithAttachment(id, std::string(64 << 10, static_cast<char>('a' + i % 26)));
    std::atomic<int> ready{0};
    auto store_in = [&](const store::EmailFolder& folder) {
      auto parsed = mime::ReadEnvelopeRetry(raw);
      EXPECT_TRUE(parsed);
      imap::FetchMessage m;
      m.uid = static_cast<uint32_t>(i);
      m.flags = std::vector<std::string>{};
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
      auto stored = StoreNewFullMessage(*user, a.account, folder, m, *parsed, raw, "[twin] ");
      EXPECT_TRUE(stored) << (stored ? "" : stored.error().message);
    };
    std::thread first([&] { store_in(a.folder); });
    std::thread second([&] { store_in(other); });
    first.join();
    second.join();
    EXPECT_EQ(Count("SELECT COUNT(*) AS total FROM kez_email_data WHERE email_account_id = ? AND message_id = ? AND "
                    "is_downloaded = 1",
                    {db::V(a.account.Id), db::V(id)}),
              1)
        << id;
    EXPECT_EQ(Count("SELECT COUNT(*) AS total FROM email WHERE email_account_id = ? AND message_id = ? AND is_downloaded = 1",
                    {db::V(a.account.Id), db::V(id)}),
              2)
        << id;
  }
  WaitForBackgroundWork();
  EXPECT_EQ(FilesWithoutRows(a.account), std::vector<std::string>{});
}

TEST_F(DownloadPassTest, ARemovalOfTheLastOtherCopyDuringAStoreLeavesTheNewCopyItsContent) {
  // A message moved by another client: the old folder's copy is removed (its last copy until
  // now, so the record and files go with it) while the new folder's pass stores the message
  // outside a write batch. Whichever goes first, the new copy has its record and the files it names.
  Account a = AddAccount("storeremove", false);
  store::EmailFolder other = AddOtherFolder(a);
  ASSERT_NE(other.Id, 0);
  auto user = store::GetKezUserByKezId(kUser);
  ASSERT_TRUE(user);
  const std::string dir = store::GetEmailDir(a.account);
  ASSERT_TRUE(MakePrivateDirs(fs::path(runtime::Get("kez_mail_dir")) / dir));
  constexpr int kMessages = 12;
  for (int i = 1; i <= kMessages; ++i) {
    const std::string id = "store-remove-" + std::to_string(i) + "@example.org";
    const std::string raw = MessageWithAttachment(id, std::string(1 << 20, static_cast<char>('a' + i % 26)));
    auto parsed = mime::ReadEnvelopeRetry(raw);
    ASSERT_TRUE(parsed);
    imap::FetchMessage m;
    m.uid = static_cast<uint32_t>(i);
    m.flags = std::vector<std::string>{};
    auto first = StoreNewFullMessage(*user, a.account, a.folder, m, *parsed, raw, "[first] ");
    ASSERT_TRUE(first && first->copy.Id > 0);
    std::atomic<int> ready{0};
    auto go = [&] {
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
    };
    std::thread store([&] {
      go();
      auto stored = StoreNewFullMessage(*user, a.account, other, m, *parsed, raw, "[moved] ");
      EXPECT_TRUE(stored) << (stored ? "" : stored.error().message);
    });
    std::thread remove([&] {
      go();
      // Rounds meet the store at different points of its writing.
      std::this_thread::sleep_for(std::chrono::microseconds(250 * (i - 1)));
      // As the removal does: the last copy takes its record in one transaction, the files after.
      auto gone = store::DeleteKezEmailCopy(first->copy.Id);
      ASSERT_TRUE(gone) << gone.error().message;
      if (!*gone) return;
      std::error_code ec;
      for (const std::string* f : {&(*gone)->PlainTextMessageFileName, &(*gone)->HtmlMessageFileName})
        if (!f->empty()) fs::remove(*f, ec);
      if (auto att = store::MessageAttachmentDir(dir, (*gone)->Identifier)) fs::remove_all(*att, ec);
    });
    store.join();
    remove.join();
    auto d = store::GetKezEmailDataByMessageId(a.account.Id, id);
    ASSERT_TRUE(d) << id << ": the stored copy lost its record";
    EXPECT_EQ(d->IsDownloaded, 1) << id;
    EXPECT_TRUE(fs::exists(d->PlainTextMessageFileName)) << id;
    EXPECT_EQ(Count("SELECT COUNT(*) AS total FROM email WHERE email_account_id = ? AND message_id = ? AND "
                    "folder_id = ? AND is_downloaded = 1",
                    {db::V(a.account.Id), db::V(id), db::V(other.Id)}),
              1)
        << id;
  }
  WaitForBackgroundWork();
  EXPECT_EQ(FilesWithoutRows(a.account), std::vector<std::string>{});
}

// A message of its own under `message_id`: its subject, date, words and attachment named by `words`
// (its subject by `subject` where given).
std::string OwnMessage(const std::string& message_id, const std::string& words, int minute,
                       const std::string& subject = "") {
  return "From: Pat <pat@example.org>\r\nTo: ann@example.org\r\nSubject: " + (subject.empty() ? words : subject) +
         fmt::format("\r\nDate: Mon, 14 Dec 2026 10:{:02}:00 +0000", minute) + "\r\nMessage-ID: <" + message_id +
         ">\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\n"
         "Content-Type: text/plain\r\n\r\nThe words of " + words + "\r\n--B\r\nContent-Type: text/plain\r\n"
         "Content-Disposition: attachment; filename=" + words + ".txt\r\n\r\nattached to " + words + "\r\n--B--\r\n";
}

// The outbox's record of a message saved here as a draft (`folder` "Drafts") or sent (`folder`
// "Sent"), with the subject, words and attachment named by `words`, filed there as the outbox files
// it: its copy stored by the copy job, the row given the copy's UID. The folder's numbering must be
// known (a pass read it).
void FiledByTheOutbox(const store::EmailAccount& account, const std::string& message_id, const std::string& words,
                      const std::string& folder) {
  outgoing::SendEmailRequest request;
  request.To = "ann@example.org";
  request.IsDraft = folder == "Drafts";
  mime::Message m = mime::NewMixedMessage();
  m.Subject = words;
  m.Body = "<p>The words of " + words + "</p>";
  m.TextBody = "The words of " + words;
  m.From = {"Pat", account.EmailAccountEmail};
  m.To = {"ann@example.org"};
  m.MessageId = "<" + message_id + ">";
  ASSERT_TRUE(testsupport::AttachBytes(m, words + ".txt", "attached to " + words));
  auto stored = outgoing::SaveEmailAsLocalDraft(account, request, outgoing::kTypeRegular, m);
  ASSERT_TRUE(stored) << stored.error().message;
  Status filed = outgoing::CopyToImapFromDraft(stored->Id, folder == "Drafts" ? "draft" : "sent", 1);
  ASSERT_TRUE(filed) << filed.error().message;
  auto row = store::GetKezEmailById(stored->Id);
  ASSERT_TRUE(row);
  ASSERT_NE(row->UniqueIdentifier, "") << "the filing gives the row its copy's UID";
}

// A Message-ID shared by two messages is not a shared message: what the server says of each copy
// (its size, its envelope's date and subject) tells whether it is the message whose content is
// stored for the Message-ID. Each row opens the words of its own message, and a copy of one
// message in another folder shares its content. So also where the first message is one this
// program filed itself, and where it was stored by the version before the facts were kept (its
// record knows none). A copy the program removes to a trash whose numbering it has not read yet,
// where another client's message lies under its Message-ID, takes its own copy's UID there, and
// the other message is listed as its own: as the server named the copy, as the version before
// left the copy waiting (its record's facts tell), and for a message the program filed itself
// whose record that version kept no facts for (its stored subject and date tell). A trash the
// server renumbered between the removal and its first pass, its copy now below the other message,
// loses the UID the server named: the copy is told by what its record knows, and the other message
// under the UID once named stays its own.
TEST_F(DownloadPassTest, EachCopyUnderASharedMessageIdOpensItsOwnMessage) {
  enum class Then { kLaterVersion, kAnotherMessage, kCopy, kRemovedToTrash };
  enum class First { kPass, kOutbox, kEarlierVersion, kVersionBefore };
  struct Case {
    const char* user;
    const char* first_folder;   // where the first message lies when it is stored
    const char* second_folder;  // where the second message, or the copy of the first, comes
    Then then;
    First first = First::kPass;  // how the first message was stored
    bool same_head = false;      // the second message carries the first one's subject and date
    // The trash is made again after the removal (another numbering), holding the removed copy and
    // then the other message: the UID the server named for the copy is the other message's now.
    bool trash_renumbered = false;
  };
  for (const Case& k : {
           // Another client saves a later version of a draft under its Message-ID and expunges the
           // earlier one, which this program had stored.
           Case{"laterdraft", "Drafts", "Drafts", Then::kLaterVersion},
           // A sender reuses a Message-ID for a new message; both stay.
           Case{"reused", "INBOX", "INBOX", Then::kAnotherMessage},
           // A draft under the Message-ID of a received message: the received one is no draft.
           Case{"draftreuse", "INBOX", "Drafts", Then::kAnotherMessage},
           // The same message copied to another folder.
           Case{"copied", "INBOX", "Other", Then::kCopy},
           // A draft saved here, continued on the phone, which expunges the version saved here.
           Case{"outboxlater", "Drafts", "Drafts", Then::kLaterVersion, First::kOutbox},
           // The draft saved here, sent from the phone: its final version filed in Sent.
           Case{"outboxsent", "Drafts", "Sent", Then::kAnotherMessage, First::kOutbox},
           // A message sent here, then another client's draft under its Message-ID.
           Case{"outboxreuse", "Sent", "Drafts", Then::kAnotherMessage, First::kOutbox},
           // After an update: a later version of a draft, a reused Message-ID, a copy.
           Case{"oldlater", "Drafts", "Drafts", Then::kLaterVersion, First::kEarlierVersion},
           Case{"oldreused", "INBOX", "INBOX", Then::kAnotherMessage, First::kEarlierVersion},
           // The same, the second message under the first one's subject and date: the server's
           // word on the first one's copy tells them apart.
           Case{"oldsamehead", "INBOX", "INBOX", Then::kAnotherMessage, First::kEarlierVersion, true},
           Case{"oldcopied", "INBOX", "Other", Then::kCopy, First::kEarlierVersion},
           // Removed here to the trash, which holds another client's message under the Message-ID.
           Case{"trashnamed", "INBOX", "Trash", Then::kRemovedToTrash},
           Case{"trashbefore", "INBOX", "Trash", Then::kRemovedToTrash, First::kVersionBefore},
           Case{"trashfiled", "Sent", "Trash", Then::kRemovedToTrash, First::kOutbox},
           Case{"trashrenumbered", "INBOX", "Trash", Then::kRemovedToTrash, First::kPass, false, true},
           // After an update from two versions back, the trash's message under the Message-ID
           // carries the removed one's subject and date: the record tells neither apart, so
           // neither is taken for the removed row and each is listed with its own words.
           Case{"trashalike", "INBOX", "Trash", Then::kRemovedToTrash, First::kEarlierVersion, true}}) {
    SCOPED_TRACE(k.user);
    // The outbox's copy job acts only for a user who is logged in.
    if (!store::GetOauthAccessTokenByKezUserId(kUser)) {
      store::OauthAccessToken login;
      login.ResourceOwnerId = static_cast<int>(kUser);
      login.ServerToken = "server-token";
      login.ClientToken = "client-token";
      ASSERT_TRUE(store::AddOauthAccessToken(login));
    }
    const std::string message_id = std::string(k.user) + "-shared@example.org";
    auto c = Client(k.user);
    ASSERT_TRUE(c);
    auto flags = [](const std::string& folder) {
      return folder == "Drafts" ? std::vector<std::string>{"\\Draft"} : std::vector<std::string>{};
    };
    auto type_of = [](const std::string& folder) {
      return folder == "Drafts"  ? "drafts"
             : folder == "Sent"  ? "sent"
             : folder == "INBOX" ? "inbox"
             : folder == "Trash" ? "trash"
                                 : "unknown";
    };
    for (const std::string folder : {k.first_folder, k.second_folder})
      if (folder != "INBOX") (void)c->Create(folder);
    Account first = AddAccount(k.user, false, k.first_folder);
    first.folder.FolderType = type_of(k.first_folder);
    ASSERT_TRUE(store::UpdateEmailFolderById(first.folder));
    Account second = first;
    if (std::string(k.second_folder) != k.first_folder) {
      second.folder = AddOtherFolder(first);
      second.folder.FullName = second.folder.Name = k.second_folder;
      second.folder.FolderType = type_of(k.second_folder);
      ASSERT_TRUE(store::UpdateEmailFolderById(second.folder));
    }
    if (k.first == First::kOutbox && std::string(k.first_folder) != "Drafts" && std::string(k.second_folder) != "Drafts") {
      // The outbox keeps its record as a draft first.
      (void)c->Create("Drafts");
      store::EmailFolder drafts = AddOtherFolder(first);
      drafts.FullName = drafts.Name = "Drafts";
      drafts.FolderType = "drafts";
      ASSERT_TRUE(store::UpdateEmailFolderById(drafts));
    }
    if (k.first == First::kOutbox) {
      // The folder holds another message already, as it mostly does: its pass read its numbering.
      ASSERT_TRUE(c->Append(k.first_folder, flags(k.first_folder), std::nullopt,
                            OwnMessage(std::string(k.user) + "-before@example.org", "other-words", 0)));
      ASSERT_TRUE(Pass(first));
      ASSERT_NO_FATAL_FAILURE(FiledByTheOutbox(first.account, message_id, "first-words", k.first_folder));
      WaitForBackgroundWork();
    } else {
      ASSERT_TRUE(
          c->Append(k.first_folder, flags(k.first_folder), std::nullopt, OwnMessage(message_id, "first-words", 1)));
      ASSERT_TRUE(Pass(first));
      WaitForBackgroundWork();
      if (k.first == First::kEarlierVersion) {
        ASSERT_NO_FATAL_FAILURE(testing::AsTwoVersionsBackWroteIt());
      }
    }
    auto stored = store::GetKezEmailDataByMessageId(first.account.Id, message_id);
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->IsDownloaded, 1);
    // The filing read what the server says of the copy its APPENDUID named.
    if (k.first == First::kOutbox) {
      EXPECT_NE(stored->ServerFacts, "");
    }
    const size_t files_before = FilesOf(first.account).size();
    // The UID of the first message's copy, and the newest UID carrying the Message-ID in a folder.
    auto uids_in = [&](const std::string& folder) {
      EXPECT_TRUE(c->Select(folder, false));
      auto uids = c->UidSearch(imap::SearchCriteria().Header("Message-ID", message_id));
      EXPECT_TRUE(uids);
      return uids ? *uids : std::vector<uint32_t>{};
    };
    const std::vector<uint32_t> first_uids = uids_in(k.first_folder);
    ASSERT_EQ(first_uids.size(), 1u);
    const uint32_t first_uid = first_uids.front();

    std::string in_trash;  // the identifier of the row the removal took to the trash
    if (k.then == Then::kRemovedToTrash) {
      ASSERT_TRUE(c->Append(k.second_folder, {}, std::nullopt,
                            k.same_head ? OwnMessage(message_id, "second-words", 1, "first-words")
                                        : OwnMessage(message_id, "second-words", 2)));
      const auto row = store::GetKezEmailByUquieuId(first.account.Id, std::to_string(first_uid), first.folder.Id);
      ASSERT_TRUE(row);
      mailbox::Context ctx(push_.hub());
      ctx.sync_folder = [](const store::EmailAccount&, const store::EmailSettings&, const store::EmailFolder&) {
        return Ok();
      };
      auto removed = mailbox::RemoveEmails(ctx, first.account, {row->Identifier});
      ASSERT_TRUE(removed) << removed.error().message;
      ASSERT_EQ(removed->size(), 1u);
      in_trash = removed->front();
      if (k.trash_renumbered) {
        // The removal kept the UID the server named, under the numbering it named it in.
        auto named = store::GetKezEmailNamedCopy(row->Id);
        ASSERT_TRUE(named);
        auto before = c->Select(k.second_folder, false);
        ASSERT_TRUE(before);
        ASSERT_EQ(named->first, before->uid_validity);
        ASSERT_TRUE(c->Select("INBOX", false));
        ASSERT_TRUE(c->Delete(k.second_folder));
        ASSERT_TRUE(c->Create(k.second_folder));
        ASSERT_TRUE(c->Append(k.second_folder, {}, std::nullopt, OwnMessage(message_id, "first-words", 1)));
        ASSERT_TRUE(c->Append(k.second_folder, {}, std::nullopt, OwnMessage(message_id, "second-words", 2)));
        auto after = c->Select(k.second_folder, false);
        ASSERT_TRUE(after);
        ASSERT_NE(after->uid_validity, before->uid_validity);
        auto theirs = c->UidSearch(imap::SearchCriteria().Header("Subject", "second-words"));
        ASSERT_TRUE(theirs);
        ASSERT_EQ(*theirs, std::vector<uint32_t>{named->second}) << "the named UID is the other message's now";
      }
      if (k.first != First::kPass) {
        ASSERT_NO_FATAL_FAILURE(testing::AsTheVersionBeforeWroteIt(
            k.first == First::kOutbox ? std::vector<std::string>{message_id} : std::vector<std::string>{}));
        if (k.first == First::kOutbox) {
          ASSERT_EQ(store::GetKezEmailDataByMessageId(first.account.Id, message_id)->ServerFacts, "");
        }
      }
    } else if (k.then == Then::kCopy) {
      ASSERT_TRUE(c->Select(k.first_folder, false));
      ASSERT_TRUE(c->UidCopy(imap::SeqSet{first_uid}, k.second_folder));
    } else {
      ASSERT_TRUE(c->Append(k.second_folder, flags(k.second_folder), std::nullopt,
                            k.same_head ? OwnMessage(message_id, "second-words", 1, "first-words")
                                        : OwnMessage(message_id, "second-words", 2)));
    }
    if (k.then == Then::kLaterVersion) {
      ASSERT_TRUE(c->Select(k.first_folder, false));
      ASSERT_TRUE(c->UidStore(imap::SeqSet{first_uid}, imap::StoreOp::Add, {"\\Deleted"}, true));
      ASSERT_TRUE(c->Expunge());
    }
    const std::vector<uint32_t> second_uids = uids_in(k.second_folder);
    ASSERT_FALSE(second_uids.empty());
    (void)c->Logout();
    ASSERT_TRUE(Pass(second));
    WaitForBackgroundWork();

    // What opening a row shows: the subject, the words and the attachments of the content record
    // under the row's key, those of the message written with `w` alone. (A copy of a message
    // whose content another copy brought may stay pending: opening it never rewrites the record.)
    auto expect_opens = [&](const store::KezEmail& row, const std::string& w, const std::string& subject = "") {
      SCOPED_TRACE(row.UniqueIdentifier + " in " + std::to_string(row.FolderId) + " opening " + w);
      auto d = store::GetKezEmailDataByMessageId(row.EmailAccountId, row.MessageId);
      ASSERT_TRUE(d);
      EXPECT_EQ(d->IsDownloaded, 1);
      EXPECT_EQ(d->Subject, subject.empty() ? w : subject);
      std::ifstream in(d->PlainTextMessageFileName);
      const std::string text((std::istreambuf_iterator<char>(in)), {});
      EXPECT_NE(text.find("The words of " + w), std::string::npos) << text;
      EXPECT_EQ(text.find(w == "first-words" ? "second-words" : "first-words"), std::string::npos) << text;
      auto attachments = store::GetEmailAttachmentsOfMessage(row.EmailAccountId, row.MessageId);
      ASSERT_TRUE(attachments);
      std::vector<std::string> names;
      for (const auto& a : *attachments) names.push_back(a.FileName);
      EXPECT_EQ(names, std::vector<std::string>{w + ".txt"});
    };
    auto at = [&](const Account& in, uint32_t uid) {
      auto row = store::GetKezEmailByUquieuId(in.account.Id, std::to_string(uid), in.folder.Id);
      EXPECT_TRUE(row) << in.folder.FullName << " UID " << uid;
      return row ? *row : store::KezEmail{};
    };
    const int64_t records = Count(
        "SELECT COUNT(*) AS total FROM kez_email_data WHERE email_account_id = ? AND message_id LIKE ?",
        {db::V(first.account.Id), db::V(message_id + "%")});
    const store::KezEmail newest = at(second, second_uids.back());
    switch (k.then) {
      case Then::kLaterVersion:
        // The earlier version's record took the later one's content; its files went with it.
        EXPECT_EQ(newest.IsDownloaded, 1);
        expect_opens(newest, "second-words");
        EXPECT_EQ(newest.MessageId, message_id);
        EXPECT_EQ(records, 1);
        EXPECT_EQ(FilesWithoutRows(first.account), std::vector<std::string>{});
        break;
      case Then::kAnotherMessage: {
        // Both stay, each with its own record; the first one's record is the one it had.
        const store::KezEmail earlier = at(first, first_uid);
        EXPECT_EQ(newest.IsDownloaded, 1);
        expect_opens(earlier, "first-words");
        expect_opens(newest, "second-words", k.same_head ? "first-words" : "");
        EXPECT_NE(earlier.MessageId, newest.MessageId);
        EXPECT_EQ(store::GetKezEmailDataByMessageId(first.account.Id, earlier.MessageId)->Id, stored->Id);
        EXPECT_EQ(records, 2);
        EXPECT_EQ(earlier.IsDraft, std::string(k.first_folder) == "Drafts" ? 1 : 0);
        EXPECT_EQ(newest.IsDraft, std::string(k.second_folder) == "Drafts" ? 1 : 0);
        break;
      }
      case Then::kRemovedToTrash: {
        if (k.same_head) {
          ASSERT_EQ(second_uids.size(), 2u);
          const store::KezEmail theirs = at(second, second_uids.front()), own = newest;
          EXPECT_NE(theirs.Identifier, in_trash);
          EXPECT_NE(own.Identifier, in_trash);
          expect_opens(theirs, "second-words", "first-words");
          expect_opens(own, "first-words");
          EXPECT_NE(theirs.MessageId, own.MessageId);
          auto removed = store::GetKezEmailByIdentifier(in_trash);
          ASSERT_TRUE(removed);
          EXPECT_EQ(removed->UniqueIdentifier, "") << "the removed row took neither UID";
          break;
        }
        // The removed row holds its own copy's UID in the trash (appended after the other
        // message's, or before it in a trash made again) and opens its words; the other message
        // has a row and a record of its own.
        ASSERT_EQ(second_uids.size(), 2u);
        const store::KezEmail removed = k.trash_renumbered ? at(second, second_uids.front()) : newest;
        const store::KezEmail theirs = k.trash_renumbered ? newest : at(second, second_uids.front());
        EXPECT_EQ(removed.Identifier, in_trash);
        expect_opens(removed, "first-words");
        EXPECT_EQ(theirs.IsDownloaded, 1);
        expect_opens(theirs, "second-words");
        EXPECT_NE(theirs.MessageId, removed.MessageId);
        EXPECT_EQ(store::GetKezEmailDataByMessageId(first.account.Id, removed.MessageId)->Id, stored->Id);
        EXPECT_EQ(records, 2);
        EXPECT_EQ(Count("SELECT COUNT(*) AS total FROM email WHERE folder_id = ? AND unique_identifier = ''",
                        {db::V(second.folder.Id)}),
                  0)
            << "no row waits in the trash";
        break;
      }
      case Then::kCopy:
        // One message: one record, stored once, opened alike from both folders.
        expect_opens(newest, "first-words");
        expect_opens(at(first, first_uid), "first-words");
        EXPECT_EQ(newest.MessageId, message_id);
        EXPECT_EQ(records, 1);
        EXPECT_EQ(store::GetKezEmailDataByMessageId(first.account.Id, message_id)->Id, stored->Id);
        EXPECT_EQ(FilesOf(first.account).size(), files_before);
        break;
    }
  }
}

// A header answer without the message's size and header fields (the message moved away while the
// pass fetched it) proves nothing of the message whose Message-ID its envelope carries: the
// content record of the stored message, its files and the words its moved copy opens stay, and no
// second record is made, whether this program's move of that copy is under way or done. The
// next pass stores the copy the server lists then as a copy of the same message.
TEST_F(DownloadPassTest, AnEmptyHeaderAnswerChoosesNoContentRecord) {
  struct Case {
    const char* user;
    bool moving;  // the move of the stored copy is under way (its row still in INBOX); else done
  };
  for (const Case& k : {Case{"emptymoving", true}, Case{"emptymoved", false}}) {
    SCOPED_TRACE(k.user);
    const std::string message_id = std::string(k.user) + "-m@example.org";
    auto c = Client(k.user);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Create("Work"));
    ASSERT_TRUE(c->Append("INBOX", {}, std::nullopt, OwnMessage(message_id, "moved-words", 1)));
    // While `empty` holds, header fetches are answered as for a message that went meanwhile: no
    // size, no header fields, the envelope as it was.
    std::atomic<bool> empty{false};
    kez::testing::HeldProxy proxy(
        server_->plain_port(),
        [&](std::string line) {
          return empty ? std::regex_replace(line, std::regex(R"(BODY\[HEADER\]\))"), "BODY[HEADER.FIELDS (X-NONE)])")
                       : line;
        },
        [&](std::string line) {
          if (!empty) return line;
          line = std::regex_replace(line, std::regex(R"(RFC822\.SIZE \d+)"), "RFC822.SIZE 0");
          return std::regex_replace(line, std::regex(R"(BODY\[HEADER\.FIELDS \([^)]*\)\])"), "BODY[HEADER]");
        });
    Account a = AddAccount(k.user, false, "INBOX", proxy.port());
    store::EmailFolder work = AddOtherFolder(a);
    work.FullName = work.Name = "Work";
    ASSERT_TRUE(store::UpdateEmailFolderById(work));
    ASSERT_TRUE(Pass(a));
    WaitForBackgroundWork();
    auto record = store::GetKezEmailDataByMessageId(a.account.Id, message_id);
    ASSERT_TRUE(record);
    ASSERT_EQ(record->IsDownloaded, 1);
    auto copy = store::GetKezEmailByUquieuId(a.account.Id, "1", a.folder.Id);
    ASSERT_TRUE(copy);
    const std::vector<std::string> files = FilesOf(a.account);

    // Another client moves the message back into INBOX (UID 2) as this program moves its copy
    // (UID 1) to Work.
    ASSERT_TRUE(c->Select("INBOX", false));
    ASSERT_TRUE(c->UidCopy(imap::SeqSet{1}, "INBOX"));
    ASSERT_TRUE(c->UidMove(imap::SeqSet{1}, "Work"));
    std::optional<RowClaims::Held> moving;
    if (k.moving) {
      moving = MovingRows().Claim({copy->Id});
    } else {
      ASSERT_TRUE(store::CloneEmailToNewFolder(*copy, work, store::MovedBy::Server));
    }
    empty = true;
    ASSERT_TRUE(Pass(a));
    WaitForBackgroundWork();
    empty = false;

    auto kept = store::GetKezEmailDataByMessageId(a.account.Id, message_id);
    ASSERT_TRUE(kept) << "the record of the moved copy stays";
    EXPECT_EQ(kept->Id, record->Id);
    EXPECT_EQ(kept->IsDownloaded, 1);
    std::ifstream in(kept->PlainTextMessageFileName);
    EXPECT_NE(std::string((std::istreambuf_iterator<char>(in)), {}).find("The words of moved-words"), std::string::npos);
    EXPECT_EQ(FilesOf(a.account), files) << "no file removed, none written";
    EXPECT_EQ(Count("SELECT COUNT(*) AS total FROM kez_email_data WHERE email_account_id = ? AND message_id LIKE ?",
                    {db::V(a.account.Id), db::V(message_id + "%")}),
              1);
    EXPECT_FALSE(store::GetKezEmailByUquieuId(a.account.Id, "2", a.folder.Id)) << "left for the next pass";
    auto moved = store::GetKezEmailById(copy->Id);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->MessageId, message_id);
    EXPECT_EQ(moved->IsDownloaded, 1);

    // The move ends; the next pass reads UID 2 whole: a copy of the same message.
    if (moving) {
      moving.reset();
      ASSERT_TRUE(store::CloneEmailToNewFolder(*copy, work, store::MovedBy::Server));
    }
    ASSERT_TRUE(Pass(a));
    WaitForBackgroundWork();
    auto second = store::GetKezEmailByUquieuId(a.account.Id, "2", a.folder.Id);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->MessageId, message_id);
    EXPECT_EQ(store::GetKezEmailDataByMessageId(a.account.Id, message_id)->Id, record->Id);
    EXPECT_EQ(FilesOf(a.account).size(), files.size()) << "fetched once";
    (void)c->Logout();
  }
}

// A copy marked downloaded whose content record went (a kill, or a removal that raced with its
// store in earlier versions) is listed pending again and its folder's next pass brings record and
// body back, without anyone opening it.
TEST_F(DownloadPassTest, ACopyWithoutItsRecordGetsItBackWithTheNextPass) {
  Seed("norecord", "INBOX", 1, 3, "NEW");
  Account a = AddAccount("norecord", false);
  ASSERT_TRUE(Pass(a));
  ASSERT_EQ(StoredUids(a), Range(1, 3));
  const std::string lost = "NEW-2@example.org";
  auto take_record = [&] {
    auto record = store::GetKezEmailDataByMessageId(a.account.Id, lost);
    ASSERT_TRUE(record);
    ASSERT_TRUE(db::Exec("DELETE FROM kez_email_data WHERE id = ?", {db::V(record->Id)}));
    fs::remove(record->PlainTextMessageFileName);
  };
  auto expect_back = [&] {
    auto back = store::GetKezEmailDataByMessageId(a.account.Id, lost);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->IsDownloaded, 1);
    EXPECT_EQ(back->FromEmailAddress, "sender2@example.org");
    std::ifstream in(back->PlainTextMessageFileName);
    EXPECT_NE(std::string((std::istreambuf_iterator<char>(in)), {}).find("Body of message 2"), std::string::npos);
    for (const auto& r : Rows(a)) EXPECT_EQ(r.IsDownloaded, 1) << r.MessageId;
    EXPECT_TRUE(store::GetFolderSyncState(a.folder.Id)->Retry().empty());
  };

  // The pass finds it itself.
  take_record();
  ASSERT_TRUE(Pass(a));
  expect_back();

  // At start every folder's such copies are reopened at once, and only those.
  take_record();
  auto reopened = store::ReopenCopiesWithoutRecord(std::nullopt);
  ASSERT_TRUE(reopened) << reopened.error().message;
  EXPECT_EQ(*reopened, 1u);
  EXPECT_EQ(*store::ReopenCopiesWithoutRecord(a.folder.Id), 0u) << "reopened once";
  EXPECT_EQ(store::GetFolderSyncState(a.folder.Id)->Retry(), std::set<uint32_t>{2});
  ASSERT_TRUE(Pass(a));
  expect_back();
}

TEST_F(DownloadPassTest, FilesOfAStoreStoppedBeforeItsRowsAreSettledByTheNextPass) {
  // A program stopped while it stored a message leaves files that its uncommitted rows would have
  // named. The next pass removes them, unless the message's record has them (a copy written again).
  Account a = AddAccount("stopped", false);  // no such IMAP user: the pass settles, then fails to log in
  auto user = store::GetKezUserByKezId(kUser);
  ASSERT_TRUE(user);
  const std::string dir = store::GetEmailDir(a.account);
  ASSERT_TRUE(EnsureAccountMailFolder(dir, "[test]"));
  const std::string kept_id = "stored-whole@example.org";
  const std::string kept_raw = MessageWithAttachment(kept_id, "kept");
  auto kept_parsed = mime::ReadEnvelopeRetry(kept_raw);
  ASSERT_TRUE(kept_parsed);
  imap::FetchMessage m;
  m.uid = 1;
  m.flags = std::vector<std::string>{};
  ASSERT_TRUE(StoreNewFullMessage(*user, a.account, a.folder, m, *kept_parsed, kept_raw, "[stopped] "));
  auto kept = store::GetKezEmailDataByMessageId(a.account.Id, kept_id);
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->IsDownloaded, 1);
  WaitForBackgroundWork();

  struct Case {
    std::string message_id, stem;
    bool stays;
    bool batched;  // marked in the mark file of a storer's batch, as a download pass marks it
  };
  const std::vector<Case> cases = {
      {"never-stored@example.org", "cst00000000000000abc", false, false},  // its record was never committed
      {kept_id, kept->Identifier, true, false},                            // written again: the record has them
      {"never-stored-2@example.org", "cst00000000000000abd", false, true},
      {"never-stored-3@example.org", "cst00000000000000abe", false, true},
  };
  for (const auto& c : cases) {
    auto parsed = mime::ReadEnvelopeRetry(MessageWithAttachment(c.message_id, "again"));
    ASSERT_TRUE(parsed);
    // The store runs in a process that ends before its rows are written, as a kill would end it.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (c.batched) new MessageFilesBatch(a.account.Id, dir);
      auto* writing = new MessageFilesWrite(a.account.Id, dir, c.stem, c.message_id);
      auto parts = ProcessEmailParts(*parsed, dir, c.stem, "[child]");
      ::_exit(writing->Failed() || parts.WriteError || parts.Attachments.size() != 1 ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.message_id;
    ASSERT_TRUE(fs::exists(fs::path(runtime::Get("kez_mail_dir")) / dir / "attachment" / c.stem / "part.txt"));
  }
  ASSERT_FALSE(FilesWithoutRows(a.account).empty()) << "the stopped store left nothing to settle";

  (void)Pass(a);  // fails at the login, after it settled what the stopped store left
  EXPECT_EQ(FilesWithoutRows(a.account), std::vector<std::string>{});
  for (const auto& c : cases)
    EXPECT_EQ(fs::exists(fs::path(runtime::Get("kez_mail_dir")) / dir / "attachment" / c.stem / "part.txt"), c.stays)
        << c.message_id;
  // Every mark is gone, the batches' mark files too.
  for (const auto& e : fs::directory_iterator(fs::path(runtime::Get("kez_mail_dir")) / dir / "writing"))
    ADD_FAILURE() << "mark left: " << e.path();
}

TEST_F(DownloadPassTest, APassMarksItsBatchesOnceAndLeavesNoMarkOrUnnamedFile) {
  // A pass's messages are marked per batch of rows and settled from what the store took: once it
  // is over no mark is left, and every file of the account is named by a row.
  Account a = AddAccount("batches", false);
  Seed("batches", "INBOX", 1, 60, "P");
  ASSERT_TRUE(Pass(a));
  WaitForBackgroundWork();
  EXPECT_EQ(StoredUids(a), Range(11, 60));
  EXPECT_EQ(Count("SELECT COUNT(*) AS total FROM email WHERE email_account_id = ? AND is_downloaded = 1", {db::V(a.account.Id)}),
            50);
  EXPECT_EQ(FilesWithoutRows(a.account), std::vector<std::string>{});
  const fs::path marks = fs::path(runtime::Get("kez_mail_dir")) / store::GetEmailDir(a.account) / "writing";
  EXPECT_TRUE(!fs::exists(marks) || fs::is_empty(marks));
}


TEST_F(DownloadPassTest, ALargeMessageIsNeverSpooledOutsideAnAbsoluteMailRoot) {
  // An unset or relative mail root would put the message's text in the working folder.
  auto c = Client("spool");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Append("INBOX", {}, std::nullopt, MessageWithAttachment("spooled@example.org", "x")));
  ASSERT_TRUE(c->Select("INBOX", true));
  const std::string root = runtime::Get("kez_mail_dir");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "the mail folder is not set"},
      {"relative/mail", "the mail folder is not an absolute path"},
  };
  for (const auto& [setting, refusal] : cases) {
    runtime::Set("kez_mail_dir", setting);
    auto spooled = FetchIntoFile(*c, 1);
    ASSERT_FALSE(spooled) << setting;
    EXPECT_EQ(spooled.error().message, refusal);
  }
  runtime::Set("kez_mail_dir", root);
  auto spooled = FetchIntoFile(*c, 1);
  ASSERT_TRUE(spooled) << spooled.error().message;
  ReadSpooled read = ReadSpooledMessage(*spooled);
  ASSERT_TRUE(read.parsed) << read.parsed.error().message;
  EXPECT_EQ(read.parsed->Attachments.size(), 1u);
}

// A message fetched in pieces is whole where the server's answer ends it, also when that end
// falls on a piece's edge (the piece after it comes back empty); it is taken for cut only when it
// went away meanwhile: moved by another client between two pieces, the rest is answered NIL and
// what came is not handed on as the message. From a server that ignores the offset asked (every
// piece the first again, without an origin) a pass stores it whole all the same.
TEST_F(DownloadPassTest, AMessageFetchedInPiecesIsWholeUnlessItWentAwayMeanwhile) {
  LargeMessageOptions small;
  small.piece = 4096;
  SetLargeMessageOptions(small);
  auto c = Client("pieces");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Create("Elsewhere"));
  auto message = [](int n, size_t size) {
    std::string m = fmt::format("From: ann@example.org\r\nSubject: Pieces {}\r\nMessage-ID: <pieces-{}@x>\r\n\r\n", n, n);
    while (m.size() < size) m += std::string(std::min<size_t>(78, size - m.size()), 'a' + n);
    return m;
  };
  const std::vector<std::string> messages = {message(0, 3 * 4096), message(1, 3 * 4096 + 1000)};
  for (const auto& m : messages) ASSERT_TRUE(c->Append("INBOX", {}, std::nullopt, m));
  ASSERT_TRUE(c->Select("INBOX", true));
  for (uint32_t uid : {1u, 2u}) {
    SCOPED_TRACE(uid);
    auto spooled = FetchIntoFile(*c, uid);
    ASSERT_TRUE(spooled) << spooled.error().message;
    std::string got(messages[uid - 1].size() + 1, '\0');
    EXPECT_EQ(::pread(spooled->file.fd(), got.data(), got.size(), 0), static_cast<ssize_t>(messages[uid - 1].size()));
    got.resize(messages[uid - 1].size());
    EXPECT_EQ(got, messages[uid - 1]);
  }

  // The second piece's answer is held until another client moved the message away.
  kez::testing::HeldProxy proxy(server_->plain_port(), std::string(" BODY.PEEK[]<4096."));
  net::DialOptions o;
  o.connect_timeout = 5s;
  o.io_timeout = 20s;
  auto held = imap::Client::Dial("127.0.0.1", proxy.port(), o);
  ASSERT_TRUE(held);
  ASSERT_TRUE((*held)->Login("pieces", kPassword));
  ASSERT_TRUE((*held)->Select("INBOX", true));
  std::future<Result<SpooledMessage>> fetch =
      std::async(std::launch::async, [&] { return FetchIntoFile(**held, 2); });
  ASSERT_TRUE(kez::testing::WaitForSignal([&] { return proxy.holding(); }));
  ASSERT_TRUE(c->Select("INBOX", false));
  ASSERT_TRUE(c->UidMove(imap::SeqSet{2}, "Elsewhere"));
  proxy.Release();
  auto cut = fetch.get();
  ASSERT_FALSE(cut) << "a prefix was handed on as the message";
  EXPECT_TRUE(IsNoBody(cut.error())) << cut.error().message;

  // The relay asks every piece from byte 0 and strips the origin from the answers.
  std::string lines = "From: ann@example.org\r\nSubject: Lines\r\nMessage-ID: <pieces-lines@x>\r\n\r\n";
  int last = 0;
  for (; lines.size() < 5 * 4096 + 100; ++last) lines += fmt::format("{:075d}\r\n", last);
  ASSERT_TRUE(c->Append("INBOX", {}, std::nullopt, lines));
  LargeMessageOptions alone = small;
  alone.fetch_alone_above = 4096;
  SetLargeMessageOptions(alone);
  kez::testing::HeldProxy ignoring(
      server_->plain_port(),
      [](std::string line) { return std::regex_replace(line, std::regex(R"(BODY\.PEEK\[\]<\d+\.)"), "BODY.PEEK[]<0."); },
      [](std::string line) { return std::regex_replace(line, std::regex(R"(BODY\[\]<0> \{)"), "BODY[] {"); });
  Account a = AddAccount("pieces", false, "INBOX", ignoring.port());
  Status passed = Pass(a);
  WaitForBackgroundWork();
  ASSERT_TRUE(passed) << passed.error().message;
  const auto rows = Rows(a);
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.MessageId);
    EXPECT_EQ(r.IsDownloaded, 1);
    auto d = store::GetKezEmailDataByMessageId(a.account.Id, r.MessageId);
    ASSERT_TRUE(d);
    std::ifstream body(d->PlainTextMessageFileName);
    const std::string text((std::istreambuf_iterator<char>(body)), {});
    // Its last line, or all of its one line.
    const std::string end = r.MessageId == "pieces-lines@x" ? fmt::format("{:075d}", last - 1)
                                                            : messages[0].substr(messages[0].find("\r\n\r\n") + 4);
    EXPECT_NE(text.find(end), std::string::npos) << "stored " << text.size() << " bytes";
  }
  bool repeat_seen = false;
  for (const auto& l : log_->Lines()) repeat_seen |= l.find("the bytes of its first piece again: asked for whole") != std::string::npos;
  EXPECT_TRUE(repeat_seen) << "the relay did not repeat the first piece";
}


// A store cut at one of its writes (a write that fails here; a kill leaves the same, its
// transaction never committed) leaves the message whole or pending, never marked stored without
// its record, body, recipients or attachment rows; its files go, and the next try stores it whole.
// Both stores meet each cut: the one of a message seen for the first time, then the completion of
// the copy it left pending, alone and inside a pass's write batch.
TEST_F(DownloadPassTest, AStoreCutAtAnyOfItsWritesLeavesTheMessageWholeOrPending) {
  Account a = AddAccount("cut", false);
  auto user = store::GetKezUserByKezId(kUser);
  ASSERT_TRUE(user);
  ASSERT_TRUE(EnsureAccountMailFolder(store::GetEmailDir(a.account), "[test]"));
  const store::EmailFolder other = AddOtherFolder(a);  // no pass goes through it
  // "whole", "pending", or what the stored message lacks.
  auto state = [&](const std::string& id, size_t attachments) -> std::string {
    auto copies = db::Query<store::KezEmail>("SELECT * FROM email WHERE email_account_id = ? AND message_id = ?",
                                             {db::V(a.account.Id), db::V(id)});
    if (!copies || copies->size() != 1) return "not one copy";
    if (copies->front().IsDownloaded == 0) return "pending";
    auto d = store::GetKezEmailDataByMessageId(a.account.Id, id);
    if (!d) return "stored without its record";
    if (d->IsDownloaded != 1 || d->PlainTextMessageFileName.empty() || !fs::exists(d->PlainTextMessageFileName))
      return "stored without its body";
    auto rows = store::GetEmailAttachmentsOfMessage(a.account.Id, id);
    if (!rows || rows->size() != attachments) return "stored without its attachment rows";
    for (const auto& r : *rows)
      if (!fs::exists(r.AttachmentPath)) return "stored without its attachment file";
    if (Count("SELECT COUNT(*) AS total FROM recipient_email WHERE message_id = ?", {db::V(id)}) < 2)
      return "stored without its recipients";
    return "whole";
  };
  const struct {
    const char* write;
    std::string trigger;
  } cuts[] = {
      {"the content record", "BEFORE UPDATE OF is_downloaded ON kez_email_data WHEN NEW.is_downloaded = 1"},
      {"the recipients", "BEFORE INSERT ON recipient_email"},
      {"the attachment rows", "BEFORE INSERT ON email_attachment"},
      {"the downloaded mark",
       "BEFORE UPDATE OF is_downloaded ON email WHEN NEW.is_downloaded = 1 AND OLD.is_downloaded = 0"},
  };
  auto cut_at = [](const std::string& trigger) {
    ASSERT_TRUE(db::Exec("CREATE TRIGGER cut_store " + trigger + " BEGIN SELECT RAISE(ABORT, 'cut'); END"));
  };
  int n = 0;
  for (const auto& cut : cuts) {
    SCOPED_TRACE(cut.write);
    const std::string id = "cut-" + std::to_string(++n) + "@example.org";
    const std::string raw = MessageWithAttachment(id, "notes of " + id);
    auto parsed = mime::ReadEnvelopeRetry(raw);
    ASSERT_TRUE(parsed);
    imap::FetchMessage m;
    m.uid = static_cast<uint32_t>(1000 + n);
    m.flags = std::vector<std::string>{};
    cut_at(cut.trigger);
    EXPECT_FALSE(StoreNewFullMessage(*user, a.account, other, m, *parsed, raw, "[cut] "));
    EXPECT_EQ(state(id, 1), "pending") << "a new message";
    auto copy = store::GetKezEmailByUquieuId(a.account.Id, std::to_string(m.uid), other.Id);
    ASSERT_TRUE(copy);
    EXPECT_FALSE(DownloadPendingEmail(*user, *copy, m, false, a.account, raw, "[cut] ", &*parsed));
    EXPECT_EQ(state(id, 1), "pending") << "a pending copy";
    WaitForBackgroundWork();
    EXPECT_EQ(FilesWithoutRows(a.account), std::vector<std::string>{});
    ASSERT_TRUE(db::Exec("DROP TRIGGER cut_store"));
    ASSERT_TRUE(DownloadPendingEmail(*user, *copy, m, false, a.account, raw, "[cut] ", &*parsed));
    EXPECT_EQ(state(id, 1), "whole");
  }

  // In a pass the stores share the batch's transaction: a cut store goes alone, the others stay.
  Seed("cut", "INBOX", 1, 10, "CUT");
  auto generated = [](int i) { return "CUT-" + std::to_string(i) + "@example.org"; };
  cut_at(cuts[2].trigger);
  (void)Pass(a);
  WaitForBackgroundWork();
  for (int i = 1; i <= 10; ++i) EXPECT_EQ(state(generated(i), i == 10 ? 1 : 0), i == 10 ? "pending" : "whole") << i;
  EXPECT_EQ(FilesWithoutRows(a.account), std::vector<std::string>{});
  ASSERT_TRUE(db::Exec("DROP TRIGGER cut_store"));
  auto pending = store::GetKezEmailByUquieuId(a.account.Id, "10", a.folder.Id);
  ASSERT_TRUE(pending);
  auto opened = DownloadPendingEmailByImap(*user, a.account, *pending, false);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(state(generated(10), 1), "whole");
}

}  // namespace
}  // namespace kez::sync
