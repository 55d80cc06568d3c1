// Opening the web application: the launcher that waits for the local server to serve the
// web application's script and then opens the root page in the user's browser.
#pragma once
#include <chrono>
#include <functional>
#include <stop_token>
#include <string>

#include "util/result.h"

namespace kez::app {

// Whether this run opens the browser by itself: only in the desktop builds ("WinApp", "MacApp",
// "LinuxApp"),
// only with a graphical session, and never when KESTRUNE_NO_BROWSER is set (tests, servers).
bool ShouldOpenBrowser(const std::string& build_mode);

// GET of the address with a short time-out: the status, or the transport error.
Result<long> ProbeStatus(const std::string& url);
// Hands the address to xdg-open (argument vector, no shell) and does not wait for the browser.
Status OpenUrl(const std::string& url);

struct BrowserLauncher {
  std::string base_url;  // "http://127.0.0.1:59269"
  std::chrono::milliseconds every{1000};
  std::function<Result<long>(const std::string&)> probe = ProbeStatus;
  std::function<Status(const std::string&)> open = OpenUrl;
};
// Polls "/static/assets/kez-web-app.js" until it answers 200, then opens the root page.
// Returns true once opened, false when stopped first.
bool openBrowserWhenReady(const BrowserLauncher& launcher, std::stop_token stop);

}  // namespace kez::app
