// Parsing of the command line and its hand-over to the logger and the OpenPGP helper.
#include "app/command_line.h"

#include <charconv>
#include <cstdint>
#include <string_view>

#include "util/log.h"
#include "util/text.h"

namespace kez::app {
namespace {

// Turns the argument words into a CommandLine, then hands its fields to the logger and the OpenPGP
// handle cache. ParseCommandLine splits a word at its first equals sign and has WholeNumber check
// the value; the first bad value ends the parse with an error, so no half-read options come back.
// A repeated option overwrites the earlier one.
Result<uint64_t> WholeNumber(std::string_view option, std::string_view value) {
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  // "12s" converts to 12 but stops before the end, and a number too large for 64 bits sets ec, so
  // each test catches a different mistake.
  if (value.empty() || ec != std::errc() || end != value.data() + value.size()) {
    return Fail(ErrorKind::Invalid, Sprintf("%s takes a whole number, not %q", std::string(option), std::string(value)));
  }
  return n;
}

}  // namespace

Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine out;
  for (const std::string& arg : args) {
    if (arg == "--no-console") {
      out.console = false;
      continue;
    }
    auto eq = arg.find('=');
    std::string_view name = std::string_view(arg).substr(0, eq);
    // Without an equals sign the value is empty, which WholeNumber refuses.
    std::string_view value = eq == std::string::npos ? std::string_view() : std::string_view(arg).substr(eq + 1);
    if (name == "--pgp-handle-cache") {
      out.pgp_handle_cache.max_handles = size_t(KEZ_TRY(WholeNumber(name, value)));
    } else if (name == "--pgp-handle-cache-bytes") {
      out.pgp_handle_cache.max_bytes = size_t(KEZ_TRY(WholeNumber(name, value)));
    } else if (name == "--pgp-handle-cache-idle") {
      out.pgp_handle_cache.max_idle = std::chrono::seconds(int64_t(KEZ_TRY(WholeNumber(name, value))));
    }
  }
  return out;
}

void ApplyCommandLine(const CommandLine& options) {
  log::SetConsole(options.console);
  pgp::SetFfiCacheLimits(options.pgp_handle_cache);
}

}  // namespace kez::app
