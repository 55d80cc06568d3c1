// The process-wide levelled logger. Every module logs through it; outputs (the console and,
// once start-up attaches it, the rotating log file) receive each message with its time and level.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util/result.h"
#include "util/text.h"

namespace kez::log {

enum Level : int {
  kEmergency = 0, kAlert = 1, kCritical = 2, kError = 3,
  kWarning = 4, kNotice = 5, kInformational = 6, kDebug = 7,
};

// "[M] ", "[A] ", "[C] ", "[E] ", "[W] ", "[N] ", "[I] ", "[D] "
const char* LevelTag(int level);

// A log output. Write receives the message with its level tag already in front.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Status Write(std::chrono::system_clock::time_point when, const std::string& message, int level) = 0;
  virtual void Flush() {}
};

// Attaches an output under a name; a name already attached is refused.
Status Attach(const std::string& name, std::shared_ptr<Writer> writer);
// Attaches the output that `make` creates. The name is checked before `make` runs, so a duplicate
// opens nothing; an error of `make` is returned and nothing is attached. Attaches run one at a
// time, so no other attach can take the name while `make` runs.
using WriterFactory = std::function<Result<std::shared_ptr<Writer>>()>;
Status AttachNew(const std::string& name, const WriterFactory& make);
void Detach(const std::string& name);
// The console output (standard output) is on by default; the command line may switch it off.
void SetConsole(bool on);

// Sends one message to every output.
void Emit(int level, const std::string& message);

// A few operations announce themselves on the console streams and not in the log files (a
// delete's row count, the SMTP mechanism choice, the key-export command line). They go through
// here, written as given with a line end, so the logger stays the one writer of both streams;
// silent while the console is switched off.
enum class ConsoleStream { kStdout, kStderr };
void ConsoleLine(ConsoleStream stream, const std::string& text);

// Message text of a log call: a first value holding "%" is a format text for the rest;
// otherwise every value in its default text form, separated by blanks.
std::string Compose(const std::vector<FmtArg>& args);

template <class... A> void Emergency(const A&... a) { Emit(kEmergency, Compose({FmtArg(a)...})); }
template <class... A> void Alert(const A&... a) { Emit(kAlert, Compose({FmtArg(a)...})); }
template <class... A> void Critical(const A&... a) { Emit(kCritical, Compose({FmtArg(a)...})); }
template <class... A> void Error(const A&... a) { Emit(kError, Compose({FmtArg(a)...})); }
template <class... A> void Warning(const A&... a) { Emit(kWarning, Compose({FmtArg(a)...})); }
template <class... A> void Notice(const A&... a) { Emit(kNotice, Compose({FmtArg(a)...})); }
template <class... A> void Info(const A&... a) { Emit(kInformational, Compose({FmtArg(a)...})); }
template <class... A> void Debug(const A&... a) { Emit(kDebug, Compose({FmtArg(a)...})); }

// Lets one kind of line through at most `burst` times per `window`; the lines held back are
// counted, and the next line let through says how many there were. Safe from any thread.
class RateLimit {
 public:
  RateLimit(size_t burst, std::chrono::steady_clock::duration window) : burst_(burst), window_(window) {}
  // Whether a line may be written at `now`; `held_back` receives the number of lines refused
  // since the last one let through.
  bool Allow(std::chrono::steady_clock::time_point now, size_t* held_back);

 private:
  const size_t burst_;
  const std::chrono::steady_clock::duration window_;
  std::mutex mu_;
  std::chrono::steady_clock::time_point window_start_{};
  size_t in_window_ = 0;
  size_t held_back_ = 0;
};
// Emits the message when the limit lets it through, with " (N similar lines not logged)" when
// lines were held back before it.
void EmitLimited(RateLimit& limit, int level, const std::string& message);

// The 20-character local-time header "YYYY/MM/DD hh:mm:ss ".
std::string TimeHeader(std::chrono::system_clock::time_point when);

}  // namespace kez::log
