// Stack traces as "file:line" frames (Boost.Stacktrace over GCC's libbacktrace, which reads the
// binary's DWARF line tables) and the crash-report hand-over.
#include "util/panic.h"

// One libbacktrace state for the process, used under g_resolve_mu: the default of one state per
// thread would parse the debug information again, and keep it, in every thread that reports.
#define BOOST_STACKTRACE_USE_BACKTRACE
#define BOOST_STACKTRACE_BACKTRACE_FORCE_STATIC
#include <dlfcn.h>

#include <atomic>
#include <boost/stacktrace.hpp>
#include <exception>
#include <mutex>

#include "util/log.h"

namespace kez {
namespace {

std::mutex g_mu;
PanicReporter g_reporter;
std::atomic<bool> g_dev_log{false};
std::mutex g_resolve_mu;

std::string FrameText(const boost::stacktrace::frame& frame) {
  std::string file;
  std::size_t line = 0;
  {
    std::lock_guard lk(g_resolve_mu);
    file = frame.source_file();
    line = frame.source_line();
  }
  if (file.empty() || line == 0) {
    Dl_info info{};
    file = ::dladdr(frame.address(), &info) != 0 && info.dli_fname ? info.dli_fname : "??";
    line = 0;
  }
  return file + ":" + std::to_string(line);
}

void LogFrames(const std::string& stack) {
  for (const auto& line : Split(stack, "\n")) {
    if (!line.empty()) log::Critical(line);
  }
}

std::string Deliver(const std::string& report) {
  PanicReporter reporter;
  {
    std::lock_guard lk(g_mu);
    reporter = g_reporter;
  }
  if (reporter) reporter(report);
  return report;
}

}  // namespace

// Not inlined, so that its own frame is always the first one and `skip` counts from its caller.
__attribute__((noinline)) std::string StackTrace(int skip) {
  boost::stacktrace::stacktrace trace(static_cast<std::size_t>(skip) + 1, 64);
  std::string out;
  for (const auto& frame : trace) {
    out += FrameText(frame);
    out += "\n";
  }
  return out;
}

void SetPanicReporter(PanicReporter reporter) {
  std::lock_guard lk(g_mu);
  g_reporter = std::move(reporter);
}

void SetPanicDevLog(bool on) { g_dev_log = on; }

__attribute__((noinline)) std::string ReportRequestPanic(const std::string& url_path, const std::string& what,
                                                         const std::string& context) {
  // The label keeps its own trailing blank and the logger adds one before the path.
  log::Critical("the request url is ", url_path);
  log::Critical("Handler crashed with error", what);
  std::string stack = StackTrace(1);
  LogFrames(stack);
  // Emitted as joined values: a failure text holding "%" must not be read as a format.
  if (g_dev_log) log::Emit(log::kError, JoinValues({FmtArg(what), FmtArg(context), FmtArg(stack)}));
  return Deliver("the request url is " + url_path + "\r\nHandler crashed with error: " + what + "\r\nstack trace: \r\n" +
                 stack);
}

__attribute__((noinline)) std::string ReportThreadPanic(const std::string& thread_name, const std::string& what) {
  log::Critical("[" + thread_name + "] crashed with error", what);
  std::string stack = StackTrace(1);
  LogFrames(stack);
  return Deliver("[" + thread_name + "] crashed with error: " + what + "\r\nstack trace: \r\n" + stack);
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
