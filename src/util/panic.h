// Failures caught at a thread or request boundary: the call stack, the critical log lines and
// the hand-over to the crash reporter that start-up installs (none installed: log only).
#pragma once
#include <functional>
#include <string>

namespace kez {

// The calling thread's stack, one "file:line" per line, innermost first, starting with the
// caller of StackTrace less its `skip` innermost frames. A frame without line information (no
// debug information in its object) shows the object's path and line 0.
std::string StackTrace(int skip = 0);

// Receives the text of every crash report.
using PanicReporter = std::function<void(const std::string& report)>;
void SetPanicReporter(PanicReporter reporter);

// The "dev" run mode: a failed request is also logged at error level as its failure value, its
// context and the stack, so a developer sees the whole account in one line. Off by default.
void SetPanicDevLog(bool on);

// A request handler failed: logs "the request url is <path>", "Handler crashed with error <what>"
// and each frame at critical level, in the dev run mode the error-level line above (`context`
// names the request, e.g. its method and path), and reports "the request url is
// <path>\r\nHandler crashed with error: <what>\r\nstack trace: \r\n<frames>". The stack starts
// with the caller. Returns the report text.
std::string ReportRequestPanic(const std::string& url_path, const std::string& what, const std::string& context);
// A background thread failed: the same with "[<thread>] crashed with error" in place of the request lines.
std::string ReportThreadPanic(const std::string& thread_name, const std::string& what);

// Runs a thread body; an exception escaping it is reported as above and goes no further.
void RunGuarded(const std::string& thread_name, const std::function<void()>& body);

}  // namespace kez
