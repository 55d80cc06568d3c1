// Running the real gpg and sq from integration tests: a shell line with its input, files, and
// the end of a temporary GnuPG home.
#pragma once
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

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

// A new folder "/tmp/<prefix>-XXXXXX" in `dir` holding an empty private GnuPG home in `home`.
inline void MakeGnupgHome(const std::string& prefix, std::filesystem::path& dir, std::filesystem::path& home) {
  std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
  dir = ::mkdtemp(tmpl.data());
  home = dir / "gnupg";
  std::filesystem::create_directories(home);
  std::filesystem::permissions(home, std::filesystem::perms::owner_all);
}

// gpg on that home, without a terminal.
inline Proc Gpg(const std::filesystem::path& home, const std::string& args, const std::string& input = {}) {
  return Sh("gpg --homedir '" + home.string() + "' --no-tty " + args, input);
}

// Stops the home's agent and removes `dir` (the home or a folder holding it). The agent takes
// its sockets away while it exits, so a removal racing it is tried again.
inline void RemoveGnupgHome(const std::filesystem::path& home, const std::filesystem::path& dir) {
  Sh("gpgconf --homedir '" + home.string() + "' --kill gpg-agent");
  std::error_code ec;
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::filesystem::remove_all(dir, ec);
    if (!ec) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace kez::testing
