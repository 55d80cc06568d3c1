// An IMAP server played from a script on a socket pair: it waits for the exact bytes the client
// should send at each step and answers with the step's reply, so a test sees every command the
// client sent and shapes every answer it gets (answers no real server in the suite gives).
#pragma once
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "imap/client.h"
#include "net/stream.h"

namespace kez::testing {

// One step of a script: wait until the client has sent `expect` (whole lines), then reply. A
// step with a `hold` runs it before the reply, so the test decides when the answer comes.
struct Step {
  std::string expect;
  std::string reply;
  std::function<void()> hold = {};
};

class ScriptedServer {
 public:
  ScriptedServer(std::string greeting, std::vector<Step> steps) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    client_fd_ = fds[0];
    server_fd_ = fds[1];
    thread_ = std::thread([this, greeting, steps] {
      Write(greeting);
      for (const auto& s : steps) {
        while (received_.size() < consumed_ + s.expect.size()) {
          char buf[4096];
          ssize_t n = read(server_fd_, buf, sizeof buf);
          if (n <= 0) return;
          received_.append(buf, static_cast<size_t>(n));
        }
        got_.push_back(received_.substr(consumed_, s.expect.size()));
        consumed_ += s.expect.size();
        if (s.hold) s.hold();
        Write(s.reply);
      }
      // End of the script: the server hangs up, as after a BYE.
      shutdown(server_fd_, SHUT_WR);
    });
  }
  ~ScriptedServer() {
    shutdown(server_fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(server_fd_);
  }
  // Hands the client side over (once).
  std::unique_ptr<imap::Client> Open() {
    auto c = imap::Client::Open(net::Stream::Adopt(client_fd_, std::chrono::milliseconds(5000)));
    EXPECT_TRUE(c) << c.error().message;
    return c ? std::move(*c) : nullptr;
  }
  // What the client sent for each step, in order (after the server thread finished).
  std::vector<std::string> Finish() {
    if (thread_.joinable()) thread_.join();
    return got_;
  }

 private:
  void Write(const std::string& s) {
    if (!s.empty()) {
      EXPECT_EQ(write(server_fd_, s.data(), s.size()), static_cast<ssize_t>(s.size()));
    }
  }
  int client_fd_ = -1, server_fd_ = -1;
  std::thread thread_;
  std::string received_;
  size_t consumed_ = 0;
  std::vector<std::string> got_;
};

inline std::vector<std::string> Expected(const std::vector<Step>& steps) {
  std::vector<std::string> out;
  for (const auto& s : steps) out.push_back(s.expect);
  return out;
}

}  // namespace kez::testing
