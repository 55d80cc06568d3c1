// The application: owns every long-lived service of the process, starts them in their fixed
// order and stops them in the reverse order at quit.
#pragma once
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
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

  // Start found another instance running on the same profile (and touched nothing of it).
  bool AlreadyRunning() const { return already_running_; }
  // The address the local server answers at.
  std::string BaseUrl() const;

 private:
  UserFolders folders_;
  int instance_lock_ = -1;
  bool already_running_ = false;
  push::Hub hub_;
  std::jthread hub_thread_;
  http::Router router_;
  std::unique_ptr<sync::IdleWatchers> idle_;
  std::unique_ptr<jobs::Background> background_;
  std::unique_ptr<http::Server> server_;
  std::unique_ptr<TrayMenu> menu_;
  ChildReaper reaper_;
  std::jthread browser_;
};

// Takes the lock file of one instance per profile in the configuration folder: the open
// descriptor (kept for the life of the process), -1 with `taken` set when another process
// holds it, or an error when the file cannot be opened.
Result<int> TakeInstanceLock(const std::filesystem::path& config_dir, bool* taken);

// The install folder: beside the binary, or Resources in the "MacApp" layout.
std::filesystem::path InstallFolder();

}  // namespace kez::app
