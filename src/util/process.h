// Runs another program by absolute path with an argument vector (no shell, no search path),
// feeding it standard input and collecting what it writes.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace kez {

struct ProcessResult {
  int exit_status = -1;  // -1 when the program was ended by a signal
  std::string output;    // standard output, with standard error too when merged
  bool Succeeded() const { return exit_status == 0; }
};

enum class StderrMode { Merge, Inherit, Discard };

// argv[0] must be an absolute path. `input` is written to the program's standard input, which
// is then closed (large inputs are fine: reading and writing are interleaved). Fails with
// ErrorKind::NotFound when the program cannot be started at all.
Result<ProcessResult> RunProgram(const std::vector<std::string>& argv, std::string_view input = {},
                                 StderrMode err = StderrMode::Merge);

}  // namespace kez
