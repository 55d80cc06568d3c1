// The browser launcher: polling the local server and starting xdg-open.
#include "app/browser.h"

#include <curl/curl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "util/log.h"

// Waits until the local server serves a page asset, then opens the browser in a child process and
// reaps that child. openBrowserWhenReady polls through the launcher's probe and then calls its
// opener; OpenUrl can serve as that opener and gives each started pid to a ChildReaper. The
// reaper's pid list, thread and stopped flag are shared under one mutex. Once stopped it takes no
// more pids, so whatever opens pages should end before it.
extern char** environ;

namespace kez::app {

bool ShouldOpenBrowser(const std::string& build_mode) {
  // The Linux desktop build opens the browser like the other desktop builds.
  if (build_mode != "WinApp" && build_mode != "MacApp" && build_mode != "LinuxApp") return false;
  const char* off = std::getenv("KESTRUNE_NO_BROWSER");
  // Any non-empty value switches the browser off, even "0".
  if (off && *off) return false;
  const char* x = std::getenv("DISPLAY");
  const char* wl = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (wl && *wl);
}

Result<long> ProbeStatus(const std::string& url) {
  CURL* curl = curl_easy_init();
  if (!curl) return Fail(ErrorKind::Network, "cannot start the HTTP client");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOBODY, 0L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 2000L);
  // The star bypasses every proxy, including one named in the environment, which could not reach
  // this machine's localhost.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
  // Drops the body, which libcurl would otherwise print to stdout. Returning less than the full
  // size would make libcurl abort the transfer.
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) return Fail(ErrorKind::Network, curl_easy_strerror(rc));
  return status;
}

ChildReaper::~ChildReaper() { Stop(); }

void ChildReaper::Watch(pid_t pid) {
  std::lock_guard lk(mu_);
  if (stopped_) return;
  pids_.push_back(pid);
  if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token st) { Loop(st); });
  cv_.notify_all();
}

void ChildReaper::Stop() {
  std::jthread t;
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    // The thread is taken out under the lock but joined outside it: Loop needs the mutex to wake
    // and end, so joining with it held would deadlock. A second Stop finds nothing to join.
    t = std::move(thread_);
  }
  if (t.joinable()) {
    t.request_stop();
    t.join();
  }
}

size_t ChildReaper::Watched() const {
  std::lock_guard lk(mu_);
  return pids_.size();
}

void ChildReaper::Loop(std::stop_token stop) {
  std::unique_lock lk(mu_);
  while (!stop.stop_requested()) {
    // Polled rather than waited for: a blocking waitpid could not be interrupted at quit.
    std::erase_if(pids_, [](pid_t pid) {
      int st = 0;
      pid_t r = ::waitpid(pid, &st, WNOHANG);
      // A result of 0 means still running and keeps the pid; ECHILD means there is no such child
      // left to wait for.
      return r == pid || (r < 0 && errno == ECHILD);
    });
    if (pids_.empty()) {
      cv_.wait(lk, stop, [&] { return !pids_.empty(); });
    } else {
      // The predicate is never true, so this lasts 200 ms unless a stop is requested; the mutex is
      // free meanwhile for Watch.
      cv_.wait_for(lk, stop, std::chrono::milliseconds(200), [] { return false; });
    }
  }
}

Status OpenUrl(const std::string& url, ChildReaper& reaper) {
  std::string program = "xdg-open";
  char* argv[] = {program.data(), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  // The browser must not inherit this process's signal set-up: SIGPIPE is ignored here.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, none;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  // A blocked-signal mask survives exec too, so the child gets an empty one.
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  int rc = posix_spawnp(&pid, "xdg-open", nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns the error number itself, so errno is not read here.
  if (rc != 0) return Fail(ErrorKind::Io, std::string("xdg-open: ") + strerror(rc));
  reaper.Watch(pid);
  return Ok();
}

bool openBrowserWhenReady(const BrowserLauncher& l, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  while (true) {
    {
      std::unique_lock lk(m);
      // Waiting comes first, so even the first probe is delayed by `every`. Nothing notifies this
      // local variable; only time or a stop request ends the wait.
      if (cv.wait_for(lk, stop, l.every, [] { return false; }); stop.stop_requested()) return false;
    }
    auto status = l.probe(l.base_url + "/static/assets/kez-web-app.js");
    if (!status) {
      log::ConsoleLine(log::ConsoleStream::kStderr, "Failed: " + status.error().message);
      continue;
    }
    if (*status != 200) {
      log::ConsoleLine(log::ConsoleStream::kStderr, "Not OK: " + std::to_string(*status));
      continue;
    }
    break;
  }
  log::Info("Kestrune Up and Running!");
  if (!l.open) {
    log::Error("Cannot open the browser:", "no opener given");
  } else if (auto st = l.open(l.base_url + "/"); !st) {
    log::Error("Cannot open the browser:", st.error().message);
  }
  return true;
}

}  // namespace kez::app
