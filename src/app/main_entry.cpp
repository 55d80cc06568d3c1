// Main entry: the bootstrap, the servers' start, then the wait for Quit (SIGINT, SIGTERM or the menu).
#include "app/main_entry.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/application.h"
#include "app/browser.h"
#include "app/command_line.h"
#include "app/config.h"
#include "app/crash_report.h"
#include "app/database_init.h"
#include "app/wiring.h"
#include "util/log.h"
#include "util/runtime_settings.h"

namespace kez::app {
namespace {

// How long quit waits for the services' running work before the process ends anyway.
constexpr std::chrono::milliseconds kQuitLimit{2000};

// SIGINT and SIGTERM only write a byte here; the main thread waits on the other end. Blocking
// the signals instead would pass the blocked mask on to every child process (the browser, gpg).
int g_quit_pipe[2] = {-1, -1};

void OnQuitSignal(int) {
  int saved = errno;
  char c = 1;
  ssize_t n = ::write(g_quit_pipe[1], &c, 1);
  (void)n;
  errno = saved;
}

Status InstallQuitSignals() {
  if (::pipe2(g_quit_pipe, O_CLOEXEC) != 0) return Fail(ErrorKind::Io, std::string("pipe: ") + std::strerror(errno));
  struct sigaction sa {};
  sa.sa_handler = OnQuitSignal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM}) {
    if (::sigaction(sig, &sa, nullptr) != 0) return Fail(ErrorKind::Io, std::string("sigaction: ") + std::strerror(errno));
  }
  return Ok();
}

// Every connection of the local server takes a descriptor: use all the system allows.
void RaiseOpenFilesLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
  rl.rlim_cur = rl.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &rl);
}

void WaitForQuit() {
  char c = 0;
  while (::read(g_quit_pipe[0], &c, 1) != 1) {
  }
}

}  // namespace

void onExit(Application& app) {
  // A stop that hangs (a service that never lets go) must not keep the process alive: past three
  // times the limit the process ends as it does for work still running.
  std::jthread watchdog([](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, stop, kQuitLimit * 3, [&] { return stop.stop_requested(); })) {
      log::Warning("quit did not finish in time; ending now");
      std::fflush(stdout);
      std::_Exit(0);
    }
  });
  const bool ended = app.StopWithin(kQuitLimit);
  watchdog.request_stop();
  watchdog.join();
  // The last line of a run: everything the services had to say is written before it.
  log::Info("Quitting...");
  std::fflush(stdout);
  // Work still running past the limit (a job body waiting on a slow peer) ends with the process;
  // the database runs in WAL mode, so an interrupted write leaves nothing half-done behind.
  if (!ended) std::_Exit(0);
}

void RequestQuit() { ::kill(::getpid(), SIGTERM); }

int Main(int argc, char** argv) {
  ::umask(077);

  // Build step: the empty database shipped beside the binary.
  if (argc == 3 && std::strcmp(argv[1], "--write-database-template") == 0) {
    auto st = RegisterTables();
    if (st) st = WriteDatabaseTemplate(argv[2]);
    if (!st) {
      std::fprintf(stderr, "database template: %s\n", st.error().message.c_str());
      return 1;
    }
    return 0;
  }

  // The command line's options hold from the first log line on.
  auto options = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  if (!options) {
    std::fprintf(stderr, "%s\n", options.error().message.c_str());
    return 1;
  }
  ApplyCommandLine(*options);

  // Installed before any thread starts: a quit that arrives during start-up is taken once it is over.
  if (auto st = InstallQuitSignals(); !st) {
    std::fprintf(stderr, "%s\n", st.error().message.c_str());
    return 1;
  }
  // A peer that closes its socket mid-write is an error of that write, not the end of the process.
  ::signal(SIGPIPE, SIG_IGN);
  InstallTerminateHandler();
  RaiseOpenFilesLimit();

  Application app;
  if (auto st = app.Start(); !st) {
    if (app.AlreadyRunning()) {
      // The user asked for the program: show the one that runs, where a start would have.
      const std::string message = "Kestrune is already running at " + app.BaseUrl();
      log::Notice(message);
      std::fprintf(stderr, "%s\n", message.c_str());
      if (ShouldOpenBrowser(runtime::Get("BuildMode"))) {
        ChildReaper reaper;
        if (auto opened = OpenUrl(app.BaseUrl(), reaper); !opened) log::Error("Cannot open the browser:", opened.error().message);
        std::this_thread::sleep_for(std::chrono::seconds(1));
      }
      return 0;
    }
    log::Critical(st.error().message);
    std::fprintf(stderr, "%s\n", st.error().message.c_str());
    app.Stop();
    return 1;
  }
  log::Info("Kestrune", Config.Version, "is running");

  WaitForQuit();
  onExit(app);
  return 0;
}

}  // namespace kez::app
