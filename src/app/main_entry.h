// The program's main entry: the application's start, the wait for Quit, and its stop.
#pragma once

namespace kez::app {

int Main(int argc, char** argv);

class Application;

// What Quit does: logs "Quitting..." and stops the application's services in order (the
// database runs in WAL mode, so nothing is left to close after them).
void onExit(Application& app);
// Asks the main entry to quit, as SIGINT or SIGTERM do (for the notification-area menu).
void RequestQuit();

}  // namespace kez::app
