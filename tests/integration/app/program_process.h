// Starting the built program as a child process with its own environment and output files.
#pragma once
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_service.h"
#include "support/loaded_wait.h"
#include "util/files.h"

namespace kez::testing {

// Forks and runs `program` with exactly `env`, its standard output and error appended to the
// two files; with `open_files`, the child's open-files limit (soft and hard) is lowered to it
// first, for the program only. Returns the child's id (negative when fork failed).
inline pid_t SpawnProgram(const std::filesystem::path& program, std::vector<std::string> env,
                          const std::filesystem::path& out, const std::filesystem::path& err, rlim_t open_files = 0) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (open_files) {
    rlimit rl{open_files, open_files};
    if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) std::_Exit(126);
  }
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

// One run folder of the built program: HOME, configuration, cache and temporary folder (TMPDIR)
// below it, a settings file with every address on a refusing loopback port, start and quit, and
// the files it writes. What the program leaves or clears in its temporary folder (uploads, key
// exports, remembered passphrases) touches no other run's files.
// The program is killed and the folder removed when the run object goes.
class ProgramRun {
 public:
  explicit ProgramRun(const std::string& prefix)
      : install_(std::filesystem::path(KEZ_BINARY_DIR) / "install"),
        root_(std::filesystem::temp_directory_path() / (prefix + "-" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "home");
    std::filesystem::create_directories(TempDir());
    ready_ = std::filesystem::exists(install_ / "kestrune") && WriteLoopbackSettings(install_, Settings());
  }
  ~ProgramRun() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;

  // The program is built and the settings file written.
  bool Ready() const { return ready_; }

  bool Start(const std::vector<std::string>& extra_env = {}, rlim_t open_files = 0) {
    pid_ = Spawn(extra_env, open_files);
    return pid_ > 0;
  }
  // Another process of the program on the same folders, not tracked by this run (the caller
  // waits for it); its output goes to the same files.
  pid_t Spawn(const std::vector<std::string>& extra_env = {}, rlim_t open_files = 0) const {
    std::vector<std::string> env = {"HOME=" + (root_ / "home").string(), "XDG_CONFIG_HOME=" + (root_ / "config").string(),
                                    "XDG_CACHE_HOME=" + (root_ / "cache").string(), "PATH=/usr/bin:/bin",
                                    "TMPDIR=" + TempDir().string(), "KESTRUNE_SETTINGS=" + Settings().string()};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    return SpawnProgram(install_ / "kestrune", env, root_ / "stdout.txt", root_ / "stderr.txt", open_files);
  }
  pid_t Pid() const { return pid_; }
  // The program's peak resident size so far (VmHWM), in KiB; 0 when it cannot be read.
  int64_t PeakKiB() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
    return 0;
  }
  // Quits the program as the menu does: its wait status, and how long it took to end.
  std::pair<int, std::chrono::milliseconds> Stop() {
    const auto start = std::chrono::steady_clock::now();
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return {status, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)};
  }
  // Waits until `done` holds, for as long as a loaded machine may need (the wait ends on `done`,
  // the program's own signal); false when the limit passed or the program ended first.
  bool WaitUntil(const std::function<bool()>& done, std::chrono::seconds limit = kez::testing::kLoadedWait) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // The wait status once the program ended by itself, or none after the limit.
  std::optional<int> WaitExit(std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
  }

  const std::filesystem::path& Root() const { return root_; }
  std::filesystem::path Settings() const { return root_ / "kestrune.json"; }
  std::filesystem::path TempDir() const { return root_ / "tmp"; }
  // Points the settings file at the fake service: its address and client credentials, and
  // `ca_file` (the fake's CA, or a bundle holding it) as the extra trust store; `more` edits the
  // same document before it is written.
  void UseFakeService(const fakes::FakeService& fake, const std::string& ca_file,
                      const std::function<void(nlohmann::json&)>& more = {}) {
    auto doc = nlohmann::json::parse(kez::ReadFile(Settings()).value_or("{}"));
    doc["KezRestApi"]["BaseUrl"] = fake.BaseUrl();
    doc["KezRestApi"]["ClientId"] = fakes::FakeService::kClientId;
    doc["KezRestApi"]["ClientSecret"] = fakes::FakeService::kClientSecret;
    doc["CaFile"] = ca_file;
    if (more) more(doc);
    std::ofstream(Settings()) << doc.dump();
  }
  // Writes the login of an earlier session into the program's database (the program stopped):
  // the service's tokens for `owner`, issued by `fake`, and the client token the web application
  // sends. The caller adds the user's own rows.
  void SeedLogin(fakes::FakeService& fake, int64_t owner, const std::string& client_token) const {
    auto tokens = fake.Login();
    SQLite::Database db(Database().string(), SQLite::OPEN_READWRITE);
    db.exec("PRAGMA busy_timeout=10000");
    SQLite::Statement token(db,
                            "INSERT INTO oauth_access_tokens (resource_owner_id, server_token, server_refresh_token, "
                            "client_token, expires_in, created_at) VALUES (?, ?, ?, ?, 3600, ?)");
    token.bind(1, owner);
    token.bind(2, tokens.access);
    token.bind(3, tokens.refresh);
    token.bind(4, client_token);
    token.bind(5, static_cast<int64_t>(std::time(nullptr)));
    token.exec();
  }
  // Runs `sql` on the program's database.
  void Exec(const std::string& sql) const {
    SQLite::Database db(Database().string(), SQLite::OPEN_READWRITE);
    db.exec("PRAGMA busy_timeout=10000");
    db.exec(sql);
  }
  std::filesystem::path LogFile() const { return root_ / "cache" / "Kestrune" / "Logs" / "kez.log"; }
  std::filesystem::path Database() const { return root_ / "config" / "Kestrune" / "database" / "kez_db.sqlite"; }
  std::string Log() const { return kez::ReadFile(LogFile()).value_or(""); }
  std::string Stderr() const { return kez::ReadFile(root_ / "stderr.txt").value_or(""); }

 private:
  std::filesystem::path install_, root_;
  bool ready_ = false;
  pid_t pid_ = -1;
};

}  // namespace kez::testing
