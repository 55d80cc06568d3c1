// Starting the built program as a child process with its own environment and output files.
#pragma once
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace kez::testing {

// Forks and runs `program` with exactly `env`, its standard output and error appended to the
// two files. Returns the child's id (negative when fork failed).
inline pid_t SpawnProgram(const std::filesystem::path& program, std::vector<std::string> env,
                          const std::filesystem::path& out, const std::filesystem::path& err) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  std::freopen(out.c_str(), "a", stdout);
  std::freopen(err.c_str(), "a", stderr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string prog = program.string();
  char* argv[] = {prog.data(), nullptr};
  ::execve(prog.c_str(), argv, envp.data());
  std::_Exit(127);
}

}  // namespace kez::testing
