// A loopback TCP relay in front of a server (TLS passes through it untouched) that holds back a
// connection's server-to-client bytes once that connection has carried a given amount, or once
// its client has sent a given text (plain connections only), until the test releases it: a
// download caught midway, at a point the test chooses by size rather than by time, or a command
// that the server carries out while its answer never reaches the client. It can also rewrite the
// server's lines on their way (plain connections only), as another server would have sent them.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.h"

namespace kez::testing {

class HeldProxy {
 public:
  // Relays to 127.0.0.1:`upstream`; a connection that carried `hold_after` bytes from the server
  // is held (0: none is).
  HeldProxy(uint16_t upstream, uint64_t hold_after) : upstream_(upstream), hold_after_(hold_after) { Listen(); }
  // Relays to 127.0.0.1:`upstream`; the first connection whose client sends `client_text` is held
  // from then on (what the server answers to that text included).
  HeldProxy(uint16_t upstream, std::string client_text)
      : upstream_(upstream), hold_after_(0), client_text_(std::move(client_text)) {
    Listen();
  }
  // Relays to 127.0.0.1:`upstream`, holding nothing, each line the server sends passed through
  // `rewrite` first (the bytes of literals, message bodies, pass as they came).
  using LineRewrite = std::function<std::string(const std::string& line)>;
  HeldProxy(uint16_t upstream, LineRewrite rewrite)
      : upstream_(upstream), hold_after_(0), rewrite_(std::move(rewrite)) {
    Listen();
  }
  ~HeldProxy() {
    thread_.request_stop();
    thread_.join();
    for (auto& p : pairs_) {
      ::close(p.client);
      ::close(p.server);
    }
    ::close(listen_fd_);
  }
  HeldProxy(const HeldProxy&) = delete;
  HeldProxy& operator=(const HeldProxy&) = delete;

  uint16_t port() const { return port_; }
  // A connection is held now.
  bool holding() const { return holding_.load(); }
  // Lets every held connection go on; none is held again.
  void Release() {
    hold_after_ = 0;
    released_ = true;
  }
  // Closes every held connection at both ends, so its client's next read fails at once (as when
  // its server goes away, whatever the machine's speed); none is held again.
  void Cut() {
    hold_after_ = 0;
    cut_ = true;
  }

 private:
  void Listen() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = LoopbackAddress(0);
    socklen_t len = sizeof a;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(listen_fd_, 64) == 0 &&
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
    thread_ = std::jthread([this](std::stop_token st) { Run(st); });
  }
  struct Pair {
    int client = -1, server = -1;
    uint64_t from_server = 0;
    bool held = false;
    std::string sent_tail;  // the client's latest bytes, where the text may begin
    std::string line;          // the server's line read so far, when lines are rewritten
    uint64_t literal_left = 0;  // bytes of a literal still to pass as they came
  };
  static bool Relay(int from, int to, uint64_t* counted, std::string* seen = nullptr) {
    char buf[16384];
    ssize_t n = ::recv(from, buf, sizeof buf, 0);
    if (n <= 0) return false;
    if (seen) seen->append(buf, static_cast<size_t>(n));
    for (ssize_t at = 0; at < n;) {
      ssize_t w = ::send(to, buf + at, n - at, MSG_NOSIGNAL);
      if (w <= 0) return false;
      at += w;
    }
    if (counted) *counted += static_cast<uint64_t>(n);
    return true;
  }
  // The announced length of a literal that ends the line ("{12}\r\n", "{12+}\r\n"), or 0.
  static uint64_t LiteralAtEnd(const std::string& line) {
    static const std::regex literal(R"(\{(\d+)\+?\}\r\n$)");
    std::smatch m;
    return std::regex_search(line, m, literal) ? std::stoull(m[1]) : 0;
  }
  // The server's bytes to the client with each whole line rewritten.
  bool RelayRewritten(Pair& p) {
    char buf[16384];
    ssize_t n = ::recv(p.server, buf, sizeof buf, 0);
    if (n <= 0) return false;
    std::string out;
    for (ssize_t i = 0; i < n; ++i) {
      if (p.literal_left > 0) {
        out += buf[i];
        --p.literal_left;
        continue;
      }
      p.line += buf[i];
      if (!p.line.ends_with("\r\n")) continue;
      out += rewrite_(p.line);
      p.literal_left = LiteralAtEnd(p.line);
      p.line.clear();
    }
    for (size_t at = 0; at < out.size();) {
      ssize_t w = ::send(p.client, out.data() + at, out.size() - at, MSG_NOSIGNAL);
      if (w <= 0) return false;
      at += static_cast<size_t>(w);
    }
    p.from_server += static_cast<uint64_t>(n);
    return true;
  }
  // Whether the client of `p` has now sent the text (the first connection to do so only).
  bool SentText(Pair& p) {
    if (client_text_.empty() || text_seen_ || released_ || cut_) return false;
    if (p.sent_tail.find(client_text_) != std::string::npos) {
      text_seen_ = true;
      return true;
    }
    if (p.sent_tail.size() > client_text_.size()) p.sent_tail.erase(0, p.sent_tail.size() - client_text_.size());
    return false;
  }
  void Run(std::stop_token st) {
    while (!st.stop_requested()) {
      if (released_) {
        for (auto& p : pairs_) p.held = false;
        holding_ = false;
      }
      if (cut_) {
        std::vector<Pair> open;
        for (auto& p : pairs_) {
          if (!p.held) {
            open.push_back(p);
            continue;
          }
          ::shutdown(p.client, SHUT_RDWR);
          ::close(p.client);
          ::close(p.server);
        }
        pairs_.swap(open);
        holding_ = false;
      }
      std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}};
      for (auto& p : pairs_) {
        fds.push_back({p.client, POLLIN, 0});
        fds.push_back({p.server, static_cast<short>(p.held ? 0 : POLLIN), 0});
      }
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      std::vector<Pair> open;
      for (size_t i = 0; i < pairs_.size(); ++i) {
        Pair& p = pairs_[i];
        bool ok = true;
        if (fds[1 + 2 * i].revents & (POLLIN | POLLHUP | POLLERR)) {
          ok = Relay(p.client, p.server, nullptr, client_text_.empty() ? nullptr : &p.sent_tail);
          if (ok && SentText(p)) {
            p.held = true;
            holding_ = true;
          }
        }
        if (ok && !p.held && fds[2 + 2 * i].revents & (POLLIN | POLLHUP | POLLERR)) {
          ok = rewrite_ ? RelayRewritten(p) : Relay(p.server, p.client, &p.from_server);
          if (ok && hold_after_ && p.from_server >= hold_after_) {
            p.held = true;
            holding_ = true;
          }
        }
        if (ok) {
          open.push_back(p);
        } else {
          ::close(p.client);
          ::close(p.server);
        }
      }
      pairs_.swap(open);
      if (fds[0].revents & POLLIN) Accept();
    }
  }
  void Accept() {
    int c = ::accept(listen_fd_, nullptr, nullptr);
    if (c < 0) return;
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = LoopbackAddress(upstream_);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(s);
      ::close(c);
      return;
    }
    pairs_.push_back({c, s});
  }

  uint16_t upstream_;
  std::atomic<uint64_t> hold_after_;
  std::atomic<bool> holding_{false}, released_{false}, cut_{false};
  const std::string client_text_;
  const LineRewrite rewrite_;
  bool text_seen_ = false;  // the relay thread's own
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::vector<Pair> pairs_;  // the relay thread's own
  std::jthread thread_;
};

}  // namespace kez::testing
