// The program's start, from its launch to its first HTTP answer, on a store of downloaded mail:
// the same store before and after 6,000 messages with an attachment were archived (their copies
// gone, their content and attachment rows kept for the copy the archive folder will get), which
// the start-up settles before the local server answers. The store is written by the program's
// own download pass from a private Dovecot, and archived as archiving leaves the store.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "accounts/imap_connections.h"
#include "accounts/imap_dial.h"
#include "db/database.h"
#include "integration/app/program_process.h"
#include "mail_bench.h"
#include "store/email_folder.h"
#include "store/kez_email.h"
#include "sync/download_pass.h"
#include "sync/sync_services.h"
#include "sync_bench.h"
#include "util/files.h"
#include "util/log.h"
#include "util/runtime_settings.h"

namespace kez::bench {
namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

struct Options {
  int messages = 50000;  // in all, the archived ones among them
  int archived = 6000;   // each with an attachment
  int rounds = 5;
  uint64_t seed = 63;
};

Options ParseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const int v = std::atoi(argv[i + 1]);
    if (a == "--messages") o.messages = v;
    else if (a == "--archived") o.archived = v;
    else if (a == "--rounds") o.rounds = v;
    else Die("unknown option " + a + " (--messages N --archived N --rounds N)");
  }
  if (o.archived <= 0 || o.archived >= o.messages || o.rounds <= 0) Die("bad counts");
  return o;
}

// The program's first answer on its port: any HTTP status line.
bool Answers() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(59269);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = "GET /api/version HTTP/1.1\r\nHost: 127.0.0.1:59269\r\nConnection: close\r\n\r\n";
    char buf[16] = {};
    ok = ::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size()) && ::read(fd, buf, 12) >= 12 &&
         std::string(buf).starts_with("HTTP/1.1 ");
  }
  ::close(fd);
  return ok;
}

// In a child process: the program's download pass over INBOX and Lists into the store at `db_dir`,
// a copy of that store as `before`, then the Lists copies dropped as archiving drops them.
int BuildStore(const BenchServer& server, const fs::path& db_dir, const fs::path& mail_dir, const fs::path& before,
               const Options& o) {
  try {
    if (!std::getenv("KEZ_BENCH_VERBOSE")) log::SetConsole(false);
    fs::create_directories(db_dir);
    OpenStore(db_dir);
    runtime::Set("kez_mail_dir", mail_dir.string());
    accounts::SetImapDeadlines({std::chrono::seconds(10), std::chrono::seconds(300)});
    BenchAccount acct = AddAccount(*server.dovecot, "reader", server.password, false);
    store::EmailFolder lists;
    lists.FolderEmailAccountId = static_cast<int>(acct.account.Id);
    lists.KezUserId = static_cast<int>(kKezUser);
    lists.Name = lists.FullName = "Lists";
    lists.FolderType = "unknown";
    Must(store::AddEmailFolder(lists), "add the Lists folder");
    const int plain = o.messages - o.archived;
    Must(sync::SyncEmails(acct.account, acct.settings, {acct.inbox}, 1, static_cast<uint32_t>(plain), false, false,
                          false),
         "download INBOX");
    Must(sync::SyncEmails(acct.account, acct.settings, {lists}, 1, static_cast<uint32_t>(o.archived), false, false,
                          false),
         "download Lists");
    sync::WaitForBackgroundWork();
    accounts::DeleteAllImapConnectionPools();
    const auto rows = Must(db::QueryTotal("SELECT COUNT(*) AS total FROM email"), "count copies");
    const auto parts = Must(db::QueryTotal("SELECT COUNT(*) AS total FROM email_attachment"), "count attachments");
    std::printf("stored %lld copies, %lld attachment rows\n", static_cast<long long>(rows),
                static_cast<long long>(parts));
    if (rows != o.messages || parts < o.archived) Die("the download did not store every message");
    Must(db::Exec("PRAGMA wal_checkpoint(TRUNCATE)"), "checkpoint");
    fs::copy_file(db_dir / "kez_db.sqlite", before, fs::copy_options::overwrite_existing);

    auto archived = Must(db::QueryRaw("SELECT id FROM email WHERE folder_id = ?", {db::V(lists.Id)}), "list Lists");
    for (const auto& row : archived.rows) Must(store::DeleteKezEmailWithoutCommonData(db::ToInt(row.front())), "archive");
    const auto kept = Must(db::QueryTotal("SELECT COUNT(*) AS total FROM email_attachment a WHERE NOT EXISTS (SELECT 1 "
                                          "FROM email e WHERE e.id = a.email_id)"),
                           "count kept rows");
    std::printf("archived %zu messages: %lld attachment rows kept without their copy\n", archived.rows.size(),
                static_cast<long long>(kept));
    if (kept < o.archived) Die("archiving kept fewer attachment rows than messages");
    Must(db::Exec("PRAGMA wal_checkpoint(TRUNCATE)"), "checkpoint");
    db::Close();
    std::fflush(stdout);
    return 0;
  } catch (const Fatal& f) {
    std::cerr << "start_kept_rows (store): " << f.what << "\n";
    return 1;
  }
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int Bench(const Options& o) {
  if (Answers()) Die("something answers on 127.0.0.1:59269 already; run the benchmark in a network namespace");
  auto server = StartBenchServer({"reader"}, "start-kept");
  const fs::path box = UserMaildir(*server->dovecot, "reader");
  auto started = SteadyClock::now();
  GenerateMaildir(box, o.messages - o.archived, o.seed, 2000);
  // Maildir++: the folder "Lists" of the user; above 16 KB every message carries an attachment.
  GenerateMaildir(box / ".Lists", o.archived, o.seed + 1, 24000, o.messages - o.archived);
  std::printf("generated %d + %d messages in %.1f s\n", o.messages - o.archived, o.archived,
              std::chrono::duration<double>(SteadyClock::now() - started).count());

  testing::ProgramRun run("kez-bench-start");
  if (!run.Ready()) Die("the installed program (build/install/kestrune) is missing; run make build");
  const fs::path db_dir = run.Database().parent_path();
  const fs::path mail_dir = run.Root() / "cache" / "Kestrune" / "mail";
  const fs::path before = server->work / "before.sqlite", after = server->work / "after.sqlite";
  started = SteadyClock::now();
  std::fflush(stdout);
  pid_t child = ::fork();
  if (child == 0) std::_Exit(BuildStore(*server, db_dir, mail_dir, before, o));
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Die("the store could not be made");
  fs::copy_file(run.Database(), after, fs::copy_options::overwrite_existing);
  std::printf("store made in %.1f s\n", std::chrono::duration<double>(SteadyClock::now() - started).count());
  std::fflush(stdout);  // before the program's start forks this process

  struct Variant {
    const char* name;
    fs::path file;
    std::vector<double> seconds;
  };
  std::vector<Variant> variants{{"without kept rows", before, {}}, {"with kept rows", after, {}}};
  for (int round = 0; round < o.rounds; ++round) {
    for (size_t k = 0; k < variants.size(); ++k) {
      // Who goes first alternates between rounds.
      auto& v = variants[(k + round) % variants.size()];
      for (const char* end : {"", "-wal", "-shm"}) fs::remove(run.Database().string() + end);
      fs::copy_file(v.file, run.Database());
      const auto t0 = SteadyClock::now();
      if (!run.Start()) Die("the program did not start");
      // The wait looks for the program's end every 100 ms; the port is tried every 2 ms within
      // that, so the time measured is not rounded up to the wait's step.
      const auto answers_soon = [] {
        for (int i = 0; i < 50; ++i) {
          if (Answers()) return true;
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
      };
      if (!run.WaitUntil(answers_soon, std::chrono::seconds(600))) Die("the program did not answer: " + run.Stderr());
      const double s = std::chrono::duration<double>(SteadyClock::now() - t0).count();
      v.seconds.push_back(s);
      run.Stop();
      std::printf("round %d, %s: first answer after %.3f s\n", round + 1, v.name, s);
      std::fflush(stdout);
    }
  }
  // What the start-up did with the kept rows, said before its log file opens: on the standard
  // output of every start (the store with kept rows was started at least once).
  const std::string log = kez::ReadFile(run.Root() / "stdout.txt").value_or("");
  const auto at = log.rfind("[attachment owners]");
  if (at == std::string::npos) Die("the start-up did not report the kept rows");
  std::printf("%s\n", log.substr(at, log.find('\n', at) - at).c_str());
  std::printf("\n| store | median | fastest | slowest |\n|---|---|---|---|\n");
  for (const auto& v : variants) {
    std::printf("| %d messages, %s | %.3f s | %.3f s | %.3f s |\n", o.messages, v.name, Median(v.seconds),
                *std::min_element(v.seconds.begin(), v.seconds.end()),
                *std::max_element(v.seconds.begin(), v.seconds.end()));
  }
  std::printf("ratio with / without: %.2f\n", Median(variants[1].seconds) / Median(variants[0].seconds));
  return 0;
}

}  // namespace
}  // namespace kez::bench

int main(int argc, char** argv) {
  using namespace kez::bench;
  return RunBench("start_kept_rows", [&] { return Bench(ParseArgs(argc, argv)); });
}
