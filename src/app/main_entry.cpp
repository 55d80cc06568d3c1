// Main entry: the bootstrap, the servers' start, then the wait for Quit (SIGINT, SIGTERM or the menu).
#include "app/main_entry.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "app/config.h"
#include "app/crash_report.h"
#include "app/database_init.h"
#include "app/startup.h"
#include "app/wiring.h"
#include "util/log.h"

namespace kez::app {
namespace {

sigset_t QuitSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void onExit() {
  log::Info("Quitting...");
  std::fflush(stdout);
  std::_Exit(0);
}

void RequestQuit() { ::kill(::getpid(), SIGTERM); }

int Main(int argc, char** argv) {
  ::umask(077);

  // Build step: the empty database shipped beside the binary.
  if (argc == 3 && std::strcmp(argv[1], "--write-database-template") == 0) {
    WireStartup();
    auto st = RunStage(Stage::RegisterTables);
    if (st) st = WriteDatabaseTemplate(argv[2]);
    if (!st) {
      std::fprintf(stderr, "database template: %s\n", st.error().message.c_str());
      return 1;
    }
    return 0;
  }

  // Blocked before any thread starts, so every thread inherits the mask and only the wait
  // below receives them.
  sigset_t quit = QuitSignals();
  pthread_sigmask(SIG_BLOCK, &quit, nullptr);
  // A peer that closes its socket mid-write is an error of that write, not the end of the process.
  ::signal(SIGPIPE, SIG_IGN);
  InstallTerminateHandler();

  WireStartup();
  if (auto st = Bootstrap(); !st) {
    log::Critical(st.error().message);
    std::fprintf(stderr, "%s\n", st.error().message.c_str());
    return 1;
  }
  if (auto st = RunStage(Stage::Servers); !st) log::Critical(st.error().message);
  log::Info("Kestrune", Config.Version, "is running");

  int sig = 0;
  while (sigwait(&quit, &sig) != 0) {
  }
  onExit();
}

}  // namespace kez::app
