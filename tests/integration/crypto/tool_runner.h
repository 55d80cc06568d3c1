// Running the real gpg and sq from the interop tests: a shell line with its input, and files.
#pragma once
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace kez::testing {

struct Proc {
  int status;
  std::string out;
};

// Runs a shell command line built by the test itself (fixed programs, paths from mkdtemp).
inline Proc Sh(const std::string& cmd, const std::string& input = {}) {
  namespace fs = std::filesystem;
  fs::path in = fs::temp_directory_path() / ("kez-it-in-" + std::to_string(::getpid()));
  { std::ofstream(in, std::ios::binary) << input; }
  std::string full = "(" + cmd + ") < '" + in.string() + "' 2>&1";
  FILE* p = ::popen(full.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = ::pclose(p);
  fs::remove(in);
  return {WEXITSTATUS(st), out};
}

inline void WriteFile(const std::filesystem::path& p, const std::string& s) {
  std::ofstream(p, std::ios::binary) << s;
}

}  // namespace kez::testing
