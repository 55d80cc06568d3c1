// A loopback TCP gate in front of another local server: while open it passes every connection
// through to the server unchanged (TLS included); while shut its port refuses new connections,
// as a server that is down or a firewall that rejects them would (connections already through
// go on). The port stays the same across shutting and opening again.
//
//   TcpGate gate(smtp.port());    // open
//   gate.Shut();                  // connections to gate.port() are refused from here on
//   gate.ShutAfter(1);            // open for one more connection, shut from the moment it came
//   gate.Open();
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "support/loopback.h"

namespace kez::testsupport {

class TcpGate {
 public:
  explicit TcpGate(uint16_t upstream_port) : upstream_port_(upstream_port) {
    if (!Listen()) return;
    thread_ = std::jthread([this](std::stop_token st) { Run(st); });
  }
  ~TcpGate() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    CutAll();
    if (listen_fd_ >= 0) ::close(listen_fd_);
  }
  TcpGate(const TcpGate&) = delete;
  TcpGate& operator=(const TcpGate&) = delete;

  bool ok() const { return port_ != 0; }
  uint16_t port() const { return port_; }
  // Connections passed through so far.
  int passed() const { return passed_.load(); }

  // Both return once the gate is in the asked state.
  void Shut() {
    pass_left_ = -1;
    Want(false);
  }
  void Open() {
    pass_left_ = -1;
    Want(true);
  }
  // Opens the gate for the next `n` connections; it shuts as it takes the last of them, before
  // any byte of it is passed on.
  void ShutAfter(int n) {
    pass_left_ = n;
    Want(true);
  }

 private:
  struct Pair {
    int client;
    int server;
  };

  bool Listen() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) return false;
    const int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = kez::testing::LoopbackAddress(port_);
    socklen_t len = sizeof a;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 64) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ::close(listen_fd_);
      listen_fd_ = -1;
      return false;
    }
    port_ = ntohs(a.sin_port);
    return true;
  }


  void Want(bool open) {
    wanted_open_ = open;
    while (is_open_.load() != open && thread_.joinable()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  void CutAll() {
    for (const Pair& p : pairs_) {
      ::close(p.client);
      ::close(p.server);
    }
    pairs_.clear();
  }

  // Applies the wanted state: a shut gate has no listening socket at all, so a connection
  // attempt gets a refusal at once instead of waiting in a backlog.
  void Settle() {
    const bool open = wanted_open_.load();
    if (open == is_open_.load()) return;
    if (open) {
      if (!Listen()) return;
    } else {
      ::close(listen_fd_);
      listen_fd_ = -1;
    }
    is_open_ = open;
  }

  void Accept() {
    const int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in up = kez::testing::LoopbackAddress(upstream_port_);
    if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&up), sizeof up) != 0) {
      ::close(c);
      if (s >= 0) ::close(s);
      return;
    }
    ++passed_;
    pairs_.push_back({c, s});
    if (pass_left_.load() > 0 && --pass_left_ == 0) {
      wanted_open_ = false;
      Settle();
    }
  }

  // Moves what one side sent to the other; false when the pair is to be closed.
  static bool Pass(int from, int to) {
    char buf[65536];
    const ssize_t n = ::read(from, buf, sizeof buf);
    if (n <= 0) return false;
    for (ssize_t at = 0; at < n;) {
      const ssize_t w = ::write(to, buf + at, static_cast<size_t>(n - at));
      if (w <= 0) return false;
      at += w;
    }
    return true;
  }

  void Run(std::stop_token st) {
    while (!st.stop_requested()) {
      Settle();
      std::vector<pollfd> fds;
      if (listen_fd_ >= 0) fds.push_back({listen_fd_, POLLIN, 0});
      const size_t first_pair = fds.size();
      for (const Pair& p : pairs_) {
        fds.push_back({p.client, POLLIN, 0});
        fds.push_back({p.server, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      std::vector<size_t> ended;
      for (size_t i = 0; i < pairs_.size(); ++i) {
        const pollfd& c = fds[first_pair + 2 * i];
        const pollfd& s = fds[first_pair + 2 * i + 1];
        bool alive = true;
        if (c.revents & (POLLIN | POLLHUP | POLLERR)) alive = Pass(pairs_[i].client, pairs_[i].server);
        if (alive && (s.revents & (POLLIN | POLLHUP | POLLERR))) alive = Pass(pairs_[i].server, pairs_[i].client);
        if (!alive) ended.push_back(i);
      }
      for (auto it = ended.rbegin(); it != ended.rend(); ++it) {
        ::close(pairs_[*it].client);
        ::close(pairs_[*it].server);
        pairs_.erase(pairs_.begin() + static_cast<std::ptrdiff_t>(*it));
      }
      if (first_pair == 1 && (fds[0].revents & POLLIN)) Accept();
    }
  }

  const uint16_t upstream_port_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::vector<Pair> pairs_;  // owned by the gate's thread once it runs
  std::atomic<bool> wanted_open_{true};
  std::atomic<bool> is_open_{true};
  std::atomic<int> passed_{0};
  std::atomic<int> pass_left_{-1};  // connections until the gate shuts itself; -1: no limit
  std::jthread thread_;
};

}  // namespace kez::testsupport
