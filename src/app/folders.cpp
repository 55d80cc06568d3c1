// Per-user folder rules.
#include "app/folders.h"

#include <cstdlib>

#include "util/files.h"

namespace kez::app {
namespace {

// Turns the null of an unset variable into an empty string, so XdgDir treats unset and empty
// alike.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The XDG rule: an absolute $<var> wins; a relative one is refused; else $HOME/<fallback>.
Result<std::string> XdgDir(const char* var, const char* fallback) {
  std::string dir = Env(var);
  if (!dir.empty()) {
    // A relative value is an error and does not fall through to $HOME.
    if (dir.front() != '/') return Fail(ErrorKind::Invalid, std::string("path in $") + var + " is relative");
    return dir;
  }
  std::string home = Env("HOME");
  if (home.empty()) return Fail(ErrorKind::NotFound, std::string("neither $") + var + " nor $HOME are defined");
  return (std::filesystem::path(home) / fallback).string();
}

}  // namespace

Result<std::string> UserConfigDir() { return XdgDir("XDG_CONFIG_HOME", ".config"); }
Result<std::string> UserCacheDir() { return XdgDir("XDG_CACHE_HOME", ".cache"); }

std::filesystem::path JoinNonEmpty(const std::string& base, const std::string& app_name, const std::string& suffix) {
  std::filesystem::path out;
  for (const auto* part : {&base, &app_name, &suffix}) {
    // Appending an empty part would leave a trailing separator, "a" / "" being "a/". An absolute
    // later part would replace everything joined before it, so the name and suffix must be
    // relative.
    if (!part->empty()) out /= *part;
  }
  return out;
}

Status EnsureFolder(const std::filesystem::path& dir) {
  std::error_code ec;
  // An existing path keeps its permissions; only new folders go through MakePrivateDirs.
  if (std::filesystem::exists(dir, ec)) return Ok();
  return MakePrivateDirs(dir);
}

}  // namespace kez::app
