// Logger core: the list of outputs under one lock and the console output.
#include "util/log.h"

#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>

namespace kez::log {
namespace {
// Hands each message to stdout and to the attached writers; stdout gets a time header in front,
// while writers receive the time as an argument. The console flag and the writer map share one
// lock, which is released before anything is written. An attach takes g_attach_mu first and then
// g_mu, and that order must hold.
std::mutex g_mu;
// Held across an attach, outside g_mu: a writer being opened may log without blocking the logger.
std::mutex g_attach_mu;
// Shared ownership lets a writer detached during an Emit live until that Emit has finished with
// it.
std::map<std::string, std::shared_ptr<Writer>> g_writers;
bool g_console = true;
}  // namespace

const char* LevelTag(int level) {
  static const char* tags[] = {"[M] ", "[A] ", "[C] ", "[E] ", "[W] ", "[N] ", "[I] ", "[D] "};
  if (level < 0 || level > 7) return "[D] ";
  return tags[level];
}

Status AttachNew(const std::string& name, const WriterFactory& make) {
  // Held from the name check to the insertion; otherwise two attaches of one name could both pass
  // the check and the later would replace the earlier. The mutex is not recursive, so `make` must
  // not attach anything itself.
  std::lock_guard attaching(g_attach_mu);
  {
    std::lock_guard lk(g_mu);
    if (g_writers.count(name)) {
      return Fail(Sprintf("logs: duplicate adaptername %q (you have set this logger before)", name));
    }
  }
  auto writer = make();
  if (!writer) return Fail(writer.error());
  std::lock_guard lk(g_mu);
  g_writers[name] = std::move(*writer);
  return Ok();
}

Status Attach(const std::string& name, std::shared_ptr<Writer> writer) {
  return AttachNew(name, [&]() -> Result<std::shared_ptr<Writer>> { return writer; });
}

void Detach(const std::string& name) {
  std::lock_guard lk(g_mu);
  g_writers.erase(name);
}

void SetConsole(bool on) {
  std::lock_guard lk(g_mu);
  g_console = on;
}

std::string TimeHeader(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string Compose(const std::vector<FmtArg>& args) {
  if (args.empty()) return {};
  // A format needs at least one further value: a lone "50% done" goes to JoinValues and its "%" is
  // not read as a directive.
  if (args.size() > 1 && args[0].k == FmtArg::K::Str && args[0].s.find('%') != std::string::npos) {
    return GoFormat(args[0].s, std::vector<FmtArg>(args.begin() + 1, args.end()));
  }
  return JoinValues(args);
}

void Emit(int level, const std::string& message) {
  auto now = std::chrono::system_clock::now();
  std::string text = std::string(LevelTag(level)) + message;
  std::vector<std::shared_ptr<Writer>> writers;
  bool console;
  {
    std::lock_guard lk(g_mu);
    console = g_console;
    for (auto& [_, w] : g_writers) writers.push_back(w);
  }
  if (console) {
    // Built whole and written in one call, so lines from several threads do not mix.
    std::string line = TimeHeader(now) + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  // Writers are called outside the list lock so a slow file never blocks Attach.
  for (auto& w : writers) (void)w->Write(now, text, level);
}

bool RateLimit::Allow(std::chrono::steady_clock::time_point now, size_t* held_back) {
  std::lock_guard lk(mu_);
  // A window opens with the first line let through, not on a fixed grid. With burst 2 and a window
  // of 60 s, lines at 0 and 10 s pass, those at 20 and 30 s are held back, and one at 70 s opens a
  // new window and reports 2.
  if (in_window_ == 0 || now - window_start_ >= window_) {
    window_start_ = now;
    in_window_ = 0;
  }
  if (in_window_ >= burst_) {
    ++held_back_;
    return false;
  }
  ++in_window_;
  if (held_back) *held_back = held_back_;
  held_back_ = 0;
  return true;
}

void EmitLimited(RateLimit& limit, int level, const std::string& message) {
  size_t held_back = 0;
  if (!limit.Allow(std::chrono::steady_clock::now(), &held_back)) return;
  if (held_back == 0) return Emit(level, message);
  Emit(level, message + " (" + std::to_string(held_back) + " similar lines not logged)");
}

void ConsoleLine(ConsoleStream stream, const std::string& text) {
  {
    std::lock_guard lk(g_mu);
    if (!g_console) return;
  }
  std::string line = text + "\n";
  std::FILE* out = stream == ConsoleStream::kStderr ? stderr : stdout;
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

}  // namespace kez::log
