// Time from another client's APPEND to the push event of the new message reaching a websocket
// client, through the built program started by its own start-up, with its mail account set up
// through the REST API (its IDLE watcher is the program's own, started where the program starts
// it); next to the time a plain IMAP client in IDLE sees the same EXISTS (the least any
// IDLE-based client can take). The periodic mail check is off, so only IDLE can bring the mail.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "imap/client.h"
#include "mail_bench.h"
#include "mail_program.h"
#include "util/text.h"

namespace {

using namespace kez;
using namespace kez::bench;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

struct Options {
  int appends = 50;
  std::chrono::milliseconds pause{500};  // between appends, so each finds the watcher idling
};

std::string Message(int n) {
  return Sprintf(
      "From: Sender <sender@example.org>\r\nTo: a@mail.test\r\nSubject: Latency probe %d\r\n"
      "Message-ID: <latency-%d-%d@example.org>\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\n\r\nProbe %d\r\n",
      n, n, getpid(), n);
}

std::unique_ptr<imap::Client> Connect(kez::testing::MailProgram& p) {
  net::DialOptions o;
  o.connect_timeout = 10s;
  o.io_timeout = 60s;
  o.tls = true;
  o.tls_options.ca_file = p.Dovecot().ca_file();
  auto c = Must(imap::Client::Dial("localhost", p.Dovecot().tls_port(), o), "connect");
  Must(c->Login(kez::testing::MailProgram::Address("a"), kez::testing::MailProgram::Password("a")), "login");
  return c;
}

// The plain IDLE client: the time each EXISTS count arrived.
class IdleProbe {
 public:
  explicit IdleProbe(kez::testing::MailProgram& p) : client_(Connect(p)), updates_(std::make_shared<imap::UpdateQueue>(1024)) {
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

// Waits for a list line ("EMAIL", or "CONVERSATION" in conversation view) naming that subject;
// the time it was seen (polled every 0.5 ms).
std::optional<SteadyClock::time_point> WaitForPush(kez::testing::PushClient& ws, size_t& seen_frames,
                                                   const std::string& subject, std::chrono::seconds limit) {
  const auto deadline = SteadyClock::now() + limit;
  while (SteadyClock::now() < deadline) {
    auto frames = ws.Frames();
    for (; seen_frames < frames.size(); ++seen_frames) {
      const std::string& f = frames[seen_frames];
      const bool line = f.find("\"type\":\"EMAIL\"") != std::string::npos ||
                        f.find("\"type\":\"CONVERSATION\"") != std::string::npos;
      if (line && f.find(subject) != std::string::npos)
        return SteadyClock::now();
    }
    std::this_thread::sleep_for(500us);
  }
  return std::nullopt;
}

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
    else {
      std::cerr << "usage: idle_latency [--appends N] [--pause-ms N]\n";
      std::exit(a == "--help" ? 0 : 2);
    }
  }
  if (o.appends < 1) Die("--appends must be at least 1");
  return o;
}

int Bench(const Options& o) {
  kez::testing::MailProgram p;
  if (std::string err = p.Start({"a"}); !err.empty()) Die("the program did not start: " + err);
  if (!p.Seed("a", "INBOX", Message(0))) Die("the first message was not stored on the server");
  // The account as a user sets it up: through the REST API, with its first fetch and watchers.
  auto added = p.AddMailAccount("a");
  if (!added.error.empty()) Die(added.error);
  auto off = p.Call("PUT", "/api/account/settings",
                    kez::testing::Form({{"name", "check_for_new_email_interval"}, {"value", "0"}}));
  if (off.status != 200 && off.status != 204) Die("the mail check was not turned off: " + off.body);
  if (!p.WaitUntil([&] { return p.Run().Log().find("Start idling...") != std::string::npos; }, 60s))
    Die("the program's IDLE watcher did not start idling");

  auto& ws = p.Push();
  auto appender = Connect(p);
  size_t seen_frames = 0;
  // Untimed: the first message shows the whole chain works (watcher idling, session logged in).
  Must(appender->Append("INBOX", {}, std::nullopt, Message(1000)), "append");
  if (!WaitForPush(ws, seen_frames, "Latency probe 1000", 30s)) Die("no push for the first message: is the watcher idling?");
  std::this_thread::sleep_for(o.pause);

  IdleProbe probe(p);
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
  std::printf("TLS, %d appends: plain IDLE client sees EXISTS median %.1f ms, worst %.1f ms; push reaches the "
              "websocket median %.1f ms, worst %.1f ms; gap median %.1f ms, worst %.1f ms%s\n",
              o.appends, Median(exists_ms), worst(exists_ms), Median(push_ms), worst(push_ms), Median(gap_ms),
              worst(gap_ms), Median(gap_ms) <= 200 ? " (target met by the median)" : " (target missed)");
  p.Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return RunBench("idle_latency", [&] { return Bench(ParseArgs(argc, argv)); });
}
