// Opening the web application: the launcher that waits for the local server to serve the
// web application's script and then opens the root page in the user's browser.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>
#include <mutex>

#include "util/result.h"

namespace kez::app {

// Whether this run opens the browser by itself: only in the desktop builds ("WinApp", "MacApp",
// "LinuxApp"),
// only with a graphical session, and never when KESTRUNE_NO_BROWSER is set (tests, servers).
bool ShouldOpenBrowser(const std::string& build_mode);

// GET of the address with a short time-out: the status, or the transport error.
Result<long> ProbeStatus(const std::string& url);

// Collects the exit status of the programs this process starts and does not wait for (the
// URL opener), so none is left as a zombie. Its thread runs while children are watched.
class ChildReaper {
 public:
  ChildReaper() = default;
  ~ChildReaper();
  ChildReaper(const ChildReaper&) = delete;
  ChildReaper& operator=(const ChildReaper&) = delete;

  void Watch(pid_t pid);
  // Stops watching; children still running are left to the system.
  void Stop();
  size_t Watched() const;

 private:
  void Loop(std::stop_token stop);
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<pid_t> pids_;
  bool stopped_ = false;
  std::jthread thread_;
};

// Hands the address to xdg-open (argument vector, no shell) and does not wait for the browser;
// the reaper collects xdg-open when it ends.
Status OpenUrl(const std::string& url, ChildReaper& reaper);

struct BrowserLauncher {
  std::string base_url;  // "http://127.0.0.1:59269"
  std::chrono::milliseconds every{1000};
  std::function<Result<long>(const std::string&)> probe = ProbeStatus;
  std::function<Status(const std::string&)> open;
};
// Polls "/static/assets/kez-web-app.js" until it answers 200, then opens the root page.
// Returns true once opened, false when stopped first.
bool openBrowserWhenReady(const BrowserLauncher& launcher, std::stop_token stop);

}  // namespace kez::app
