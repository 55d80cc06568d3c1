// A store with one service user and two throwaway Dovecots (one whose mailboxes carry special-use
// attributes, one that lists INBOX alone), mail accounts reading from them, a raw IMAP client to
// prepare mailboxes, and a push recorder bound as the hub of the folder sync and the pass.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "accounts/imap_connections.h"
#include "accounts/imap_dial.h"
#include "crypto/pgp_key.h"
#include "db/database.h"
#include "imap/client.h"
#include "integration/accounts/account_store.h"
#include "net/http_client.h"
#include "store/email_folder.h"
#include "store/folder_sync_state.h"
#include "support/dovecot_server.h"
#include "support/push_recorder.h"
#include "sync/folder_discovery.h"
#include "sync/folder_sync_context.h"
#include "sync/sync_services.h"
#include "push/broadcasts.h"

namespace kez::sync::testing {

using namespace std::chrono_literals;
using testsupport::DovecotServer;

inline constexpr int64_t kUser = 31;
inline const std::string kPassword = "folders-Secret-5521";

class ImapAccountTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::filesystem::temp_directory_path() / ("kez-syncimap-" + std::to_string(::getpid()));
    kez::testing::OpenAccountStore(dir_, kUser);
    if (::testing::Test::HasFatalFailure()) return;
    std::vector<std::string> users;
    for (const char* u : {"su1", "su2", "su3", "su4", "su5", "su6", "su7", "su8", "su9", "pl1", "pl2", "pl3", "pl4", "pl5", "pl6"}) {
      users.push_back(std::string(u) + ":" + kPassword);
    }
    auto s = DovecotServer::Start(users, true);
    ASSERT_TRUE(s) << s.error().message;
    special_ = std::move(*s);
    auto p = DovecotServer::Start(users, false);
    ASSERT_TRUE(p) << p.error().message;
    plain_ = std::move(*p);
  }
  static void TearDownTestSuite() {
    accounts::DeleteAllImapConnectionPools();
    special_.reset();
    plain_.reset();
    db::Close();
    std::filesystem::remove_all(dir_);
  }
  void SetUp() override {
    ASSERT_TRUE(special_ && plain_) << "dovecot did not start";
    for (const char* t : {"email_account", "email_settings", "folder", "email", "kez_email_data", "folder_sync_state"}) {
      ASSERT_TRUE(db::Exec(std::string("DELETE FROM ") + t));
    }
    accounts::DeleteAllImapConnectionPools();
    accounts::SetImapDeadlines({5s, 10s});
    accounts::ImapConnectionOptions o;
    o.borrow_wait = 10s;
    accounts::SetImapConnectionOptions(o);
    SetFolderListRetryDelay(10ms);
    BindContext();
  }
  void TearDown() override {
    accounts::DeleteAllImapConnectionPools();
    accounts::SetImapDeadlines({});
    WaitForBackgroundWork();
    SetFolderSyncContext({});
    SetSyncPushes({});
    SetSyncRequests({});
  }

  // The context with the recorder's hub; deleted folders and IDLE restarts are recorded.
  void BindContext(FolderSyncContext c = {}) {
    c.hub = &push_.hub();
    c.DeleteEmailFolder = [this](const store::EmailFolder& f, const std::optional<store::EmailFolder>& keeper,
                                 const std::vector<int64_t>& leaving) {
      {
        std::lock_guard lk(mu_);
        deleted_.push_back(f.FullName);
      }
      return store::DeleteEmailFolder(f, keeper, leaving) ? Ok() : Fail(ErrorKind::Generic, "delete failed");
    };
    c.RestartImapIdle = [this](int64_t account) {
      std::lock_guard lk(mu_);
      idle_restarts_.push_back(account);
    };
    SetFolderSyncContext(std::move(c));
    SyncPushes pushes;
    pushes.BroadcastEmailStatusNotification = [this](const store::KezEmail& e, const store::KezEmailData& d) {
      push::BroadcastEmailStatusNotification(push_.hub(), e, d);
    };
    pushes.BroadcastEmailFolderWithConversationTotal = [this](const store::EmailFolder& f, int64_t account) {
      push::BroadcastEmailFolderWithConversationTotal(push_.hub(), f, account);
    };
    SetSyncPushes(std::move(pushes));
  }

  // An enabled account of the test user reading `user`'s mail over the plain port.
  // A non-zero `port` is a relay's in front of the server.
  static store::EmailAccount AddAccount(const DovecotServer& server, const std::string& user,
                                        bool conversation_view = false, uint16_t port = 0) {
    store::EmailSettings s = kez::testing::IncomingSettings(user + "@example.org", kUser,
                                                            port ? port : server.plain_port(), store::kSecurityNone);
    s.IncomingUsername = user;
    auto enc = crypto::EncryptEmailPassword(kUser, kPassword);
    EXPECT_TRUE(enc);
    s.IncomingPassword = enc ? *enc : "";
    EXPECT_TRUE(store::AddEmailSettings(s));
    auto a = *store::GetEmailAccountById(s.EmailAccountId);
    a.ConversationViewEnabled = conversation_view;
    EXPECT_TRUE(store::UpdateEmailAccountById(a));
    return a;
  }
  // The account's INBOX as a stored folder of the test user.
  static store::EmailFolder AddInbox(const store::EmailAccount& account) {
    store::EmailFolder inbox;
    inbox.FullName = inbox.Name = "INBOX";
    inbox.FolderType = "inbox";
    inbox.FolderEmailAccountId = static_cast<int>(account.Id);
    inbox.KezUserId = static_cast<int>(kUser);
    EXPECT_TRUE(store::AddEmailFolder(inbox));
    return inbox;
  }
  static store::EmailSettings Settings(const store::EmailAccount& a) {
    return *store::GetEmailSettingsByEmailAccountId(a.Id);
  }

  static std::unique_ptr<imap::Client> Connect(const DovecotServer& server, const std::string& user) {
    net::DialOptions o;
    o.connect_timeout = 10s;
    o.io_timeout = 30s;
    auto c = imap::Client::Dial("127.0.0.1", server.plain_port(), o);
    EXPECT_TRUE(c) << c.error().message;
    if (!c) return nullptr;
    auto st = (*c)->Login(user, kPassword);
    EXPECT_TRUE(st) << st.error().message;
    return std::move(*c);
  }

  // The folder's numbering as a pass that read it under `validity` keeps it.
  static void KeepNumbering(int64_t folder_id, uint32_t validity) {
    store::FolderSyncState kept;
    kept.FolderId = folder_id;
    kept.UidValidity = validity;
    EXPECT_TRUE(store::SaveFolderSyncState(kept));
  }
  // Another client deletes the mailbox and makes it anew with `message` in it (as a phone or a
  // filing rule does): the UID the message takes there, under the new mailbox's numbering.
  static std::optional<imap::AppendResult> MakeAgain(imap::Client& c, const std::string& box,
                                                     const std::string& message) {
    EXPECT_TRUE(c.Delete(box));
    EXPECT_TRUE(c.Create(box));
    auto appended = c.Append(box, {}, std::nullopt, message);
    EXPECT_TRUE(appended) << appended.error().message;
    if (!appended) return std::nullopt;
    return *appended;
  }

  static std::vector<store::EmailFolder> Rows(const store::EmailAccount& a) {
    auto rows = store::GetAllEmailFolders(kUser, a.Id, "");
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<store::EmailFolder>{};
  }
  static std::optional<store::EmailFolder> Row(const store::EmailAccount& a, const std::string& full_name) {
    for (auto& r : Rows(a)) {
      if (r.FullName == full_name) return r;
    }
    return std::nullopt;
  }

  // The data of every delivered event of that type, in order.
  std::vector<nlohmann::json> Pushed(const std::string& type) {
    std::vector<nlohmann::json> out;
    for (auto& [t, data] : push_.Delivered()) {
      if (t == type) out.push_back(data);
    }
    return out;
  }

  static inline std::filesystem::path dir_;
  static inline std::unique_ptr<DovecotServer> special_, plain_;
  kez::testing::PushRecorder push_;
  std::mutex mu_;
  std::vector<std::string> deleted_;
  std::vector<int64_t> idle_restarts_;
};

// A small message with that subject, Message-ID and (optional) MIME body after the headers.
inline std::string Message(const std::string& subject, const std::string& message_id,
                           const std::string& mime = "Content-Type: text/plain\r\n\r\nhello\r\n") {
  return "From: Ann <ann@example.org>\r\nTo: bob@example.org\r\nSubject: " + subject +
         "\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\nMessage-ID: <" + message_id + ">\r\nMIME-Version: 1.0\r\n" + mime;
}

}  // namespace kez::sync::testing
