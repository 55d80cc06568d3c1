// The SMTP test server of scripts/testenv (aiosmtpd) on a free loopback port: one process per
// server, stopped by the destructor (or with the test process), and what it delivered.
#pragma once
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "util/files.h"
#include "util/text.h"

namespace kez::testsupport {

inline const std::string kPython = "/usr/bin/python3";
inline std::string ServerScript() { return std::string(KEZ_SOURCE_DIR) + "/scripts/testenv/smtp_server.py"; }

struct Delivered {
  std::string eml;
  nlohmann::json meta;
};

class SmtpServer {
 public:
  // `args` go to "smtp_server.py serve" after the spool folder.
  explicit SmtpServer(std::vector<std::string> args) {
    spool_ = fs::temp_directory_path() / ("kez-smtp-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::remove_all(spool_);
    fs::create_directories(spool_);
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // The server ends with the test process, however that ends.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      std::vector<std::string> argv = {kPython, ServerScript(), "serve", "--spool", spool_.string()};
      argv.insert(argv.end(), args.begin(), args.end());
      std::vector<char*> cargv;
      for (auto& a : argv) cargv.push_back(a.data());
      cargv.push_back(nullptr);
      ::execv(kPython.c_str(), cargv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    FILE* f = ::fdopen(out[0], "r");
    char line[128] = {0};
    if (f && std::fgets(line, sizeof line, f)) std::sscanf(line, "PORT %d", &port_);
    if (f) std::fclose(f);
  }
  ~SmtpServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st;
      ::waitpid(pid_, &st, 0);
    }
    std::error_code ec;
    fs::remove_all(spool_, ec);
  }
  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  std::string address() const { return "localhost:" + std::to_string(port_); }

  std::vector<Delivered> Messages() const {
    std::vector<Delivered> out;
    for (int i = 1;; ++i) {
      auto meta = ReadFile(spool_ / (std::to_string(i) + ".json"));
      if (!meta) break;
      auto eml = ReadFile(spool_ / (std::to_string(i) + ".eml"));
      out.push_back({eml ? *eml : "", nlohmann::json::parse(*meta)});
    }
    return out;
  }
  // One record per session that ended with QUIT.
  std::vector<nlohmann::json> Sessions() const {
    std::vector<nlohmann::json> out;
    auto text = ReadFile(spool_ / "sessions.jsonl");
    if (!text) return out;
    for (auto& l : Split(*text, "\n"))
      if (!l.empty()) out.push_back(nlohmann::json::parse(l));
    return out;
  }

 private:
  static inline int counter_ = 0;
  fs::path spool_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace kez::testsupport
