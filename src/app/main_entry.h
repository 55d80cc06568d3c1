// The program's main entry: bootstrap, servers, and the wait for Quit.
#pragma once

namespace kez::app {

int Main(int argc, char** argv);

// What Quit does: logs "Quitting..." and ends the process at once (nothing is closed: the
// database runs in WAL mode and every log line is already written).
[[noreturn]] void onExit();
// Asks the main entry to quit, as SIGINT or SIGTERM do (for the notification-area menu).
void RequestQuit();

}  // namespace kez::app
