// Import of service-held messages against the fake service and a real Dovecot: what is appended
// to INBOX (once, however the takeover report fares), which listed messages are taken, the
// password file's address checks, and the download pass finding the imported record again.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <nlohmann/json.hpp>

#include "accounts/imap_connections.h"
#include "accounts/imap_dial.h"
#include "crypto/pgp_key.h"
#include "db/database.h"
#include "fakes/fake_service.h"
#include "imap/client.h"
#include "mailbox/operations.h"
#include "integration/accounts/account_store.h"
#include "net/http_client.h"
#include "outgoing/server_copies.h"
#include "outgoing/services.h"
#include "outgoing/tables.h"
#include "push/hub.h"
#include "service/api_sdk.h"
#include "store/conversation_list.h"
#include "store/copy_content.h"
#include "store/email_folder.h"
#include "store/email_group.h"
#include "store/kez_email.h"
#include "store/kez_email_data.h"
#include "store/kez_email_conversation.h"
#include "store/kez_user.h"
#include "store/oauth_access_token.h"
#include "store/recipient_email.h"
#include "support/dovecot_server.h"
#include "support/fake_service_login.h"
#include "sync/download_pass.h"
#include "sync/message_files_write.h"
#include "sync/message_parts.h"
#include "sync/reconcile.h"
#include "sync/service_import.h"
#include "sync/sync_services.h"
#include "util/files.h"
#include "util/log.h"
#include "util/runtime_settings.h"

namespace kez::sync {
namespace {

using namespace std::chrono_literals;
using testsupport::DovecotServer;
using nlohmann::json;

constexpr int64_t kUser = 7;
constexpr uint64_t kMaxMailSize = 20000;
const std::string kPassword = "import-Secret-4410";
const std::string kBody = "-----BEGIN PGP MESSAGE-----\n\nwcBMA1xyz\n=abcd\n-----END PGP MESSAGE-----\n";

class ServiceImportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    log::SetConsole(false);
    dir_ = fs::temp_directory_path() / ("kez-import-" + std::to_string(::getpid()));
    // The refusals of appends are noted in the outgoing mail's table.
    kez::testing::OpenAccountStore(dir_, kUser, outgoing::RegisterTables);
    if (::testing::Test::HasFatalFailure()) return;
    std::vector<std::string> users;
    for (const char* u : {"imp1", "imp2", "imp3", "imp4", "imp5", "imp6", "imp7", "pick", "pw", "kill", "wait1", "wait2"}) users.push_back(std::string(u) + ":" + kPassword);
    // A size limit, as providers have: every message of these tests is under it but one.
    auto s = DovecotServer::StartWithMaxMailSize(users, kMaxMailSize, false);
    ASSERT_TRUE(s) << s.error().message;
    server_ = std::move(*s);
    runtime::Set("kez_mail_dir", (dir_ / "mail").string());
    auto f = fakes::FakeService::Start();
    ASSERT_TRUE(f) << f.error().message;
    fake_ = std::move(*f);
    ASSERT_NO_FATAL_FAILURE(kez::testing::LogInToFakeService(*fake_, kUser));
  }
  static void TearDownTestSuite() {
    WaitForBackgroundWork();
    accounts::DeleteAllImapConnectionPools();
    fake_.reset();
    service::ClearApiConfig();
    net::SetCaFile("");
    server_.reset();
    store::ClearOauthAccessToken();
    db::Close();
    fs::remove_all(dir_);
  }
  void SetUp() override {
    ASSERT_TRUE(server_ && fake_);
    accounts::SetImapDeadlines({5s, 20s});
    SyncPushes pushes;
    pushes.BroadcastSingleEmail = [this](int64_t id) {
      std::lock_guard lk(mu_);
      pushed_.push_back(id);
    };
    pushes.BroadcastSingleConversation = [](int64_t, int64_t) {};
    pushes.BroadcastEmailStatusNotification = [](const store::KezEmail&, const store::KezEmailData&) {};
    pushes.BroadcastEmailFolderWithConversationTotal = [](const store::EmailFolder&, int64_t) {};
    pushes.BroadcastAuthenticationFailed = [](const store::EmailAccount&) {};
    SetSyncPushes(std::move(pushes));
    SyncRequests requests;
    requests.PublishEmailSyncRequest = [](int64_t, int64_t, const std::vector<store::EmailFolder>&) {};
    requests.PublishPendingEmailHeaderDownloadProcess = [](int64_t, int64_t, int64_t, const std::vector<int64_t>&) {};
    // The content record goes with its last copy, as the program's removal takes it.
    requests.RemoveStaleCopy = [](const store::KezEmail& e, const store::EmailAccount&) {
      (void)store::DeleteKezEmailCopy(e.Id);
    };
    requests.PublishEncryptedEmailRequest = [](int64_t, const std::string&) {};
    SetSyncRequests(std::move(requests));
    fake_->ClearOverrides();
    fake_->ClearRequests();
  }
  void TearDown() override {
    WaitForBackgroundWork();
    SetSyncPushes({});
    SetSyncRequests({});
    outgoing::SetServices({});
  }

  struct Account {
    store::EmailAccount account;
    store::EmailSettings settings;
    store::EmailFolder inbox;
  };
  static Account AddAccount(const std::string& user, bool with_inbox = true, int authenticated = 1) {
    Account a;
    a.settings = kez::testing::IncomingSettings(user + "@example.org", kUser, server_->plain_port(), "None");
    a.settings.IncomingUsername = user;
    a.settings.IsAuthenticated = authenticated;
    auto enc = crypto::EncryptEmailPassword(kUser, kPassword);
    EXPECT_TRUE(enc);
    a.settings.IncomingPassword = enc ? *enc : "";
    EXPECT_TRUE(store::AddEmailSettings(a.settings));
    a.account = *store::GetEmailAccountById(a.settings.EmailAccountId);
    // Without conversations a prepared message is pushed as a list line at once.
    a.account.ConversationViewEnabled = false;
    EXPECT_TRUE(store::UpdateEmailAccountById(a.account));
    if (with_inbox) {
      a.inbox.FullName = a.inbox.Name = "INBOX";
      a.inbox.FolderType = "inbox";
      a.inbox.FolderEmailAccountId = static_cast<int>(a.account.Id);
      a.inbox.KezUserId = static_cast<int>(kUser);
      EXPECT_TRUE(store::AddEmailFolder(a.inbox));
    }
    return a;
  }

  // A held message in the service's full form.
  static json Held(int id, const std::string& serial, const std::string& mailbox, const std::string& status = "received",
                   int synch_id = 0, const std::string& password_attachment = "") {
    return {{"id", id},
            {"subject", "Held " + serial},
            {"status", status},
            {"serial_num", serial},
            {"time_sent", "2024-03-05T10:20:30+01:00"},
            {"expiration_time", "2030-01-01T00:00:00Z"},
            {"has_attachment", false},
            {"mailbox", {{"email", mailbox}}},
            {"imap_synch_id", synch_id},
            {"sender", {{"name", "Bob"}, {"email", "bob@example.net"}, {"public-key", "SENDER-KEY"}}},
            {"recipients",
             {{"to", json::array({{{"name", "Me"}, {"email", mailbox}, {"status", "x"}, {"public-key", "MY-KEY"}}})},
              {"cc", json::array()},
              {"bcc", json::array()}}},
            {"message",
             {{"body", kBody}, {"attachment", nullptr}, {"attachments", json::array()},
              {"password_attachment", password_attachment}}}};
  }

  // The raw messages of one of the user's folders on the server (INBOX by default).
  static std::vector<std::string> ServerInbox(const std::string& user, const std::string& folder = "INBOX") {
    net::DialOptions o;
    o.connect_timeout = 5s;
    o.io_timeout = 20s;
    auto c = imap::Client::Dial("127.0.0.1", server_->plain_port(), o);
    EXPECT_TRUE(c);
    if (!c) return {};
    EXPECT_TRUE((*c)->Login(user, kPassword));
    auto st = (*c)->Select(folder, true);
    EXPECT_TRUE(st);
    std::vector<std::string> out;
    if (st && st->messages > 0) {
      imap::SeqSet all;
      all.AddRange(1, st->messages);
      EXPECT_TRUE((*c)->Fetch(all, {"BODY.PEEK[]"}, false, [&](imap::FetchMessage&& m) -> Status {
        if (auto* b = m.Section("")) out.push_back(*b);
        return Ok();
      }));
    }
    (void)(*c)->Logout();
    return out;
  }

  static Result<std::unique_ptr<imap::Client>> Imap(const std::string& user) {
    net::DialOptions o;
    o.connect_timeout = 5s;
    o.io_timeout = 20s;
    auto c = KEZ_TRY(imap::Client::Dial("127.0.0.1", server_->plain_port(), o));
    KEZ_CHECK(c->Login(user, kPassword));
    return c;
  }
  // The server gives the mailbox a new UIDVALIDITY, its messages kept.
  static void Renumber(const std::string& user, const std::string& mailbox) {
    auto c = Imap(user);
    ASSERT_TRUE(c) << c.error().message;
    auto box = (*c)->Select(mailbox, true);
    ASSERT_TRUE(box);
    (void)(*c)->Logout();
    const std::string renumber = "doveadm -c '" + server_->dir() + "/dovecot.conf' mailbox update -u " + user +
                                 " --uid-validity " + std::to_string(box->uid_validity + 1000) + " " + mailbox;
    ASSERT_EQ(std::system(renumber.c_str()), 0) << renumber;
  }

  // A folder of the user's, on the server and in the store.
  static store::EmailFolder AddFolder(const Account& a, const std::string& user, const std::string& name,
                                      const std::string& type) {
    auto c = Imap(user);
    EXPECT_TRUE(c) << c.error().message;
    if (c) {
      EXPECT_TRUE((*c)->Create(name));
      (void)(*c)->Logout();
    }
    store::EmailFolder folder = a.inbox;
    folder.Id = 0;
    folder.FullName = folder.Name = name;
    folder.FolderType = type;
    auto id = store::AddEmailFolder(folder);
    EXPECT_TRUE(id);
    folder.Id = id ? *id : 0;
    return folder;
  }
  static store::EmailFolder AddWork(const Account& a, const std::string& user) {
    return AddFolder(a, user, "Work", "unknown");
  }

  // The user's move of the imported message from the INBOX to Work on a server that names no UID
  // for the copy: the server moves it, and the copy's row goes to Work, waiting for its UID there.
  static void MoveToWork(const Account& a, const std::string& user, const std::string& serial) {
    const store::EmailFolder work = AddWork(a, user);
    auto c = Imap(user);
    ASSERT_TRUE(c) << c.error().message;
    ASSERT_TRUE((*c)->Select("INBOX", false));
    ASSERT_TRUE((*c)->UidMove(imap::SeqSet{1}, "Work"));
    (void)(*c)->Logout();
    auto copies = CopiesOf(serial);
    ASSERT_EQ(copies.size(), 1u);
    ASSERT_TRUE(store::CloneEmailToNewFolder(copies[0], work, store::MovedBy::Server));
  }

  // The held message prepared as a run prepares it, its copy in the INBOX without a UID, and no
  // append after it (the program quit, or the server refused the append).
  static store::KezEmail PrepareOnly(const Account& a, const std::string& serial) {
    service::response::EncryptedEmailListItem item;
    item.Id = std::stoi(serial.substr(3));
    item.Status = "received";
    item.SerialNum = serial;
    item.Mailbox.Email = a.account.EmailAccountEmail;
    auto user = store::GetKezUserByKezId(kUser);
    EXPECT_TRUE(user);
    if (!user) return {};
    auto prepared = PrepareEncryptedEmailForImap(*user, item, a.account.Id, a.inbox, store::GetEmailDir(a.account), false);
    EXPECT_TRUE(prepared) << prepared.error().message;
    return prepared ? prepared->kezEmail : store::KezEmail{};
  }

  // The mailbox operations' server look-ups, as the program binds them.
  static void BindServerLookups(mailbox::Context& ctx) {
    ctx.sync_folder = [](const store::EmailAccount&, const store::EmailSettings&, const store::EmailFolder&) {
      return Ok();
    };
    ctx.find_copies = [](imap::Client& client, const std::string& folder, const mime::RowMessage& row,
                         size_t* carrying) {
      return outgoing::FindServerCopies(client, folder, row, false, nullptr, carrying);
    };
    ctx.find_one_copy = [](imap::Client& client, const std::string& folder, const mime::RowMessage& row,
                           bool draft) { return outgoing::FindTheOneCopy(client, folder, row, draft); };
  }

  static std::vector<store::KezEmail> CopiesOf(const std::string& serial) {
    auto rows = db::Query<store::KezEmail>("SELECT * FROM email WHERE kez_message_id = ?", {db::V(serial)});
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<store::KezEmail>{};
  }
  static size_t Reports(const std::string& serial) {
    return fake_->RequestsTo("PUT", "encrypted_emails/" + serial).size();
  }

  static inline fs::path dir_;
  static inline std::unique_ptr<DovecotServer> server_;
  static inline std::unique_ptr<fakes::FakeService> fake_;
  std::mutex mu_;
  std::vector<int64_t> pushed_;
};

TEST_F(ServiceImportTest, ListedMessageIsAppendedWithItsRecordsAndReported) {
  Account a = AddAccount("imp1");
  fake_->AddHeldMessage(Held(501, "SN-501", "imp1@example.org").dump());
  SynchEncryptedEmailsWithImap();
  WaitForBackgroundWork();

  auto inbox = ServerInbox("imp1");
  ASSERT_EQ(inbox.size(), 1u);
  const std::string& raw = inbox[0];
  EXPECT_NE(raw.find("KEZ-Message-ID: SN-501\r\n"), std::string::npos) << raw;
  EXPECT_NE(raw.find("multipart/encrypted"), std::string::npos);
  EXPECT_NE(raw.find("Date: Tue, 05 Mar 2024 10:20:30 +0100\r\n"), std::string::npos) << raw;
  EXPECT_NE(raw.find("wcBMA1xyz"), std::string::npos);

  auto copies = CopiesOf("SN-501");
  ASSERT_EQ(copies.size(), 1u);
  const auto& copy = copies[0];
  EXPECT_EQ(copy.FolderId, a.inbox.Id);
  EXPECT_EQ(copy.SynchedWithApi, 1);
  EXPECT_EQ(copy.ImapSynchId, 501);
  EXPECT_EQ(copy.FromEmailAddress, "bob@example.net");
  EXPECT_NE(raw.find("Message-ID: <" + copy.MessageId + ">"), std::string::npos);
  auto data = store::GetKezEmailDataByMessageId(a.account.Id, copy.MessageId);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->KezMessageId, "SN-501");
  EXPECT_EQ(data->ContentType, "multipart/encrypted;");
  EXPECT_EQ(ReadFile(data->EncryptedDataFileName).value_or(""), kBody);
  EXPECT_TRUE(data->PasswordDataFileName.empty());
  auto recipients = store::GetEmailRecipientsByMessageId(copy.MessageId);
  ASSERT_TRUE(recipients);
  std::set<std::string> kinds;
  for (const auto& r : *recipients) kinds.insert(r.RecipientType + ":" + r.EmailAddress);
  EXPECT_EQ(kinds, (std::set<std::string>{"From:bob@example.net", "To:imp1@example.org"}));
  {
    std::lock_guard lk(mu_);
    EXPECT_EQ(pushed_, std::vector<int64_t>{copy.Id});
  }

  auto puts = fake_->RequestsTo("PUT", "encrypted_emails/SN-501");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].query.at("email"), "imp1@example.org");

  // The download pass finds the imported record by its serial instead of storing a second one.
  ASSERT_TRUE(SyncEmails(a.account, a.settings, {a.inbox}, 0, 0, false, false, false));
  WaitForBackgroundWork();
  copies = CopiesOf("SN-501");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_FALSE(copies[0].UniqueIdentifier.empty()) << "the pass did not give the record its UID";

  // The server renumbers the inbox, messages kept: the pass of the new numbering finds the copy
  // again, and it keeps its row, serial, expiry and takeover state, and its content record.
  const store::KezEmail before = copies[0];
  auto record = store::GetKezEmailDataByMessageId(a.account.Id, before.MessageId);
  ASSERT_TRUE(record);
  ASSERT_NO_FATAL_FAILURE(Renumber("imp1", "INBOX"));
  ASSERT_TRUE(SyncEmails(a.account, a.settings, {a.inbox}, 0, 0, false, false, false));
  WaitForBackgroundWork();
  copies = CopiesOf("SN-501");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].Id, before.Id);
  EXPECT_FALSE(copies[0].UniqueIdentifier.empty()) << "not seen again under the new numbering";
  EXPECT_EQ(copies[0].KezMessageId, "SN-501");
  EXPECT_EQ(copies[0].ExpiresAt, before.ExpiresAt);
  EXPECT_EQ(copies[0].SynchedWithApi, 1);
  EXPECT_EQ(copies[0].ImapSynchId, 501);
  auto kept = store::GetKezEmailDataByMessageId(a.account.Id, before.MessageId);
  ASSERT_TRUE(kept) << "the content record went";
  EXPECT_EQ(kept->Id, record->Id);
  EXPECT_EQ(kept->KezMessageId, "SN-501");
  EXPECT_EQ(kept->ExpiresAt, record->ExpiresAt);
  EXPECT_EQ(ReadFile(kept->EncryptedDataFileName).value_or(""), kBody);

  // Renumbered again once the message left the inbox (other mail stays): the pass that read the
  // folder lets the copy go, and its record with it.
  {
    auto c = Imap("imp1");
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->Append("INBOX", {}, std::nullopt,
                             "From: a@example.org\r\nSubject: other\r\nMessage-ID: <other-imp1@example.org>\r\n\r\nx\r\n"));
    ASSERT_TRUE((*c)->Select("INBOX", false));
    auto held = (*c)->UidSearch(imap::SearchCriteria().Header(kServiceSerialHeader, "SN-501"));
    ASSERT_TRUE(held && held->size() == 1u);
    imap::SeqSet one{held->front()};
    ASSERT_TRUE((*c)->UidStore(one, imap::StoreOp::Add, {"\\Deleted"}, true));
    ASSERT_TRUE((*c)->Expunge());
    (void)(*c)->Logout();
  }
  ASSERT_NO_FATAL_FAILURE(Renumber("imp1", "INBOX"));
  ASSERT_TRUE(SyncEmails(a.account, a.settings, {a.inbox}, 0, 0, false, false, false));
  WaitForBackgroundWork();
  EXPECT_TRUE(CopiesOf("SN-501").empty());
  EXPECT_FALSE(store::GetKezEmailDataByMessageId(a.account.Id, before.MessageId));
}

// A takeover report that fails leaves the message on the server; the runs after it repeat only
// the report, whether or not a download found the message in between, and also when the user
// moved it out of the INBOX meanwhile to a folder whose server named no UID for the copy (the
// moved copy waits for it there: it is a copy on the server all the same). A copy the user moved
// to Work before its append (only its row moved: no server copy existed) is no copy on a server:
// it is appended once, into Work where its row lies, and reported only after that. So is one the
// user moved to the trash before its append, and the trash emptied then: the server held nothing
// the emptying could remove, so the copy stays in the trash and is appended there, never into
// the INBOX the user took it from.
TEST_F(ServiceImportTest, FailedReportIsRetriedWithoutAppendingAgain) {
  struct Case {
    std::string user, serial;
    bool download_between;
    bool moved_between;
    bool moved_before_append;
    bool trash_emptied_before_append = false;
  };
  for (const Case& c : {Case{"imp2", "SN-602", false, false, false}, Case{"imp3", "SN-603", true, false, false},
                        Case{"imp5", "SN-605", false, true, false}, Case{"imp6", "SN-606", false, false, true},
                        Case{"imp7", "SN-607", false, false, false, true}}) {
    SCOPED_TRACE(c.user);
    Account a = AddAccount(c.user);
    fake_->AddHeldMessage(Held(600, c.serial, c.user + "@example.org").dump());
    fake_->Override("PUT", "encrypted_emails/" + c.serial, 500, R"({"error":"boom"})", 2);
    if (c.moved_before_append) {
      store::KezEmail prepared = PrepareOnly(a, c.serial);
      ASSERT_GT(prepared.Id, 0);
      const store::EmailFolder work = AddWork(a, c.user);
      ASSERT_TRUE(store::CloneEmailToNewFolder(prepared, work, store::MovedBy::StoreAlone));
    }
    if (c.trash_emptied_before_append) {
      const store::KezEmail prepared = PrepareOnly(a, c.serial);
      ASSERT_GT(prepared.Id, 0);
      const store::EmailFolder trash = AddFolder(a, c.user, "Trash", "trash");
      push::Hub hub;
      mailbox::Context ctx(hub);
      BindServerLookups(ctx);
      ASSERT_TRUE(mailbox::MoveEmails(ctx, a.account, {prepared.Identifier}, a.inbox, trash));
      ASSERT_TRUE(mailbox::EmptyTrashFolder(ctx, a.account, trash, {}));
      auto kept = store::GetKezEmailById(prepared.Id);
      EXPECT_TRUE(kept) << "emptying the trash took the copy no server held";
      if (kept) EXPECT_EQ(kept->FolderId, trash.Id);
    }
    const std::string away = c.trash_emptied_before_append ? "Trash" : "Work";
    const bool away_after = c.moved_between || c.moved_before_append || c.trash_emptied_before_append;
    for (int run = 0; run < 3; ++run) {
      SynchEncryptedEmailsWithImap();
      WaitForBackgroundWork();
      if (c.download_between) {
        ASSERT_TRUE(SyncEmails(a.account, a.settings, {a.inbox}, 0, 0, false, false, false));
      }
      if (c.moved_between && run == 0) {
        ASSERT_NO_FATAL_FAILURE(MoveToWork(a, c.user, c.serial));
      }
      const size_t in_away = away_after ? ServerInbox(c.user, away).size() : 0;
      EXPECT_EQ(ServerInbox(c.user).size() + in_away, 1u) << "after run " << run;
      EXPECT_EQ(in_away, away_after ? 1u : 0u) << "after run " << run;
      // Each run reports once, the first only after its append.
      EXPECT_EQ(Reports(c.serial), static_cast<size_t>(run + 1)) << "after run " << run;
    }
    EXPECT_EQ(Reports(c.serial), 3u);
    auto copies = CopiesOf(c.serial);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0].SynchedWithApi, 1);
    // Reported now: a fourth run neither appends nor reports.
    SynchEncryptedEmailsWithImap();
    EXPECT_EQ(ServerInbox(c.user).size(), away_after ? 0u : 1u);
    EXPECT_EQ(Reports(c.serial), 3u);
  }
}

// Only messages "received", not yet taken over, for one of the user's authenticated accounts
// with an inbox (address compared exactly) are taken; two for one account go in service order.
// One the server refuses for its size, listed first, holds back none of the others: it stays
// here, listed (in the conversation view too), unreported and not offered again, and the user
// is told once. Such a message is the user's to remove, by a message's delete, its
// conversation's delete, or a move to the trash and its emptying: its copy, record and files go,
// the service is told it is dealt with (again at the next run where the telling failed), and it
// is never prepared again; one the user leaves alone stays. One whose folder on the server holds
// a copy meanwhile (another client put it there, or an append whose answer was lost) is removed
// as the server's message, never from this computer alone; so is one the user moved to the trash
// first and deleted there: the move took the server's copy along, and the delete there removes it.
TEST_F(ServiceImportTest, OnlyMessagesForTheUsersReadyAccountsAreTaken) {
  Account pick = AddAccount("pick");
  pick.account.ConversationViewEnabled = true;
  ASSERT_TRUE(store::UpdateEmailAccountById(pick.account));
  AddAccount("imp4", /*with_inbox=*/false);
  Account stale = AddAccount("nologin", true, 0);
  (void)stale;
  std::vector<std::pair<std::string, std::string>> told;
  outgoing::Services services;
  services.Publish = [&](std::string_view type, const nlohmann::json& data) {
    told.emplace_back(std::string(type), data.dump());
  };
  outgoing::SetServices(std::move(services));
  std::string large_body = "-----BEGIN PGP MESSAGE-----\n\n";
  while (large_body.size() < 4 * kMaxMailSize) large_body += std::string(64, 'A') + "\n";
  large_body += "=abcd\n-----END PGP MESSAGE-----\n";
  // How the user removes a message the server refused, once the imports have run.
  enum class Removal { kNone, kMessageDelete, kConversationDelete, kTrashEmptied, kTrashedThenDeleted };
  struct Item {
    std::string serial, mailbox, status;
    int synch_id;
    bool taken;
    bool too_large = false;  // over the server's size limit
    Removal removal = Removal::kNone;
    bool first_telling_fails = false;  // the service refuses the first word that it is dealt with
    bool on_server_meanwhile = false;  // another client put a copy into its folder after the refusal
  };
  const std::vector<Item> items = {
      {"SN-700", "pick@example.org", "received", 0, false, true},
      {"SN-710", "pick@example.org", "received", 0, false, true, Removal::kMessageDelete, true},
      {"SN-711", "pick@example.org", "received", 0, false, true, Removal::kConversationDelete},
      {"SN-712", "pick@example.org", "received", 0, false, true, Removal::kTrashEmptied},
      {"SN-713", "pick@example.org", "received", 0, false, true, Removal::kMessageDelete, false, true},
      {"SN-714", "pick@example.org", "received", 0, false, true, Removal::kTrashedThenDeleted, false, true},
      {"SN-701", "pick@example.org", "received", 0, true},
      {"SN-702", "pick@example.org", "sent", 0, false},
      {"SN-703", "pick@example.org", "received", 9, false},
      {"SN-704", "Pick@example.org", "received", 0, false},
      {"SN-705", "stranger@example.org", "received", 0, false},
      {"SN-706", "imp4@example.org", "received", 0, false},
      {"SN-707", "nologin@example.org", "received", 0, false},
      {"SN-708", "pick@example.org", "received", 0, true},
  };
  int id = 699;
  for (const auto& i : items) {
    json held = Held(++id, i.serial, i.mailbox, i.status, i.synch_id);
    if (i.too_large) held["message"]["body"] = large_body;
    fake_->AddHeldMessage(held.dump());
  }
  // A sender address that would start a header line of its own is never written into one.
  json injected = Held(799, "SN-709", "pick@example.org");
  injected["sender"]["email"] = "bob@example.net\r\nX-Injected: yes";
  fake_->AddHeldMessage(injected.dump());
  // The second run neither appends nor reports again, nor offers the refused message again.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    SynchEncryptedEmailsWithImap();
    WaitForBackgroundWork();
    for (const auto& i : items) {
      EXPECT_EQ(CopiesOf(i.serial).size(), i.taken || i.too_large ? 1u : 0u) << i.serial;
      EXPECT_EQ(Reports(i.serial), i.taken ? 1u : 0u) << i.serial;
    }
    auto inbox = ServerInbox("pick");
    ASSERT_EQ(inbox.size(), 2u);
    EXPECT_NE(inbox[0].find("KEZ-Message-ID: SN-701"), std::string::npos);
    EXPECT_NE(inbox[1].find("KEZ-Message-ID: SN-708"), std::string::npos);
    EXPECT_TRUE(ServerInbox("imp4").empty());
    EXPECT_TRUE(CopiesOf("SN-709").empty());
    EXPECT_EQ(Reports("SN-709"), 0u);

    store::ConversationFilter filter{{"EmailAccountId", db::V(pick.account.Id)}, {"FolderId", db::V(pick.inbox.Id)}};
    auto page = store::GetKezEmailConversationPage(filter, {}, {}, 0, 50, pick.inbox, true);
    ASSERT_TRUE(page) << page.error().message;
    std::set<std::string> listed;
    for (const auto& row : *page) listed.insert(row.KezMessageId);
    EXPECT_EQ(listed, (std::set<std::string>{"SN-700", "SN-701", "SN-708", "SN-710", "SN-711", "SN-712", "SN-713", "SN-714"}));
    std::map<std::string, std::string> told_of;  // identifier -> reason
    for (const auto& [type, data] : told) {
      EXPECT_EQ(type, "SENT_COPY_REFUSED");
      const json event = json::parse(data);
      told_of[event["identifier"].get<std::string>()] = event["reason"].get<std::string>();
    }
    size_t too_large = 0;
    for (const auto& i : items) {
      if (!i.too_large) continue;
      SCOPED_TRACE(i.serial);
      ++too_large;
      auto refused = CopiesOf(i.serial);
      ASSERT_EQ(refused.size(), 1u);
      EXPECT_EQ(refused[0].FolderId, pick.inbox.Id);
      EXPECT_EQ(refused[0].SynchedWithApi, 0);
      auto record = store::GetKezEmailDataByMessageId(pick.account.Id, refused[0].MessageId);
      ASSERT_TRUE(record);
      EXPECT_EQ(ReadFile(record->EncryptedDataFileName).value_or(""), large_body);
      ASSERT_TRUE(told_of.count(refused[0].Identifier));
      EXPECT_TRUE(told_of[refused[0].Identifier].starts_with("[LIMIT]")) << told_of[refused[0].Identifier];
      auto tries = db::QueryTotal("SELECT times AS total FROM sent_copy_refusal WHERE email_id = ?",
                                  {db::V(refused[0].Id)});
      EXPECT_EQ(tries.value_or(0), 1) << "a refusal for its size ends the tries";
    }
    EXPECT_EQ(told.size(), too_large) << "each refusal is told once";
  }

  const store::EmailFolder trash = AddFolder(pick, "pick", "Trash", "trash");
  push::Hub hub;
  mailbox::Context ctx(hub);
  BindServerLookups(ctx);
  std::map<std::string, std::string> files_of;  // serial -> its stored body
  for (const auto& i : items) {
    if (i.removal == Removal::kNone) continue;
    SCOPED_TRACE(i.serial);
    if (i.first_telling_fails) fake_->Override("PUT", "encrypted_emails/" + i.serial, 500, R"({"error":"boom"})", 1);
    auto copies = CopiesOf(i.serial);
    ASSERT_EQ(copies.size(), 1u);
    const store::KezEmail copy = copies[0];
    auto record = store::GetKezEmailDataByMessageId(pick.account.Id, copy.MessageId);
    ASSERT_TRUE(record);
    files_of[i.serial] = record->EncryptedDataFileName;
    if (i.on_server_meanwhile) {
      auto c = Imap("pick");
      ASSERT_TRUE(c) << c.error().message;
      ASSERT_TRUE((*c)->Append("INBOX", {}, std::nullopt,
                               "From: bob@example.net\r\nSubject: Held " + i.serial + "\r\nMessage-ID: <" +
                                   copy.MessageId + ">\r\n" + kServiceSerialHeader + ": " + i.serial + "\r\n\r\nx\r\n"));
      (void)(*c)->Logout();
    }
    switch (i.removal) {
      case Removal::kMessageDelete: {
        auto trashed = mailbox::RemoveEmails(ctx, pick.account, {copy.Identifier});
        ASSERT_TRUE(trashed) << trashed.error().message;
        EXPECT_EQ(trashed->empty(), !i.on_server_meanwhile) << "in the trash only where a server held it";
        break;
      }
      case Removal::kConversationDelete: {
        auto conversation = store::GetKezEmailConversationById(copy.ConversationID);
        ASSERT_TRUE(conversation);
        Status removed =
            mailbox::RemoveConversations(ctx, pick.account, pick.inbox.Identifier, {conversation->ConversationID});
        ASSERT_TRUE(removed) << removed.error().message;
        break;
      }
      case Removal::kTrashEmptied: {
        ASSERT_TRUE(mailbox::MoveEmails(ctx, pick.account, {copy.Identifier}, pick.inbox, trash));
        Status emptied = mailbox::EmptyTrashFolder(ctx, pick.account, trash, {});
        ASSERT_TRUE(emptied) << emptied.error().message;
        break;
      }
      case Removal::kTrashedThenDeleted: {
        // A hub of its own: the shared one has no reader, and what it holds is bounded.
        push::Hub own_hub;
        mailbox::Context own(own_hub);
        BindServerLookups(own);
        ASSERT_TRUE(mailbox::MoveEmails(own, pick.account, {copy.Identifier}, pick.inbox, trash));
        auto trashed = CopiesOf(i.serial);
        ASSERT_EQ(trashed.size(), 1u);
        // The server's copy went to the trash with the row (the move searched the INBOX it lay
        // in), so the delete there is the server's message's: no copy is left behind in the INBOX.
        EXPECT_EQ(trashed[0].FolderId, trash.Id);
        const auto trash_before = ServerInbox("pick", "Trash");
        EXPECT_EQ(std::count_if(trash_before.begin(), trash_before.end(),
                                [&](const std::string& m) { return m.find(i.serial) != std::string::npos; }),
                  1);
        auto removed = mailbox::RemoveEmails(own, pick.account, {trashed[0].Identifier});
        ASSERT_TRUE(removed) << removed.error().message;
        EXPECT_TRUE(removed->empty()) << "deleted for good from the trash, not moved";
        EXPECT_TRUE(CopiesOf(i.serial).empty());
        const auto trash_after = ServerInbox("pick", "Trash");
        EXPECT_EQ(std::count_if(trash_after.begin(), trash_after.end(),
                                [&](const std::string& m) { return m.find(i.serial) != std::string::npos; }),
                  0);
        break;
      }
      case Removal::kNone:
        break;
    }
    if (i.removal == Removal::kTrashedThenDeleted) continue;
    if (i.on_server_meanwhile) {
      // The server's message went to the trash there, and its copy here with it.
      auto moved = CopiesOf(i.serial);
      ASSERT_EQ(moved.size(), 1u);
      EXPECT_EQ(moved[0].FolderId, trash.Id);
      EXPECT_TRUE(store::GetKezEmailDataByMessageId(pick.account.Id, copy.MessageId));
      continue;
    }
    EXPECT_TRUE(CopiesOf(i.serial).empty());
    EXPECT_FALSE(store::GetKezEmailDataByMessageId(pick.account.Id, copy.MessageId)) << "the record stayed";
    EXPECT_FALSE(fs::exists(files_of[i.serial])) << "its files stayed";
  }
  // The next imports prepare none of them again; the service is told each is dealt with, until it
  // took the word. The one left alone stays as it was, and the server holds what it held.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE("run after the removals " + std::to_string(run));
    SynchEncryptedEmailsWithImap();
    WaitForBackgroundWork();
    for (const auto& i : items) {
      if (!i.too_large) continue;
      SCOPED_TRACE(i.serial);
      // Deleted for good as the server's message before its takeover was reported: the next
      // imports still prepare it again, which is left open here (nothing remembers its serial).
      if (i.removal == Removal::kTrashedThenDeleted) continue;
      const bool removed = i.removal != Removal::kNone && !i.on_server_meanwhile;
      EXPECT_EQ(CopiesOf(i.serial).size(), removed ? 0u : 1u);
      // Dealt with once removed, or once a server holds it.
      const size_t tellings = i.removal == Removal::kNone ? 0 : i.first_telling_fails ? static_cast<size_t>(run) + 1 : 1;
      EXPECT_EQ(Reports(i.serial), tellings);
      if (removed) EXPECT_FALSE(fs::exists(files_of[i.serial]));
    }
    // SN-701 and SN-708, and the server's SN-713, which the move to the trash left flagged
    // \Deleted (no expunge without the setting).
    EXPECT_EQ(ServerInbox("pick").size(), 3u);
    const auto trashed_on_server = ServerInbox("pick", "Trash");
    ASSERT_EQ(trashed_on_server.size(), 1u);
    EXPECT_NE(trashed_on_server[0].find(std::string(kServiceSerialHeader) + ": SN-713"), std::string::npos);
  }
}

// The password file comes only over https from the service's own host and only from a 2xx
// answer; otherwise the message is not prepared and nothing is appended or reported.
TEST_F(ServiceImportTest, PasswordFileOnlyFromTheServiceOverHttps) {
  Account a = AddAccount("pw");
  fake_->SetFile("pw1", "PASSWORD-ENVELOPE-BYTES");
  const std::string port = std::to_string(fake_->Port());
  struct Case {
    std::string serial, address;
    bool appended;
  };
  const std::vector<Case> cases = {
      {"SN-801", "files/pw1", true},
      {"SN-802", "https://localhost:" + port + "/files/pw1", false},
      {"SN-803", "http://127.0.0.1:" + port + "/files/pw1", false},
      {"SN-804", "files/missing", false},
      {"SN-805", "//localhost:" + port + "/files/pw1", false},
  };
  int id = 800;
  for (const auto& c : cases) {
    fake_->AddHeldMessage(Held(++id, c.serial, "pw@example.org", "received", 0, c.address).dump());
  }
  SynchEncryptedEmailsWithImap();
  WaitForBackgroundWork();
  auto inbox = ServerInbox("pw");
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_NE(inbox[0].find("KEZ-Message-ID: SN-801"), std::string::npos);
  EXPECT_NE(inbox[0].find("message2.enc"), std::string::npos);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serial);
    auto copies = CopiesOf(c.serial);
    EXPECT_EQ(copies.size(), c.appended ? 1u : 0u);
    EXPECT_EQ(Reports(c.serial), c.appended ? 1u : 0u);
    if (!c.appended || copies.empty()) continue;
    auto data = store::GetKezEmailDataByMessageId(a.account.Id, copies[0].MessageId);
    ASSERT_TRUE(data);
    EXPECT_EQ(fs::path(data->PasswordDataFileName).filename(), "message2.enc");
    EXPECT_EQ(ReadFile(data->PasswordDataFileName).value_or(""), "PASSWORD-ENVELOPE-BYTES");
    EXPECT_EQ(fs::path(data->EncryptedDataFileName).parent_path(), fs::path(data->PasswordDataFileName).parent_path());
  }
}

// An imported message's record holds the service's encrypted body and password file before the
// message is downloaded. A program stopped while it downloads the message (its files written
// under the record's stem, its rows never committed) must not cost the record those files: the
// settle at the next pass keeps what the record names and removes only what the stopped write
// added.
TEST_F(ServiceImportTest, ADownloadStoppedMidWriteKeepsTheImportedContent) {
  Account a = AddAccount("kill");
  fake_->SetFile("pw9", "PASSWORD-ENVELOPE-BYTES");
  fake_->AddHeldMessage(Held(901, "SN-901", "kill@example.org", "received", 0, "files/pw9").dump());
  SynchEncryptedEmailsWithImap();
  WaitForBackgroundWork();
  auto copies = CopiesOf("SN-901");
  ASSERT_EQ(copies.size(), 1u);
  auto record = store::GetKezEmailDataByMessageId(a.account.Id, copies[0].MessageId);
  ASSERT_TRUE(record);
  ASSERT_EQ(record->IsDownloaded, 0);
  ASSERT_EQ(ReadFile(record->EncryptedDataFileName).value_or(""), kBody);
  ASSERT_EQ(ReadFile(record->PasswordDataFileName).value_or(""), "PASSWORD-ENVELOPE-BYTES");
  auto inbox = ServerInbox("kill");
  ASSERT_EQ(inbox.size(), 1u);
  auto parsed = mime::ReadEnvelopeRetry(inbox[0]);
  ASSERT_TRUE(parsed);
  const std::string dir = store::GetEmailDir(a.account);
  const fs::path parts_dir = fs::path(record->EncryptedDataFileName).parent_path();

  // The download's writes, as the download pass and the message view make them (marked alone
  // or in a storer's batch), in a process that ends before the rows are written, as a kill would.
  for (const bool batched : {false, true}) {
    SCOPED_TRACE(batched ? "batched" : "alone");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (batched) new MessageFilesBatch(a.account.Id, dir);
      auto* writing = new MessageFilesWrite(a.account.Id, dir, record->Identifier, record->MessageId);
      auto parts = ProcessEmailParts(*parsed, dir, record->Identifier, "[child]");
      ::_exit(writing->Failed() || parts.WriteError || parts.PasswordFilePath != record->PasswordDataFileName ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The stopped write wrote the message's parts again over the record's files, and left its mark.
    const fs::path marks = fs::path(runtime::Get("kez_mail_dir")) / dir / "writing";
    ASSERT_FALSE(fs::is_empty(marks));

    SettleInterruptedWrites(a.account.Id, dir);
    std::set<std::string> after;
    std::error_code ec;
    for (fs::directory_iterator it(parts_dir, ec), end; !ec && it != end; it.increment(ec))
      after.insert(it->path().filename().string());
    EXPECT_EQ(after, (std::set<std::string>{fs::path(record->EncryptedDataFileName).filename().string(),
                                            fs::path(record->PasswordDataFileName).filename().string()}));
    EXPECT_NE(ReadFile(record->EncryptedDataFileName).value_or("").find("wcBMA1xyz"), std::string::npos);
    EXPECT_TRUE(ReadFile(record->PasswordDataFileName).value_or("").starts_with("PASSWORD-ENVELOPE-BYTES"));
    EXPECT_TRUE(fs::is_empty(marks));
  }

  // The message is then downloaded whole, and its content record names the files it kept.
  ASSERT_TRUE(SyncEmails(a.account, a.settings, {a.inbox}, 0, 0, false, false, false));
  WaitForBackgroundWork();
  auto downloaded = store::GetKezEmailDataByMessageId(a.account.Id, record->MessageId);
  ASSERT_TRUE(downloaded);
  EXPECT_EQ(downloaded->IsDownloaded, 1);
  EXPECT_TRUE(ReadFile(downloaded->PasswordDataFileName).value_or("").starts_with("PASSWORD-ENVELOPE-BYTES"));
  EXPECT_NE(ReadFile(downloaded->EncryptedDataFileName).value_or("").find("wcBMA1xyz"), std::string::npos);
}

// A held message prepared for the import has its copy in the inbox, without a UID, before the
// append puts it on the server. A reconciliation of the inbox in that moment (the server's inbox
// empty, or holding other mail) must not take the copy for one the server no longer holds: the
// copy is all the program keeps of the message until the append.
TEST_F(ServiceImportTest, ACopyWaitingForItsAppendOutlivesTheInboxReconciliation) {
  struct Case {
    std::string user, serial;
    bool other_mail;  // the server's inbox holds another message
  };
  for (const Case& c : {Case{"wait1", "SN-901", false}, Case{"wait2", "SN-902", true}}) {
    SCOPED_TRACE(c.user);
    Account a = AddAccount(c.user);
    if (c.other_mail) {
      net::DialOptions o;
      o.connect_timeout = 5s;
      o.io_timeout = 20s;
      auto client = imap::Client::Dial("127.0.0.1", server_->plain_port(), o);
      ASSERT_TRUE(client);
      ASSERT_TRUE((*client)->Login(c.user, kPassword));
      ASSERT_TRUE((*client)->Append("INBOX", {}, std::nullopt,
                                    "From: a@example.org\r\nSubject: other\r\nMessage-ID: <other-" + c.user +
                                        "@example.org>\r\n\r\nother\r\n"));
      (void)(*client)->Logout();
    }
    fake_->AddHeldMessage(Held(std::stoi(c.serial.substr(3)), c.serial, c.user + "@example.org").dump());
    const store::KezEmail copy = PrepareOnly(a, c.serial);
    ASSERT_GT(copy.Id, 0);
    ASSERT_TRUE(copy.UniqueIdentifier.empty());
    auto data = store::GetKezEmailDataByMessageId(a.account.Id, copy.MessageId);
    ASSERT_TRUE(data);

    EXPECT_TRUE(SyncDeletedEmails(a.account, {a.inbox}));
    EXPECT_TRUE(store::GetKezEmailById(copy.Id)) << "the copy waiting for its append was removed";
    EXPECT_TRUE(store::GetKezEmailDataByMessageId(a.account.Id, copy.MessageId));
    EXPECT_EQ(ReadFile(data->EncryptedDataFileName).value_or(""), kBody);
  }
}

}  // namespace
}  // namespace kez::sync
