// The store beneath the outgoing-mail tests: a database file with every table the outbox
// touches, a logged-in service user with a password key pair, mail accounts with Drafts and
// Sent folders, and outgoing services that record what they are asked (jobs, events, removals)
// so a test can run the queued jobs itself, in order.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "accounts/imap_connections.h"
#include "crypto/pgp_key.h"
#include "db/database.h"
#include "jobs/outgoing_kinds.h"
#include "jobs/task.h"
#include "outgoing/delivery.h"
#include "outgoing/services.h"
#include "outgoing/tables.h"
#include "store/email_account.h"
#include "store/email_folder.h"
#include "store/copy_content.h"
#include "store/email_settings.h"
#include "store/kez_email.h"
#include "store/kez_email_data.h"
#include "store/kez_user.h"
#include "store/oauth_access_token.h"
#include "store/register.h"
#include "store/secret_codec.h"
#include "util/runtime_settings.h"

namespace kez::outgoing::testing {

// Rows whose user field is an int take this value through a cast; tests use kUser + 1 for the
// other user.
inline constexpr int64_t kUser = 42;

// The four fields together are a job's identity: the queue in SetUp drops a job only when all of
// them match one still waiting. Folder and update_status are filled for a copy alone.
struct QueuedJob {
  std::string topic;  // "upload", "deliver" or "copy"
  int64_t email_id = 0;
  std::string folder;
  // Run turns 1 into true for the copy; every other value counts as false.
  int update_status = 0;
};

// What the bound services were asked.
struct Recorder {
  // Not recursive: EventNames, Count and the bound services take it themselves, so none of them
  // may be called while it is held.
  std::mutex mu;
  std::deque<QueuedJob> jobs;
  std::vector<std::pair<std::string, nlohmann::json>> events;
  std::vector<std::string> removed;  // identifiers
  std::vector<std::string> dropped;  // identifiers of copies removed from the store alone
  std::vector<std::string> reloads;  // folder full names
  // The fixture's RemoveEmail appends here and to `removed` under one lock, so the same index in
  // both means the same removal.
  std::vector<int64_t> removed_through;  // the account each removal of `removed` went through
  // While set, RemoveEmail fails before it records or deletes anything, so the stored message and
  // `removed` stay as they were.
  bool removal_fails = false;  // the mailbox's removal cannot reach the server

  std::vector<std::string> EventNames() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (auto& e : events) out.push_back(e.first);
    return out;
  }
  // Each comparison adds 0 or 1: with events a, b, a, Count("a") gives 2.
  int Count(const std::string& event) {
    std::lock_guard lk(mu);
    int n = 0;
    for (auto& e : events) n += e.first == event;
    return n;
  }
};

// The database, user and key pair last for a whole suite, while rows and services are renewed for
// each test. A derived suite with its own SetUpTestSuite and TearDownTestSuite hides these, so it
// has to call OpenStore and CloseStore itself, and its SetUp has to call the one here.
class OutgoingStore : public ::testing::Test {
 protected:
  static void OpenStore() {
    // The process id keeps test programs that run at the same time out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("kez-outgoing-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "mail");
    db::Close();
    ASSERT_TRUE(db::Open(dir_ / "t.sqlite"));
    // Every module registers its tables before SyncSchema, which brings the database in line with
    // what is registered by then.
    ASSERT_TRUE(store::RegisterTables());
    ASSERT_TRUE(crypto::RegisterPgpKeyTable());
    ASSERT_TRUE(outgoing::RegisterTables());
    ASSERT_TRUE(jobs::RegisterTables());
    ASSERT_TRUE(db::SyncSchema());
    store::KezUser u;
    u.KezId = static_cast<int>(kUser);
    u.FirstName = "Ann";
    u.PrimaryEmailAddress = "ann@example.org";
    ASSERT_TRUE(store::AddKezUser(u));
    crypto::SetPasswordKeyPassphrase("");
    store::SetSecretCodec(crypto::EncryptEmailPassword, crypto::DecryptEmailPassword);
    // Made once for the suite: SetUp's list of cleared tables leaves the user and the key alone,
    // so Account can encrypt passwords in every test.
    ASSERT_TRUE(crypto::GeneratePgpKeyForPassword(kUser, 2048));
    runtime::Set("kez_mail_dir", (dir_ / "mail").string());
  }
  static void CloseStore() {
    store::ClearOauthAccessToken();
    db::Close();
    // With an error code, a directory that can't be removed doesn't throw out of the suite's
    // teardown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  static void SetUpTestSuite() { OpenStore(); }
  static void TearDownTestSuite() { CloseStore(); }

  void SetUp() override {
    // Empties the tables but keeps them, so the schema from OpenStore serves the next test.
    for (const char* t : {"email", "email_meta", "kez_email_data", "email_attachment", "recipient_email", "email_user",
                          "saved_email_user", "signature_attachment", "folder", "email_account", "email_settings",
                          "kez_email_conversations", "kez_email_conversation_folders", "oauth_access_tokens", "task",
                          "folder_sync_state", "email_move_waiting"}) {
      ASSERT_TRUE(db::Exec(std::string("DELETE FROM ") + t));
    }
    accounts::DeleteAllImapConnectionPools();
    // Comes after the clearing, which also deletes the login tokens.
    LogIn(kUser);
    SetFolderReloadDelay(std::chrono::milliseconds(1));
    Services s;
    // The row is deleted as well as recorded, so a test sees the store as it is after a removal
    // that worked.
    s.RemoveEmail = [this](const store::EmailAccount& account, const store::KezEmail& e, uint32_t) -> Status {
      std::lock_guard lk(rec_.mu);
      if (rec_.removal_fails) return Fail(ErrorKind::Network, "the IMAP server is away");
      rec_.removed.push_back(e.Identifier);
      rec_.removed_through.push_back(account.Id);
      (void)store::DeleteKezEmail(e);
      return Ok();
    };
    s.RemoveStoredCopy = [this](const store::EmailAccount&, const store::KezEmail& e) {
      {
        // The inner block frees the lock before the store is touched.
        std::lock_guard lk(rec_.mu);
        rec_.dropped.push_back(e.Identifier);
      }
      (void)store::DeleteKezEmailCopy(e.Id);
    };
    s.ReloadEmailbox = [this](int64_t, int64_t, const std::string& folder) {
      std::lock_guard lk(rec_.mu);
      rec_.reloads.push_back(folder);
    };
    // A job equal to one still waiting is answered with Ok and not added again; once NextJob has
    // taken it, the same job can be queued anew. Copies of email 7 to Sent with update_status 0
    // and 1 are two jobs.
    auto queue = [this](QueuedJob j) {
      std::lock_guard lk(rec_.mu);
      for (const auto& q : rec_.jobs) {
        if (q.topic == j.topic && q.email_id == j.email_id && q.folder == j.folder && q.update_status == j.update_status)
          return Ok();
      }
      rec_.jobs.push_back(std::move(j));
      return Ok();
    };
    s.ScheduleUploadedEmailsTask = [queue](int64_t id) { return queue({"deliver", id, "", 0}); };
    // Recorded so a test can see it was asked for; Run answers this topic with Unsupported.
    s.ScheduleSendKezEncryptedEmailTask = [queue](int64_t id) { return queue({"upload", id, "", 0}); };
    s.ScheduleCopyToImapFolderTask = [queue](int64_t id, const std::string& f, int u) {
      return queue({"copy", id, f, u});
    };
    // The job rows are the real queue's: a test that runs attempts through it shows the sweep
    // what they left.
    s.AttemptsUsedUp = [](int64_t id) { return jobs::OutgoingAttemptsUsedUp(id); };
    s.Publish = [this](std::string_view type, const nlohmann::json& data) {
      std::lock_guard lk(rec_.mu);
      rec_.events.emplace_back(std::string(type), data);
    };
    s.BroadcastSingleEmail = [](int64_t) {};
    s.BroadcastSingleConversation = [](int64_t, int64_t) {};
    SetServices(std::move(s));
  }
  void TearDown() override {
    accounts::DeleteAllImapConnectionPools();
    // The bound services hold `this`, and the fixture object is destroyed after TearDown, so they
    // must be replaced here.
    SetServices({});
  }

  // Adds a token row and makes it current, without removing earlier rows. A failed ASSERT leaves
  // only this function: the caller goes on with the token that was current before.
  static void LogIn(int64_t user) {
    store::OauthAccessToken t;
    t.ResourceOwnerId = static_cast<int>(user);
    t.ServerToken = "server-token";
    t.ClientToken = "client-token-" + std::to_string(user);
    ASSERT_TRUE(store::AddOauthAccessToken(t));
    store::SetCurrentOauthAccessToken(t);
  }

  // The defaults suit a test that reaches no server; one that does puts its test server's port
  // here.
  struct AccountSpec {
    std::string address = "ann@example.org";
    int smtp_port = 1;
    int imap_port = 1;
    std::string smtp_password = "smtp-pw";
    std::string imap_user = "ann";
    std::string imap_password = "imap-pw";
    std::string provider;  // "gmail": the provider files sent mail itself
    int64_t owner = kUser;
  };
  // An enabled account with authenticated settings and Drafts and Sent folders.
  store::EmailAccount Account(const AccountSpec& spec) {
    // This function returns a value, so it checks with EXPECT: the ASSERT macros need a void
    // function.
    store::EmailAccount a;
    a.EmailAccountEmail = spec.address;
    a.EmailAccountKezUserId = static_cast<int>(spec.owner);
    a.EmailAccountPersonalString = "Ann Lee";
    a.EmailAccountEnabled = 1;
    a.ConversationViewEnabled = false;
    EXPECT_TRUE(store::AddEmailAccount(a));
    store::EmailSettings s;
    s.EmailAccountId = a.Id;
    s.EmailAddress = spec.address;
    s.IncomingUsername = spec.imap_user;
    s.IncomingServerHost = "localhost";
    s.IncomingServerPort = spec.imap_port;
    s.IncomingSecurityType = "None";
    s.OutgoingUsername = spec.address;
    s.OutgoingServerHost = "localhost";
    s.OutgoingServerPort = spec.smtp_port;
    s.OutgoingSecurityType = "None";
    s.EmailProvider = spec.provider;
    s.IsAuthenticated = 1;
    // Both results are dereferenced at once, so the encryption has to succeed for spec.owner;
    // OpenStore makes a key pair for kUser alone.
    s.IncomingPassword = *crypto::EncryptEmailPassword(spec.owner, spec.imap_password);
    s.OutgoingPassword = *crypto::EncryptEmailPassword(spec.owner, spec.smtp_password);
    EXPECT_TRUE(store::AddEmailSettings(s));
    // Each call overwrites drafts_ and sent_, so a test with two accounts must save the first
    // one's folder ids before it makes the second.
    drafts_ = Folder(a.Id, "Drafts", "drafts", spec.owner);
    sent_ = Folder(a.Id, "Sent", "sent", spec.owner);
    return a;
  }
  static int64_t Folder(int64_t account, const std::string& name, const std::string& type, int64_t owner) {
    store::EmailFolder f;
    f.FolderEmailAccountId = static_cast<int>(account);
    f.FullName = name;
    f.Name = name;
    f.FolderType = type;
    f.KezUserId = static_cast<int>(owner);
    EXPECT_TRUE(store::AddEmailFolder(f));
    return f.Id;
  }

  // Hands the job out and frees the lock before it runs; the job's own calls to the services take
  // the same mutex and would otherwise deadlock.
  std::optional<QueuedJob> NextJob() {
    std::lock_guard lk(rec_.mu);
    if (rec_.jobs.empty()) return std::nullopt;
    QueuedJob j = rec_.jobs.front();
    rec_.jobs.pop_front();
    return j;
  }
  // Runs one job as the queue would; `last_attempt` is what the queue tells a delivery.
  static Status Run(const QueuedJob& j, bool last_attempt = true) {
    if (j.topic == "deliver") return SendEmailFromDraft(j.email_id, last_attempt);
    if (j.topic == "copy") return CopyToImapFromDraft(j.email_id, j.folder, j.update_status == 1);
    return Fail(ErrorKind::Unsupported, "no upload in these tests");
  }
  // Runs queued jobs until none is left; the statuses in order.
  std::vector<Status> RunAll() {
    std::vector<Status> out;
    // Jobs queued by a running job are run in the same loop, and a failed one doesn't stop it. The
    // cap ends a chain that keeps queueing itself: after 20 runs the rest stays in rec_.jobs.
    for (int guard = 0; guard < 20; ++guard) {
      auto j = NextJob();
      if (!j) break;
      out.push_back(Run(*j));
    }
    return out;
  }

  // A missing row fails the test but still returns an empty record, so the caller can go on
  // without a null check.
  static store::KezEmailMeta Meta(int64_t email_id) {
    auto m = store::GetKezEmailMetaByEmailId(email_id);
    EXPECT_TRUE(m);
    return m ? *m : store::KezEmailMeta{};
  }
  static int64_t Total(const std::string& sql) {
    auto n = db::QueryTotal(sql);
    EXPECT_TRUE(n) << sql;
    // No count is -1, so a failed query can't pass for a real total.
    return n ? *n : -1;
  }

  // Static because OpenStore sets it before any test object exists; rec_ is a plain member and so
  // starts empty in each test.
  static inline std::filesystem::path dir_;
  Recorder rec_;
  // Zero until Account is called, then the folders of the account made last.
  int64_t drafts_ = 0, sent_ = 0;
};

}  // namespace kez::outgoing::testing
