// Crash reports: a small client that posts reports to the configured crash-report address (off
// when the address is empty), the fatal-signal handler and the uncaught-exception handler.
#pragma once
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "util/result.h"

namespace kez::app {

// A crash-report address "scheme://<public key>@host[:port]/<project>" read into where reports go.
struct CrashReportTarget {
  std::string store_url;   // scheme://host[:port]/api/<project>/store/
  std::string public_key;
  std::string project;
};
Result<CrashReportTarget> ParseCrashReportAddress(const std::string& address);

// Queues reports and posts them one by one on a thread of its own, so a failing request or
// worker never waits on the network.
class CrashReporter {
 public:
  CrashReporter(CrashReportTarget target, std::string client_name);
  ~CrashReporter();
  CrashReporter(const CrashReporter&) = delete;
  CrashReporter& operator=(const CrashReporter&) = delete;

  void SetTag(const std::string& key, const std::string& value);
  // Queues one report (a message with the current tags); its event id is returned at once.
  std::string Send(const std::string& message);
  // Waits up to `timeout` for the queue to be delivered; true when nothing is left.
  bool Flush(std::chrono::milliseconds timeout);
  // The JSON body of one report (what Send posts).
  std::string EventBody(const std::string& event_id, const std::string& message) const;

 private:
  void Loop(std::stop_token stop);
  Status Post(const std::string& body);

  CrashReportTarget target_;
  std::string client_name_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::condition_variable_any idle_cv_;
  std::map<std::string, std::string> tags_;
  std::deque<std::string> queue_;
  bool busy_ = false;
  std::jthread sender_;
};

// Starts the crash-report client from Config.SentryDsn (nothing when it is empty) and installs it
// as the reporter of failed requests and threads. An address that cannot be used stops the start.
// In the "dev" run mode failed requests are also logged at error level with their stack.
Status initSentry();
// Tags every report with "app_version".
void configureSentryScope();
// The client in use, or null when crash reports are off.
CrashReporter* ActiveCrashReporter();

// Fatal signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) write a critical line and the stack to
// standard error and to `log_file` (when not empty), then end the process as the signal would.
void InstallFatalSignalHandlers(const std::string& log_file);
// An exception that escapes every handler is logged at critical level with the stack and reported.
void InstallTerminateHandler();

}  // namespace kez::app
