// Options of the program's command line: the console output and the bounds of the OpenPGP
// handle cache. Main applies them before anything else starts.
#pragma once
#include <string>
#include <vector>

#include "pgp/ffi_cache_limits.h"
#include "util/result.h"

namespace kez::app {

struct CommandLine {
  bool console = true;               // --no-console switches the log lines on standard output off
  pgp::FfiCacheLimits pgp_handle_cache;  // --pgp-handle-cache=N, -bytes=N, -idle=SECONDS
};

// Reads the arguments after the program name. Words that are not options of the program are
// passed over, as before there were any; an option of the program with a value that is not a
// whole number is an error naming it.
Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args);

// Hands the options to the modules that keep them.
void ApplyCommandLine(const CommandLine& options);

}  // namespace kez::app
