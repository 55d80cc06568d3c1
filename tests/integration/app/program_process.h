// Starting the built program as a child process with its own environment and output files.
#pragma once
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/files.h"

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

// Writes the shipped installation settings with every address the program reaches at start
// (update feed, service) moved to a refusing loopback port, so a test run never leaves the machine.
inline bool WriteLoopbackSettings(const std::filesystem::path& install_dir, const std::filesystem::path& out) {
  auto shipped = kez::ReadFile(install_dir / "conf" / "kestrune.json");
  if (!shipped) return false;
  auto settings = nlohmann::json::parse(*shipped);
  settings["CheckForUpdateUrl"] = "https://127.0.0.1:1/webapp/update.xml";
  settings["KezRestApi"]["BaseUrl"] = "https://127.0.0.1:1/";
  std::ofstream(out) << settings.dump();
  return true;
}

}  // namespace kez::testing
