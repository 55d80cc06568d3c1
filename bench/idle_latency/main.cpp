// IDLE latency: 50 APPENDs by another client to a watched INBOX; for each, the time until the
// program's push of the stored message reaches a connected push client, and the time until a
// plain IMAP client idling on the same mailbox sees the EXISTS (the server's own delay, the
// limit nothing can beat). Prints median and worst of both.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "accounts/imap_connections.h"
#include "crypto/pgp_key.h"
#include "db/database.h"
#include "imap/client.h"
#include "push/catalogue.h"
#include "push/hub.h"
#include "store/email_account.h"
#include "store/email_folder.h"
#include "store/email_settings.h"
#include "store/kez_user.h"
#include "store/register.h"
#include "store/secret_codec.h"
#include "support/dovecot_server.h"
#include "sync/idle_watchers.h"
#include "sync/sync_services.h"
#include "util/log.h"
#include "util/runtime_settings.h"

namespace {

namespace fs = std::filesystem;
using namespace kez;
using SteadyClock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

constexpr int64_t kUser = 5;
constexpr const char* kImapUser = "bench";
constexpr const char* kPassword = "bench-Secret-1";
constexpr int kAppends = 50;

struct Fatal {
  std::string what;
};
[[noreturn]] void Die(const std::string& what) { throw Fatal{what}; }
void Must(const Status& st, const char* what) {
  if (!st) Die(std::string(what) + ": " + st.error().message);
}
template <class T>
T Must(Result<T> r, const char* what) {
  if (!r) Die(std::string(what) + ": " + r.error().message);
  return std::move(*r);
}

// The push client: notes when the first "EMAIL" frame of each stored message arrives (a message
// may be pushed again as its body follows).
struct Recorder : push::Client {
  bool Offer(std::shared_ptr<const std::string> frame) override {
    auto j = nlohmann::json::parse(*frame, nullptr, false);
    if (!j.is_object() || j.value("type", "") != "EMAIL") return true;
    const int64_t id = j["data"].value("id", int64_t{0});
    std::lock_guard lk(mu);
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) {
      ids.push_back(id);
      arrivals.push_back(SteadyClock::now());
      cv.notify_all();
    }
    return true;
  }
  std::vector<int64_t> ids;
  void Close() override {}
  std::mutex mu;
  std::condition_variable cv;
  std::vector<SteadyClock::time_point> arrivals;
};

std::unique_ptr<imap::Client> Login(const testsupport::DovecotServer& server) {
  net::DialOptions o;
  o.connect_timeout = std::chrono::seconds(5);
  o.io_timeout = std::chrono::seconds(30);
  auto c = Must(imap::Client::Dial("127.0.0.1", server.plain_port(), o), "dial");
  Must(c->Login(kImapUser, kPassword), "login");
  return c;
}

std::string Message(int n) {
  return "From: Peer <peer@example.org>\r\nTo: bench@example.org\r\nSubject: latency " + std::to_string(n) +
         "\r\nMessage-ID: <latency-" + std::to_string(n) + "@example.org>\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\n\r\n"
         "Body " + std::to_string(n) + "\r\n";
}

void Report(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  std::cout << what << ": median " << ms[ms.size() / 2] << " ms, worst " << ms.back() << " ms (" << ms.size()
            << " appends)\n";
}

int Run() {
  log::SetConsole(false);
  const fs::path dir = fs::temp_directory_path() / ("kez-idle-latency-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  struct Cleanup {
    fs::path d;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(d, ec);
    }
  } cleanup{dir};
  auto server = Must(testsupport::DovecotServer::Start({std::string(kImapUser) + ":" + kPassword}), "dovecot");

  Must(db::Open(dir / "bench.sqlite"), "database");
  Must(store::RegisterTables(), "tables");
  Must(crypto::RegisterPgpKeyTable(), "key table");
  Must(db::SyncSchema(), "schema");
  store::KezUser u;
  u.KezId = static_cast<int>(kUser);
  u.PrimaryEmailAddress = "bench@example.org";
  Must(store::AddKezUser(u), "user");
  crypto::SetPasswordKeyPassphrase("");
  store::SetSecretCodec(crypto::EncryptEmailPassword, crypto::DecryptEmailPassword);
  Must(crypto::GeneratePgpKeyForPassword(kUser, 2048), "password key");
  runtime::Set("kez_mail_dir", (dir / "mail").string());

  store::EmailAccount a;
  a.EmailAccountEmail = "bench@example.org";
  a.EmailAccountKezUserId = static_cast<int>(kUser);
  a.EmailAccountEnabled = 1;
  a.ConversationViewEnabled = false;
  a.Id = Must(store::AddEmailAccount(a), "account");
  store::EmailSettings s;
  s.EmailAccountId = a.Id;
  s.EmailAddress = a.EmailAccountEmail;
  s.IncomingUsername = kImapUser;
  s.IncomingServerHost = "127.0.0.1";
  s.IncomingServerPort = server->plain_port();
  s.IncomingSecurityType = store::kSecurityNone;
  s.IncomingPassword = Must(crypto::EncryptEmailPassword(kUser, kPassword), "password");
  s.IsAuthenticated = 1;
  Must(store::AddEmailSettings(s), "settings");
  store::EmailFolder inbox;
  inbox.FullName = inbox.Name = "INBOX";
  inbox.FolderType = "inbox";
  inbox.FolderEmailAccountId = static_cast<int>(a.Id);
  inbox.KezUserId = static_cast<int>(kUser);
  Must(store::AddEmailFolder(inbox), "folder");

  push::Hub hub;
  auto recorder = std::make_shared<Recorder>();
  hub.Subscribe({"bench", recorder});
  std::jthread hub_thread([&hub](std::stop_token st) { hub.Run(st); });
  sync::SyncPushes pushes;
  pushes.BroadcastSingleEmail = [&hub](int64_t id) { push::PublishEvent(hub, "EMAIL", nlohmann::json{{"id", id}}); };
  pushes.BroadcastSingleConversation = [](int64_t, int64_t) {};
  pushes.BroadcastEmailStatusNotification = [](const store::KezEmail&, const store::KezEmailData&) {};
  pushes.BroadcastEmailFolderWithConversationTotal = [](const store::EmailFolder&, int64_t) {};
  pushes.BroadcastAuthenticationFailed = [](const store::EmailAccount&) {};
  sync::SetSyncPushes(std::move(pushes));
  sync::SyncRequests requests;
  requests.PublishEmailSyncRequest = [](int64_t, int64_t, const std::vector<store::EmailFolder>&) {};
  requests.PublishPendingEmailHeaderDownloadProcess = [](int64_t, int64_t, int64_t, const std::vector<int64_t>&) {};
  requests.RemoveStaleCopy = [](const store::KezEmail&, const store::EmailAccount&) {};
  requests.PublishEncryptedEmailRequest = [](int64_t, const std::string&) {};
  sync::SetSyncRequests(std::move(requests));

  // The peer: a plain client idling on the same mailbox.
  auto peer = Login(*server);
  Must(peer->Select("INBOX", true), "peer select");
  auto peer_updates = std::make_shared<imap::UpdateQueue>(1024);
  peer->AttachUpdates(peer_updates);
  std::jthread peer_idle([&peer](std::stop_token st) { (void)peer->Idle(st); });

  std::vector<double> push_ms, peer_ms;
  {
    sync::IdleWatchers watchers;
    watchers.StartForAccount(a.Id);
    std::this_thread::sleep_for(std::chrono::seconds(2));  // both IDLEs are up
    auto appender = Login(*server);
    for (int i = 1; i <= kAppends; ++i) {
      const auto t0 = SteadyClock::now();
      Must(appender->Append("INBOX", {}, std::nullopt, Message(i)), "append");
      std::optional<SteadyClock::time_point> seen;
      while (auto up = peer_updates->PopFor(std::chrono::seconds(10))) {
        if (up->kind == imap::Update::Kind::Mailbox && up->item == "EXISTS") {
          seen = SteadyClock::now();
          break;
        }
      }
      if (!seen) Die("the idling peer saw no EXISTS");
      std::unique_lock lk(recorder->mu);
      if (!recorder->cv.wait_for(lk, std::chrono::seconds(10), [&] { return recorder->arrivals.size() >= size_t(i); }))
        Die("no push for append " + std::to_string(i));
      push_ms.push_back(Ms(recorder->arrivals[i - 1] - t0).count());
      peer_ms.push_back(Ms(*seen - t0).count());
      lk.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    (void)appender->Logout();
    watchers.StopAll();
  }
  peer_idle.request_stop();
  peer_idle.join();
  peer->DetachUpdates();
  sync::WaitForBackgroundWork();
  accounts::DeleteAllImapConnectionPools();
  sync::SetSyncPushes({});
  sync::SetSyncRequests({});
  Report("push to the client after APPEND", push_ms);
  Report("EXISTS to an idling IMAP client after APPEND", peer_ms);
  db::ResetForTests();
  return 0;
}

}  // namespace

int main() {
  try {
    return Run();
  } catch (const Fatal& f) {
    std::cerr << "idle_latency: " << f.what << "\n";
    return 1;
  }
}
