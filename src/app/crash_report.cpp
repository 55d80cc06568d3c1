// The crash-report client, and the last-resort handlers for fatal signals and uncaught exceptions.
#include "app/crash_report.h"

#include <curl/curl.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <nlohmann/json.hpp>

#include "app/config.h"
#include "util/ids.h"
#include "util/log.h"
#include "util/panic.h"
#include "util/text.h"

namespace kez::app {
namespace {

// Delivers error reports over HTTP from a background thread and writes a stack trace when the
// process dies. initSentry parses the configured address, creates the single reporter held here
// and registers a callback that passes panic reports to Send. Send only queues a JSON body; Loop
// takes bodies out one at a time and posts them without holding the lock, while Flush lets a
// caller wait for the queue to drain. The fatal-signal handler stays apart from all this and
// writes straight to file descriptors, because locks and allocation cannot be used there.
std::unique_ptr<CrashReporter> g_reporter;

// Returning the full size tells libcurl the data was consumed; any other count would abort the
// transfer. Without a callback the reply would go to standard output.
size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

}  // namespace

// Splits scheme, key, host and project and builds the address to post to: key "k", host "h" and
// project "7" give host "h" with the path /api/7/store/ and keep "k" apart for the header. Errors
// name the reason but not the address, so the key stays out of them.
Result<CrashReportTarget> ParseCrashReportAddress(const std::string& address) {
  auto bad = [&](const char* why) {
    return Fail(ErrorKind::Invalid, std::string("crash-report address: ") + why);
  };
  auto scheme_end = address.find("://");
  if (scheme_end == std::string::npos) return bad("no scheme");
  std::string scheme = address.substr(0, scheme_end);
  if (scheme != "https" && scheme != "http") return bad("scheme must be https or http");
  std::string rest = address.substr(scheme_end + 3);
  auto at = rest.find('@');
  if (at == std::string::npos || at == 0) return bad("no public key");
  std::string key = rest.substr(0, at);
  std::string host_path = rest.substr(at + 1);
  // The last slash marks the project, so an extra path segment lands in the host and is refused
  // there, and a trailing slash leaves an empty project, also refused.
  auto slash = host_path.rfind('/');
  if (slash == std::string::npos || slash == 0) return bad("no project");
  std::string host = host_path.substr(0, slash);
  std::string project = host_path.substr(slash + 1);
  if (host.empty() || host.find_first_of("/?#@ ") != std::string::npos) return bad("bad host");
  if (project.empty() || project.find_first_not_of("0123456789") != std::string::npos) {
    return bad("project must be a number");
  }
  if (key.find_first_of(":/?# ") != std::string::npos) return bad("bad public key");
  return CrashReportTarget{scheme + "://" + host + "/api/" + project + "/store/", key, project};
}

CrashReporter::CrashReporter(CrashReportTarget target, std::string client_name)
    : target_(std::move(target)), client_name_(std::move(client_name)) {
  // Started in the body, once the other members are built, because Loop uses them at once.
  sender_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
}

// Reports still queued are dropped, so call Flush first if they matter. A post already under way
// runs to its end or its time-out.
CrashReporter::~CrashReporter() {
  sender_.request_stop();
  cv_.notify_all();
}

void CrashReporter::SetTag(const std::string& key, const std::string& value) {
  std::lock_guard lk(mu_);
  tags_[key] = value;
}

std::string CrashReporter::EventBody(const std::string& event_id, const std::string& message) const {
  nlohmann::ordered_json body;
  body["event_id"] = event_id;
  body["timestamp"] = std::time(nullptr);
  body["level"] = "error";
  body["platform"] = "native";
  body["message"] = message;
  nlohmann::ordered_json tags = nlohmann::ordered_json::object();
  {
    std::lock_guard lk(mu_);
    for (const auto& [k, v] : tags_) tags[k] = v;
  }
  body["tags"] = tags;
  return body.dump();
}

std::string CrashReporter::Send(const std::string& message) {
  std::string id = ReplaceAll(NewUuid(), "-", "");
  // EventBody takes mu_ itself, so the body is built before the lock below.
  std::string body = EventBody(id, message);
  {
    std::lock_guard lk(mu_);
    queue_.push_back(std::move(body));
  }
  cv_.notify_all();
  return id;
}

// Returns false if the time runs out first. True means the queue was handled, not that the reports
// arrived: a failed post is printed and not retried.
bool CrashReporter::Flush(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  return idle_cv_.wait_for(lk, timeout, [&] { return queue_.empty() && !busy_; });
}

void CrashReporter::Loop(std::stop_token stop) {
  std::unique_lock lk(mu_);
  while (true) {
    cv_.wait(lk, stop, [&] { return !queue_.empty(); });
    // The wait also ends on a stop request, possibly with an empty queue, so this test must come
    // before front().
    if (stop.stop_requested()) return;
    std::string body = std::move(queue_.front());
    queue_.pop_front();
    // Set under the same lock as the pop; otherwise Flush could see an empty queue and return
    // while this report was still being sent.
    busy_ = true;
    lk.unlock();
    auto st = Post(body);
    if (!st) std::fprintf(stderr, "crash report not delivered: %s\n", st.error().message.c_str());
    lk.lock();
    busy_ = false;
    idle_cv_.notify_all();
  }
}

Status CrashReporter::Post(const std::string& body) {
  CURL* curl = curl_easy_init();
  if (!curl) return Fail(ErrorKind::Network, "curl_easy_init failed");
  std::string auth = "X-Sentry-Auth: Sentry sentry_version=7, sentry_client=" + client_name_ +
                     ", sentry_key=" + target_.public_key;
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, auth.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, target_.store_url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // libcurl keeps this pointer without copying, so body must outlive the perform call.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
  // Keeps libcurl from using signals for its time-outs, which is unsuitable in a process with
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  if (!Config.CaFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, Config.CaFile.c_str());
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) return Fail(ErrorKind::Network, curl_easy_strerror(rc));
  // Redirects are not followed, so a 302 also counts as a failure.
  if (status < 200 || status >= 300) return Fail(ErrorKind::Protocol, Sprintf("status %d", status));
  return Ok();
}

// An empty address is a normal way to run without reports, while a malformed one is an error.
// Needs a loaded Config.
Status initSentry() {
  // The developer's account of a failed request does not depend on reports being sent.
  SetPanicDevLog(Config.RunMode == "dev");
  if (Config.SentryDsn.empty()) {
    log::Info("Crash reports are off (no crash-report address)");
    return Ok();
  }
  auto target = ParseCrashReportAddress(Config.SentryDsn);
  if (!target) return Fail(target.error().Wrap("crash-report client failed to start"));
  g_reporter = std::make_unique<CrashReporter>(*target, "kestrune/" + Config.Version);
  log::Info("Initialized Sentry.");
  SetPanicReporter([](const std::string& report) {
    if (!g_reporter) return;
    std::string id = g_reporter->Send(report);
    log::Error("sentry event", id);
  });
  g_reporter->Flush(std::chrono::seconds(2));
  return Ok();
}

void configureSentryScope() {
  if (g_reporter) g_reporter->SetTag("app_version", Config.Version);
}

CrashReporter* ActiveCrashReporter() { return g_reporter.get(); }

namespace {

// A fixed buffer, filled at install, lets the signal handler read the path without allocating.
// While it is empty, the trace goes to standard error alone.
char g_crash_log[4096];

void WriteAll(int fd, const char* text) {
  size_t len = std::strlen(text);
  while (len > 0) {
    ssize_t n = ::write(fd, text, len);
    if (n <= 0) return;
    text += n;
    len -= static_cast<size_t>(n);
  }
}

// Only async-signal-safe calls here, apart from backtrace(), whose first use is made at install.
void OnFatalSignal(int sig) {
  char line[128];
  // No snprintf in a signal handler: the number is written by hand.
  const char* head = "[C] fatal signal ";
  size_t pos = 0;
  for (const char* p = head; *p; ++p) line[pos++] = *p;
  char digits[8];
  int nd = 0;
  // Digits come out lowest first, so 12 is stored as '2', '1' and the next loop copies them
  // backwards. The limit of 7 keeps within digits, and the whole line needs at most 40 of its 128
  // bytes.
  for (int v = sig; v > 0 && nd < 7; v /= 10) digits[nd++] = static_cast<char>('0' + v % 10);
  while (nd > 0) line[pos++] = digits[--nd];
  const char* tail = ", stack trace:\n";
  for (const char* p = tail; *p; ++p) line[pos++] = *p;
  line[pos] = '\0';

  void* frames[64];
  int n = ::backtrace(frames, 64);
  WriteAll(2, line);
  ::backtrace_symbols_fd(frames, n, 2);
  if (g_crash_log[0]) {
    // There is no O_CREAT: if the log file does not exist, this copy is skipped.
    int fd = ::open(g_crash_log, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd >= 0) {
      WriteAll(fd, line);
      ::backtrace_symbols_fd(frames, n, fd);
      ::close(fd);
    }
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Rethrowing is the way to get at the exception's text. There may be none, for example when a
// joinable std::thread is destroyed.
void OnTerminate() {
  std::string what = "terminate called without an active exception";
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what = ex.what();
    } catch (...) {
      what = "unknown exception";
    }
  }
  std::string report = ReportThreadPanic("uncaught exception", what);
  std::fprintf(stderr, "%s\n", report.c_str());
  // Send merely queues, and abort would end the sender thread before it could post. The wait is
  // bounded so that a dead network cannot hold up the exit.
  if (g_reporter) g_reporter->Flush(std::chrono::seconds(2));
  std::abort();
}

}  // namespace

void InstallFatalSignalHandlers(const std::string& log_file) {
  std::snprintf(g_crash_log, sizeof g_crash_log, "%s", log_file.c_str());
  void* warm[1];
  ::backtrace(warm, 1);  // loads libgcc now rather than inside a signal handler
  // After a stack overflow the normal stack has no room for a handler. The buffer is static
  // because it stays in use after this function returns; the setting applies to the calling
  // thread.
  static char alt_stack[64 * 1024];
  stack_t ss{};
  ss.ss_sp = alt_stack;
  ss.ss_size = sizeof alt_stack;
  ::sigaltstack(&ss, nullptr);
  struct sigaction sa {};
  sa.sa_handler = OnFatalSignal;
  // SA_RESETHAND restores the default action on entry, so a second fault of the same kind inside
  // the handler ends the process instead of looping.
  sa.sa_flags = SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::sigaction(sig, &sa, nullptr);
}

void InstallTerminateHandler() { std::set_terminate(OnTerminate); }

}  // namespace kez::app
