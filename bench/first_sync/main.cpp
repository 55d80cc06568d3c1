// First full download of a generated mailbox (mixed sizes up to 1 MB) from a loopback Dovecot
// over TLS: the program's download pass (SyncEmails over every message: headers, bodies,
// parsing, rows and files) against mbsync into an empty Maildir, with the peak memory of both;
// then the same for a mailbox of one very large message (72 MB by default).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "accounts/imap_connections.h"
#include "accounts/imap_dial.h"
#include "app/log_file.h"
#include "db/database.h"
#include "mail_bench.h"
#include "sync/download_pass.h"
#include "sync_bench.h"
#include "sync/sync_services.h"
#include "util/files.h"
#include "util/log.h"
#include "util/runtime_settings.h"
#include "util/text.h"

namespace {

namespace fs = std::filesystem;
using namespace kez;
using namespace kez::bench;
using SteadyClock = std::chrono::steady_clock;

struct Options {
  int messages = 10000;
  int small = 2500;  // the second mailbox, for memory growth with the mailbox size
  int large_mb = 72;  // the third mailbox: one message of this many MB (0: none)
  int rounds = 3;
  bool tls = true;
  std::string mbsync = "mbsync";
  uint64_t seed = 20240101;
};

struct Mailbox {
  std::string user;
  int messages = 0;
  Expected expected;
};

// What one download by our pass did, as the child process reports it.
struct OurRun {
  double seconds = 0;  // the pass alone (connection, login and all), not the store's creation
  long max_rss_kb = 0;
  long rows = 0, downloaded = 0, files = 0;
  uint64_t file_bytes = 0;
};

// In the child: a new store and mail folder, then one pass over positions 1..n of INBOX. Writes
// "seconds rows downloaded files bytes" to `out_fd`.
int ChildDownload(const testsupport::DovecotServer& dovecot, const Mailbox& box, const std::string& password,
                  bool tls, const fs::path& work, int out_fd) {
  try {
    // KEZ_BENCH_VERBOSE=1 shows the pass's log on the console too.
    if (!std::getenv("KEZ_BENCH_VERBOSE")) log::SetConsole(false);
    // The log file the program writes, as it runs.
    fs::create_directories(work / "Logs");
    if (auto st = app::initLogger(work / "Logs"); !st) Die("log file: " + st.error().message);
    OpenStore(work);
    runtime::Set("kez_mail_dir", (work / "mail").string());
    accounts::SetImapDeadlines({std::chrono::seconds(10), std::chrono::seconds(120)});
    BenchAccount acct = AddAccount(dovecot, box.user, password, tls);

    const auto started = SteadyClock::now();
    Must(sync::SyncEmails(acct.account, acct.settings, {acct.inbox}, 1, static_cast<uint32_t>(box.messages), false, false, false),
         "download pass");
    sync::WaitForBackgroundWork();
    const double seconds = std::chrono::duration<double>(SteadyClock::now() - started).count();

    const long rows = static_cast<long>(Must(db::QueryTotal("SELECT COUNT(*) AS total FROM email"), "count rows"));
    const long downloaded = static_cast<long>(
        Must(db::QueryTotal("SELECT COUNT(*) AS total FROM kez_email_data WHERE is_downloaded = 1"), "count content"));
    long files = 0;
    uint64_t bytes = 0;
    for (const auto& e : fs::recursive_directory_iterator(work / "mail")) {
      if (!e.is_regular_file()) continue;
      ++files;
      bytes += e.file_size();
    }
    accounts::DeleteAllImapConnectionPools();
    std::string line = std::to_string(seconds) + Sprintf(" %d %d %d %d\n", rows, downloaded, files, bytes);
    if (::write(out_fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 3;
    return 0;
  } catch (const Fatal& f) {
    std::cerr << "first_sync (child): " << f.what << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "first_sync (child): " << e.what() << "\n";
    return 1;
  }
}

// Our download in a child process of its own, so its peak memory is the pass's alone.
OurRun OurDownload(const testsupport::DovecotServer& dovecot, const Mailbox& box, const std::string& password,
                   bool tls, const fs::path& work) {
  fs::create_directories(work);
  int fds[2];
  if (::pipe(fds) != 0) Die("pipe failed");
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid < 0) Die("fork failed");
  if (pid == 0) {
    ::close(fds[0]);
    _exit(ChildDownload(dovecot, box, password, tls, work, fds[1]));
  }
  ::close(fds[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Die("our download failed (see above)");
  OurRun run;
  run.max_rss_kb = usage.ru_maxrss;
  unsigned long long bytes = 0;
  if (std::sscanf(text.c_str(), "%lf %ld %ld %ld %llu", &run.seconds, &run.rows, &run.downloaded, &run.files, &bytes) != 5)
    Die("the child reported \"" + text + "\"");
  run.file_bytes = bytes;
  if (run.rows != box.messages || run.downloaded != box.messages)
    Die(Sprintf("our pass stored %d rows, %d downloaded, of %d messages", run.rows, run.downloaded, box.messages));
  fs::remove_all(work);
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
    else if (a == "--small") o.small = std::atoi(value().c_str());
    else if (a == "--large-mb") o.large_mb = std::atoi(value().c_str());
    else if (a == "--rounds") o.rounds = std::atoi(value().c_str());
    else if (a == "--transport") o.tls = ParseTls(value());
    else if (a == "--mbsync") o.mbsync = value();
    else if (a == "--seed") o.seed = std::strtoull(value().c_str(), nullptr, 10);
    else {
      std::cerr << "usage: first_sync [--messages N] [--small N] [--large-mb N] [--rounds N] [--transport tls|plain] [--mbsync PATH] "
                   "[--seed N]\n";
      std::exit(a == "--help" ? 0 : 2);
    }
  }
  if (o.messages < 1 || o.small < 1 || o.rounds < 1) Die("--messages, --small and --rounds must be at least 1");
  if (o.large_mb < 0) Die("--large-mb must not be negative");
  return o;
}

int Bench(const Options& o) {
  if (!HaveMbsync(o.mbsync)) Die("mbsync (package isync) is not installed");
  std::vector<Mailbox> boxes{{"large", o.messages, {}}, {"small", o.small, {}}};
  // One very large message: what its download costs in memory beside the peer's.
  if (o.large_mb > 0) boxes.push_back({"huge", 1, {}});
  auto server = StartBenchServer({"large", "small", "huge"}, "first-sync");
  const std::string& password = server->password;
  const auto& dovecot = server->dovecot;
  const fs::path& work = server->work;

  for (auto& b : boxes) {
    auto started = SteadyClock::now();
    // The same seed: the small mailbox is the first messages of the large one.
    const size_t size = b.user == "huge" ? static_cast<size_t>(o.large_mb) * 1000 * 1000 : 0;
    b.expected = GenerateMaildir(UserMaildir(*dovecot, b.user), b.messages, o.seed, size);
    std::printf("%s: generated %d messages, %.1f MB (as downloaded), in %.1f s\n", b.user.c_str(), b.messages,
                b.expected.bytes / 1e6, std::chrono::duration<double>(SteadyClock::now() - started).count());
    // Untimed: Dovecot indexes the new mailbox on its first download.
    MbsyncRun first = MbsyncDownload(*dovecot, b.user, password, o.tls, o.mbsync, work / ("index-" + b.user));
    fs::remove_all(work / ("index-" + b.user));
    if (first.messages != static_cast<uint64_t>(b.messages)) Die("the indexing download missed messages");
    std::printf("%s: first (indexing) download by mbsync %.2f s\n", b.user.c_str(), first.seconds);
  }
  std::fflush(stdout);

  const char* transport = o.tls ? "TLS" : "plain";
  for (const auto& b : boxes) {
    std::vector<double> ours, theirs, ours_rss, theirs_rss;
    for (int round = 0; round < o.rounds; ++round) {
      OurRun a;
      MbsyncRun m;
      auto run_ours = [&] { a = OurDownload(*dovecot, b, password, o.tls, work / Sprintf("ours-%s-%d", b.user, round)); };
      auto run_theirs = [&] {
        fs::path dir = work / Sprintf("mbsync-%s-%d", b.user, round);
        m = MbsyncDownload(*dovecot, b.user, password, o.tls, o.mbsync, dir);
        fs::remove_all(dir);
        if (m.messages != static_cast<uint64_t>(b.messages)) Die(Sprintf("mbsync stored %d of %d", m.messages, b.messages));
      };
      // Who goes first alternates, so neither always finds the caches as the other left them.
      if (round % 2 == 0) {
        run_ours();
        run_theirs();
      } else {
        run_theirs();
        run_ours();
      }
      std::printf("%s %-5s round %d: ours %.2f s (peak RSS %.1f MB; %ld rows, %ld files, %.1f MB of files), "
                  "mbsync %.2f s (peak RSS %.1f MB); ours/mbsync = %.2f\n",
                  transport, b.user.c_str(), round + 1, a.seconds, a.max_rss_kb / 1024.0, a.rows, a.files,
                  a.file_bytes / 1e6, m.seconds, m.max_rss_kb / 1024.0, a.seconds / m.seconds);
      std::fflush(stdout);
      ours.push_back(a.seconds);
      theirs.push_back(m.seconds);
      ours_rss.push_back(a.max_rss_kb / 1024.0);
      theirs_rss.push_back(m.max_rss_kb / 1024.0);
    }
    const double mo = Median(ours), mm = Median(theirs);
    std::printf("%s %-5s median of %d messages: ours %.2f s, mbsync %.2f s, ours/mbsync = %.2f%s; peak RSS ours %.1f MB, "
                "mbsync %.1f MB\n",
                transport, b.user.c_str(), b.messages, mo, mm, mo / mm, mo / mm <= 1.5 ? " (target met)" : " (target missed)",
                Median(ours_rss), Median(theirs_rss));
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return RunBench("first_sync", [&] { return Bench(ParseArgs(argc, argv)); });
}
