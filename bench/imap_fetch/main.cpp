// Full download of a mailbox of generated messages (mixed sizes up to 1 MB) from a loopback
// Dovecot: our IMAP client (one UID FETCH of every body) against mbsync into an empty Maildir.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "imap/client.h"
#include "mail_bench.h"
#include "support/dovecot_server.h"
#include "util/encoding.h"
#include "util/files.h"
#include "util/text.h"

namespace {

namespace fs = std::filesystem;
using namespace kez;
using namespace kez::bench;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* kUser = "bench";

struct Options {
  int messages = 10000;
  int rounds = 5;
  std::vector<std::string> transports{"tls", "plain"};
  std::string mbsync = "mbsync";
  uint64_t seed = 20240101;
  // Our client's commands: UIDs per UID FETCH (0: one command for the whole mailbox) and how
  // many are sent ahead of their answers.
  uint32_t split = 0;
  size_t in_flight = 1;
};

// ---- our client ----

// The Dovecot master we started (our child): its own CPU time and that of its ended children
// (the login and mail processes of finished connections) is all the server spent.
pid_t FindDovecotMaster() {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    std::string stat = ReadText(entry.path() / "stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos || stat.find("(dovecot)") == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == getpid())
      return static_cast<pid_t>(std::atoi(entry.path().filename().c_str()));
  }
  return -1;
}

double ServerCpuSeconds(pid_t master) {
  if (master <= 0) return 0;
  std::string stat = ReadText("/proc/" + std::to_string(master) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  // Fields after the name: state ppid pgrp session tty tpgid flags minflt cminflt majflt
  // cmajflt utime stime cutime cstime.
  std::vector<std::string> f = Split(stat.substr(close + 2), " ");
  if (f.size() < 15) return 0;
  double ticks = 0;
  for (int k = 11; k <= 14; ++k) ticks += std::atof(f[k].c_str());
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Run {
  double seconds = 0;
  double cpu = 0;  // the client's own CPU time
  double server_cpu = 0;
  uint64_t messages = 0;
  uint64_t bytes = 0;
};

// Logs in, opens INBOX and fetches every body, with one UID FETCH or with ranges of `o.split`
// UIDs of which `o.in_flight` are asked for ahead; each body either goes to a file of its own in
// `out` or, with `out` empty, is checksummed and dropped.
Run OurDownload(const BenchServer& s, const Options& o, const std::string& transport, const fs::path& out,
                std::vector<uint64_t>* hashes) {
  Run run;
  auto started = SteadyClock::now();
  double cpu_before = CpuSeconds(RUSAGE_SELF);
  const bool tls = transport == "tls";
  auto client = Must(imap::Client::Dial(kHost, s.Port(tls), s.Dial(tls)), "connect");
  Must(client->Login(kUser, s.password), "login");
  auto box = Must(client->Select("INBOX", true), "examine INBOX");
  uint32_t last = box.uid_next > 1 ? box.uid_next - 1 : 0xFFFFFFFFu;
  std::vector<imap::SeqSet> sets;
  if (o.split == 0 || last == 0xFFFFFFFFu) {
    sets.push_back(imap::SeqSet().AddRange(1, last));
  } else {
    for (uint32_t from = 1; from <= last; from += std::min(o.split, last - from + 1))
      sets.push_back(imap::SeqSet().AddRange(from, std::min(last, from + o.split - 1)));
  }
  Must(client->FetchEach(sets, {"BODY.PEEK[]"}, true,
                     [&](imap::FetchMessage&& m) -> Status {
                       const std::string* body = m.Section("");
                       if (!body) return Fail(ErrorKind::Protocol, Sprintf("no body for uid %d", m.uid));
                       ++run.messages;
                       run.bytes += body->size();
                       if (out.empty()) {
                         uint64_t h = Hash(*body);
                         if (hashes) hashes->push_back(h);
                         return Ok();
                       }
                       std::string path = (out / std::to_string(m.uid)).string();
                       int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                       if (fd < 0) return Fail(ErrorKind::Io, "open " + path);
                       size_t done = 0;
                       while (done < body->size()) {
                         ssize_t n = ::write(fd, body->data() + done, body->size() - done);
                         if (n <= 0) {
                           ::close(fd);
                           return Fail(ErrorKind::Io, "write " + path);
                         }
                         done += static_cast<size_t>(n);
                       }
                       ::close(fd);
                       return Ok();
                     }, o.in_flight),
       "fetch");
  Must(client->Logout(), "logout");
  run.seconds = std::chrono::duration<double>(SteadyClock::now() - started).count();
  run.cpu = CpuSeconds(RUSAGE_SELF) - cpu_before;
  return run;
}

Options ParseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Die("missing value after " + a);
      return argv[++i];
    };
    if (a == "--messages") o.messages = std::atoi(value().c_str());
    else if (a == "--rounds") o.rounds = std::atoi(value().c_str());
    else if (a == "--transport") {
      std::string t = value();
      if (t == "both") o.transports = {"tls", "plain"};
      else if (t == "tls" || t == "plain") o.transports = {t};
      else Die("--transport takes tls, plain or both");
    } else if (a == "--mbsync") o.mbsync = value();
    else if (a == "--seed") o.seed = std::strtoull(value().c_str(), nullptr, 10);
    else if (a == "--split") o.split = static_cast<uint32_t>(std::atoi(value().c_str()));
    else if (a == "--in-flight") o.in_flight = static_cast<size_t>(std::max(1, std::atoi(value().c_str())));
    else {
      std::cerr << "usage: imap_fetch [--messages N] [--rounds N] [--transport tls|plain|both] [--split N] [--in-flight N] "
                   "[--mbsync PATH] [--seed N]\n";
      std::exit(a == "--help" ? 0 : 2);
    }
  }
  if (o.messages < 1 || o.rounds < 1) Die("--messages and --rounds must be at least 1");
  return o;
}

}  // namespace

int Bench(const Options& o) {
  if (!HaveMbsync(o.mbsync)) Die("mbsync (package isync) is not installed");

  auto bench_server = StartBenchServer({kUser}, "imap");
  const BenchServer& server = *bench_server;
  const fs::path& work = server.work;

  auto gen_started = SteadyClock::now();
  Expected expected = GenerateMaildir(UserMaildir(*server.dovecot, kUser), o.messages, o.seed);
  double gen_seconds = std::chrono::duration<double>(SteadyClock::now() - gen_started).count();
  std::printf("generated %d messages, %.1f MB (as downloaded), in %.1f s\n", o.messages, expected.bytes / 1e6, gen_seconds);

  // Untimed first pass: Dovecot indexes the new mailbox, and every body is checked against
  // what was generated, so the timed runs below measure a download known to be right.
  {
    std::vector<uint64_t> hashes;
    Run check = OurDownload(server, o, o.transports.front(), {}, &hashes);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // its server processes end
    auto left = expected.hashes;
    for (uint64_t h : hashes)
      if (--left[h] < 0) Die("a downloaded body differs from every generated message");
    if (check.messages != static_cast<uint64_t>(o.messages) || check.bytes != expected.bytes)
      Die(Sprintf("first download got %d messages, %d bytes; expected %d, %d", check.messages, check.bytes, o.messages, expected.bytes));
    std::printf("first pass (indexing, checked): %.2f s\n", check.seconds);
  }

  const pid_t master = FindDovecotMaster();
  // Runs one download and adds what the server spent on it, once its processes have ended.
  auto measured = [&](const std::function<Run()>& download) {
    double before = ServerCpuSeconds(master);
    Run run = download();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    run.server_cpu = ServerCpuSeconds(master) - before;
    return run;
  };

  for (const std::string& transport : o.transports) {
    std::vector<double> ours_files, ours_sum, theirs, ours_cpu, theirs_cpu, ours_server, theirs_server;
    for (int round = 0; round < o.rounds; ++round) {
      auto ours = [&] {
        fs::path out = work / Sprintf("ours-%s-%d", transport, round);
        fs::create_directories(out);
        Run run = OurDownload(server, o, transport, out, nullptr);
        auto [files, bytes] = CountFiles(out);
        if (files != static_cast<uint64_t>(o.messages) || bytes != expected.bytes) Die("our client's files do not hold every message");
        fs::remove_all(out);
        return run;
      };
      auto theirs_run = [&] {
        fs::path mb = work / Sprintf("mbsync-%s-%d", transport, round);
        MbsyncRun m = MbsyncDownload(*server.dovecot, kUser, server.password, transport == "tls", o.mbsync, mb);
        Run run;
        run.seconds = m.seconds;
        run.cpu = m.cpu;
        run.messages = m.messages;
        run.bytes = m.bytes;
        if (run.messages != static_cast<uint64_t>(o.messages)) Die(Sprintf("mbsync stored %d of %d messages", run.messages, o.messages));
        fs::remove_all(mb);
        return run;
      };
      // Who goes first alternates, so neither always finds the caches as the other left them.
      Run a, b;
      if (round % 2 == 0) {
        a = measured(ours);
        b = measured(theirs_run);
      } else {
        b = measured(theirs_run);
        a = measured(ours);
      }

      Run c = measured([&] { return OurDownload(server, o, transport, {}, nullptr); });
      std::printf("%-5s round %d: ours to files %.2f s (cpu %.2f s, server %.2f s), mbsync %.2f s (cpu %.2f s, server %.2f s), "
                  "ours checksum only %.2f s\n",
                  transport.c_str(), round + 1, a.seconds, a.cpu, a.server_cpu, b.seconds, b.cpu, b.server_cpu, c.seconds);
      std::fflush(stdout);
      ours_files.push_back(a.seconds);
      theirs.push_back(b.seconds);
      ours_sum.push_back(c.seconds);
      ours_cpu.push_back(a.cpu);
      theirs_cpu.push_back(b.cpu);
      ours_server.push_back(a.server_cpu);
      theirs_server.push_back(b.server_cpu);
    }
    double mf = Median(ours_files), mm = Median(theirs), mc = Median(ours_sum);
    std::printf("%-5s median: ours to files %.2f s (%.0f MB/s), mbsync %.2f s (%.0f MB/s), ours checksum only %.2f s; ours/mbsync = %.2f%s\n",
                transport.c_str(), mf, expected.bytes / 1e6 / mf, mm, expected.bytes / 1e6 / mm, mc, mf / mm,
                mf <= mm ? " (target met)" : " (target missed)");
    std::printf("%-5s median cpu: client ours %.2f s, mbsync %.2f s; server for ours %.2f s, for mbsync %.2f s\n", transport.c_str(),
                Median(ours_cpu), Median(theirs_cpu), Median(ours_server), Median(theirs_server));
  }
  return 0;
}

int main(int argc, char** argv) {
  return RunBench("imap_fetch", [&] { return Bench(ParseArgs(argc, argv)); });
}
