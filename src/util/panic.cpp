// Stack traces with backtrace(3) and the crash-report hand-over.
#include "util/panic.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>

#include "util/log.h"

namespace kez {
namespace {

std::mutex g_mu;
PanicReporter g_reporter;

// "binary(mangled+0x1f) [0x...]" -> "binary(demangled+0x1f) [0x...]"
std::string Demangle(const std::string& frame) {
  auto open = frame.find('(');
  auto plus = frame.find('+', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return frame;
  std::string mangled = frame.substr(open + 1, plus - open - 1);
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), std::free);
  if (status != 0 || !name) return frame;
  return frame.substr(0, open + 1) + name.get() + frame.substr(plus);
}

std::string Report(const std::string& head, const std::string& stack) {
  std::string report = head + "stack trace: \r\n" + stack;
  for (const auto& line : Split(stack, "\n")) {
    if (!line.empty()) log::Critical(line);
  }
  PanicReporter reporter;
  {
    std::lock_guard lk(g_mu);
    reporter = g_reporter;
  }
  if (reporter) reporter(report);
  return report;
}

}  // namespace

std::string StackTrace(int skip) {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** symbols = ::backtrace_symbols(frames, n);
  std::string out;
  // Frame 0 is this function.
  for (int i = 1 + skip; i < n; ++i) {
    out += symbols ? Demangle(symbols[i]) : std::string("?");
    out += "\n";
  }
  std::free(symbols);
  return out;
}

void SetPanicReporter(PanicReporter reporter) {
  std::lock_guard lk(g_mu);
  g_reporter = std::move(reporter);
}

std::string ReportRequestPanic(const std::string& url_path, const std::string& what) {
  // The label keeps its own trailing blank and the logger adds one before the path.
  log::Critical("the request url is ", url_path);
  log::Critical("Handler crashed with error", what);
  return Report("the request url is " + url_path + "\r\nHandler crashed with error: " + what + "\r\n", StackTrace(1));
}

std::string ReportThreadPanic(const std::string& thread_name, const std::string& what) {
  log::Critical("[" + thread_name + "] crashed with error", what);
  return Report("[" + thread_name + "] crashed with error: " + what + "\r\n", StackTrace(1));
}

void RunGuarded(const std::string& thread_name, const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    ReportThreadPanic(thread_name, e.what());
  } catch (...) {
    ReportThreadPanic(thread_name, "unknown exception");
  }
}

}  // namespace kez
