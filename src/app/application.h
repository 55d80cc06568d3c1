// The application: owns every long-lived service of the process, starts them in their fixed
// order and stops them in the reverse order at quit.
#pragma once
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "app/browser.h"
#include "app/startup.h"
#include "app/wiring.h"
#include "http/routes.h"
#include "push/hub.h"
#include "util/result.h"

namespace kez::http {
class Server;
}
namespace kez::jobs {
class Background;
}

namespace kez::app {

class TrayMenu;

class Application {
 public:
  Application();
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // The whole start, top to bottom. An error means the program cannot run; what was started
  // before it is stopped again by Stop (or the destructor).
  Status Start();
  // Stops what Start started, newest first: browser launcher, local server, request workers
  // and jobs, push hub. Safe to call more than once; waits for work still running.
  void Stop();
  // Stop, but gives up waiting for running background work after `limit`; false when some
  // was still running then (it ends with the process).
  bool StopWithin(std::chrono::milliseconds limit);

 private:
  UserFolders folders_;
  push::Hub hub_;
  std::jthread hub_thread_;
  http::Router router_;
  std::unique_ptr<jobs::Background> background_;
  std::unique_ptr<http::Server> server_;
  std::unique_ptr<TrayMenu> menu_;
  ChildReaper reaper_;
  std::jthread browser_;
};

// The install folder: beside the binary, or Resources in the "MacApp" layout.
std::filesystem::path InstallFolder();

}  // namespace kez::app
