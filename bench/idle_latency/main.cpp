// Time from another client's APPEND to the push event of the new message reaching a websocket
// client, through the program's IDLE watcher, its download pass and the local server's push
// channel; next to the time a plain IMAP client in IDLE sees the same EXISTS (the least any
// IDLE-based client can take).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "accounts/imap_connections.h"
#include "accounts/imap_dial.h"
#include "db/database.h"
#include "http/server.h"
#include "imap/client.h"
#include "mail_bench.h"
#include "mailbox/broadcasts.h"
#include "push/hub.h"
#include "store/oauth_access_token.h"
#include "support/push_client.h"
#include "sync/idle_watchers.h"
#include "sync/sync_services.h"
#include "sync_bench.h"
#include "util/encoding.h"
#include "util/files.h"
#include "util/log.h"
#include "util/runtime_settings.h"
#include "util/text.h"

namespace {

namespace fs = std::filesystem;
using namespace kez;
using namespace kez::bench;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* kUser = "watched";
constexpr const char* kToken = "bench-token";

struct Options {
  int appends = 50;
  bool tls = true;
  std::chrono::milliseconds pause{500};  // between appends, so each finds the watcher idling
};

std::string Message(int n) {
  return Sprintf(
      "From: Sender <sender@example.org>\r\nTo: watched@example.org\r\nSubject: Latency probe %d\r\n"
      "Message-ID: <latency-%d-%d@example.org>\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\n\r\nProbe %d\r\n",
      n, n, getpid(), n);
}

std::unique_ptr<imap::Client> Connect(const BenchServer& s, bool tls) {
  auto c = Must(imap::Client::Dial(kHost, s.Port(tls), s.Dial(tls)), "connect");
  Must(c->Login(kUser, s.password), "login");
  return c;
}

// The plain IDLE client: the time each EXISTS count arrived.
class IdleProbe {
 public:
  IdleProbe(const BenchServer& s, bool tls)
      : client_(Connect(s, tls)), updates_(std::make_shared<imap::UpdateQueue>(1024)) {
    initial_ = Must(client_->Select("INBOX", true), "examine INBOX").messages;
    client_->AttachUpdates(updates_);
    idle_ = std::jthread([this](std::stop_token st) { (void)client_->Idle(st); });
    reader_ = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        auto u = updates_->PopFor(50ms);
        if (!u || u->kind != imap::Update::Kind::Mailbox || u->item != "EXISTS") continue;
        std::lock_guard lk(mu_);
        seen_.emplace(u->count, SteadyClock::now());
      }
    });
  }
  ~IdleProbe() {
    idle_.request_stop();
    idle_.join();
    reader_.request_stop();
    reader_.join();
    client_->DetachUpdates();
    (void)client_->Logout();
  }
  uint32_t initial() const { return initial_; }
  // When the count first reached `count`, if it has.
  std::optional<SteadyClock::time_point> SeenAt(uint32_t count) {
    std::lock_guard lk(mu_);
    auto it = seen_.lower_bound(count);
    if (it == seen_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::unique_ptr<imap::Client> client_;
  std::shared_ptr<imap::UpdateQueue> updates_;
  uint32_t initial_ = 0;
  std::mutex mu_;
  std::map<uint32_t, SteadyClock::time_point> seen_;
  std::jthread idle_, reader_;
};

// Waits for an "EMAIL" frame naming that subject; the time it was seen (polled every 0.5 ms).
std::optional<SteadyClock::time_point> WaitForPush(testing::PushClient& ws, size_t& seen_frames,
                                                   const std::string& subject, std::chrono::seconds limit) {
  const auto deadline = SteadyClock::now() + limit;
  while (SteadyClock::now() < deadline) {
    auto frames = ws.Frames();
    for (; seen_frames < frames.size(); ++seen_frames) {
      const std::string& f = frames[seen_frames];
      if (f.find("\"type\":\"EMAIL\"") != std::string::npos && f.find(subject) != std::string::npos)
        return SteadyClock::now();
    }
    std::this_thread::sleep_for(500us);
  }
  return std::nullopt;
}

// Counts the watcher's "Start idling..." lines in the program's log.
class IdleStarts : public log::Writer {
 public:
  Status Write(std::chrono::system_clock::time_point, const std::string& message, int) override {
    if (message.find("Start idling...") == std::string::npos) return Ok();
    std::lock_guard lk(mu_);
    ++count_;
    cv_.notify_all();
    return Ok();
  }
  bool WaitFor(int n, std::chrono::seconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return count_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

double Ms(SteadyClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

Options ParseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Die("missing value after " + a);
      return argv[++i];
    };
    if (a == "--appends") o.appends = std::atoi(value().c_str());
    else if (a == "--pause-ms") o.pause = std::chrono::milliseconds(std::atoi(value().c_str()));
    else if (a == "--transport") o.tls = ParseTls(value());
    else {
      std::cerr << "usage: idle_latency [--appends N] [--pause-ms N] [--transport tls|plain]\n";
      std::exit(a == "--help" ? 0 : 2);
    }
  }
  if (o.appends < 1) Die("--appends must be at least 1");
  return o;
}

int Bench(const Options& o) {
  // KEZ_BENCH_VERBOSE=1 shows the program's log on the console.
  if (!std::getenv("KEZ_BENCH_VERBOSE")) log::SetConsole(false);
  auto bench_server = StartBenchServer({kUser}, "idle");
  const fs::path& work = bench_server->work;

  OpenStore(work);
  runtime::Set("kez_mail_dir", (work / "mail").string());
  accounts::SetImapDeadlines({10s, 60s});
  BenchAccount acct = AddAccount(*bench_server->dovecot, kUser, bench_server->password, o.tls);

  // The push hub and the local server with its websocket; one bearer token logs the session in.
  push::Hub hub;
  std::jthread hub_thread([&hub](std::stop_token st) { hub.Run(st); });
  http::ServerSettings ss;
  ss.hosts = {"127.0.0.1"};
  ss.port = 0;
  ss.static_dir = work / "static";
  ss.upload_dir = work / "uploads";
  ss.app = {"bench-app", RandomText(24, "abcdefghijklmnopqrstuvwxyz").value()};
  http::TokenCheck check;
  check.check_table = [](const std::string& authorization) {
    if (authorization != std::string("Bearer ") + kToken) return false;
    store::OauthAccessToken t;
    t.Id = 1;
    t.ClientToken = kToken;
    t.ResourceOwnerId = static_cast<int>(kKezUser);
    t.CreatedAt = static_cast<int>(std::time(nullptr));
    t.ExpiresIn = 3600;
    store::SetCurrentOauthAccessToken(t);
    return true;
  };
  http::Router router;
  http::Server server(ss, hub, router, check);
  Must(server.Start(), "start the local server");

  // New messages go out as the list lines the web application shows.
  sync::SyncPushes pushes;
  pushes.BroadcastSingleEmail = [&hub](int64_t id) { mailbox::BroadcastSingleEmail(hub, id); };
  sync::SetSyncPushes(std::move(pushes));

  int rc = 0;
  {
    testing::PushClient ws(server.Port());
    const std::string login = Sprintf("curl -s -o /dev/null -H 'Authorization: Bearer %s' -b '%s' http://127.0.0.1:%d/api/version",
                                      kToken, ws.SetCookie(), server.Port());
    if (std::system(login.c_str()) != 0) Die("the login request failed");

    sync::IdleOptions io;
    io.backoff_first = 100ms;
    io.backoff_cap = 2s;
    auto starts = std::make_shared<IdleStarts>();
    Must(log::Attach("idle-starts", starts), "attach the log reader");
    sync::IdleWatchers watchers(io);
    watchers.StartForUser(kKezUser);
    if (!starts->WaitFor(1, 30s)) Die("the IDLE watcher did not start idling");

    auto appender = Connect(*bench_server, o.tls);
    size_t seen_frames = 0;
    // Untimed: the first message shows the whole chain works (watcher idling, session logged in).
    Must(appender->Append("INBOX", {}, std::nullopt, Message(0)), "append");
    if (!WaitForPush(ws, seen_frames, "Latency probe 0", 30s)) Die("no push for the first message: is the watcher idling?");
    std::this_thread::sleep_for(o.pause);

    IdleProbe probe(*bench_server, o.tls);
    std::this_thread::sleep_for(300ms);  // its IDLE is under way
    std::vector<double> push_ms, exists_ms, gap_ms;
    for (int i = 1; i <= o.appends; ++i) {
      const std::string subject = Sprintf("Latency probe %d", i);
      const auto t0 = SteadyClock::now();
      Must(appender->Append("INBOX", {}, std::nullopt, Message(i)), "append");
      auto pushed = WaitForPush(ws, seen_frames, subject, 30s);
      if (!pushed) Die("no push for " + subject);
      std::optional<SteadyClock::time_point> exists;
      for (int k = 0; k < 2000 && !(exists = probe.SeenAt(probe.initial() + static_cast<uint32_t>(i))); ++k)
        std::this_thread::sleep_for(1ms);
      if (!exists) Die("the IDLE client never saw message " + std::to_string(i));
      push_ms.push_back(Ms(*pushed - t0));
      exists_ms.push_back(Ms(*exists - t0));
      gap_ms.push_back(push_ms.back() - exists_ms.back());
      std::printf("append %2d: EXISTS at %.1f ms, push at %.1f ms (gap %.1f ms)\n", i, exists_ms.back(), push_ms.back(),
                  gap_ms.back());
      std::fflush(stdout);
      std::this_thread::sleep_for(o.pause);
    }
    (void)appender->Logout();
    auto worst = [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); };
    std::printf("%s, %d appends: plain IDLE client sees EXISTS median %.1f ms, worst %.1f ms; push reaches the "
                "websocket median %.1f ms, worst %.1f ms; gap median %.1f ms, worst %.1f ms%s\n",
                o.tls ? "TLS" : "plain", o.appends, Median(exists_ms), worst(exists_ms), Median(push_ms),
                worst(push_ms), Median(gap_ms), worst(gap_ms),
                Median(gap_ms) <= 200 ? " (target met by the median)" : " (target missed)");
    watchers.StopAll();
    log::Detach("idle-starts");
  }
  sync::WaitForBackgroundWork();
  sync::SetSyncPushes({});
  accounts::DeleteAllImapConnectionPools();
  server.Stop();
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  return RunBench("idle_latency", [&] { return Bench(ParseArgs(argc, argv)); });
}
