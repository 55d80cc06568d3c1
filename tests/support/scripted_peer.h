// A loopback TCP peer for connection tests: one that accepts and never says a word (a hung
// server), or a small IMAP server that offers no STARTTLS and notes whether a login arrived;
// the latter can also select any mailbox, find every message searched for (each the message <a@x>) and refuse every UID
// COPY, or find none and refuse every APPEND, noting the commands it got.
// As an SMTP server without TLS or AUTH it cuts the connection at a chosen point of the
// dialogue that carries a message, and counts the messages it received whole and accepted.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kez::testing {

class ScriptedPeer {
 public:
  // ImapRefusingAppend: an IMAP server whose folders are empty and that refuses every APPEND
  // with the same NO and no response code (its text ends in the time it took, which changes).
  enum class Mode { Silent, ImapWithoutStartTls, ImapRefusingCopy, ImapRefusingAppend, Smtp };
  // Where the SMTP peer closes the connection without answering: at MAIL FROM; at DATA, once
  // every RCPT was accepted; right after its 354, while the message is being written; once the
  // final "." arrived; or after its 250 to the message (the QUIT gets no answer). Never: it
  // answers everything.
  enum class SmtpCut { Never, AtMail, AtData, InBody, AfterEnd, AfterAccept };

  explicit ScriptedPeer(SmtpCut cut) : ScriptedPeer(Mode::Smtp, cut) {}
  explicit ScriptedPeer(Mode mode, SmtpCut cut = SmtpCut::Never) : mode_(mode), cut_(cut) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(listen_fd_, 64) == 0 &&
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
    thread_ = std::jthread([this](std::stop_token st) { Run(st); });
  }
  ~ScriptedPeer() {
    thread_.request_stop();
    thread_.join();
    for (int fd : conns_) ::close(fd);
    ::close(listen_fd_);
  }

  uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }
  bool login_seen() const { return login_seen_.load(); }
  // SMTP: messages whose final "." arrived, and those answered with 250.
  int messages_ended() const { return ended_.load(); }
  int messages_accepted() const { return accepted_messages_.load(); }
  // Every command line received after the tag (SMTP: every command line), in order.
  std::vector<std::string> commands() {
    std::lock_guard lk(mu_);
    return commands_;
  }

 private:
  void Run(std::stop_token st) {
    std::vector<std::string> pending;
    while (!st.stop_requested()) {
      std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}};
      for (int fd : conns_) fds.push_back({fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        int c = ::accept(listen_fd_, nullptr, nullptr);
        if (c >= 0) {
          ++accepted_;
          conns_.push_back(c);
          pending.emplace_back();
          if (mode_ == Mode::Smtp) Say(c, "220 peer ready\r\n");
          else if (mode_ != Mode::Silent) Say(c, "* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready\r\n");
        }
      }
      std::vector<int> cut;
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        char buf[65536];
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0 || mode_ == Mode::Silent) continue;
        std::string& in = pending[i - 1];
        in.append(buf, static_cast<size_t>(n));
        size_t start = 0;
        for (size_t eol; (eol = in.find("\r\n", start)) != std::string::npos; start = eol + 2) {
          const std::string line = in.substr(start, eol - start);
          if (mode_ != Mode::Smtp) {
            Answer(fds[i].fd, line);
          } else if (!AnswerSmtp(fds[i].fd, line)) {
            cut.push_back(fds[i].fd);
            break;
          }
        }
        in.erase(0, start);
      }
      // A cut connection goes at once; whatever it still had unread is dropped with it.
      for (int fd : cut) {
        auto it = std::find(conns_.begin(), conns_.end(), fd);
        pending.erase(pending.begin() + (it - conns_.begin()));
        conns_.erase(it);
        in_data_.erase(fd);
        ::close(fd);
      }
    }
  }

  // One line of an SMTP dialogue; false when the connection is to be cut here.
  bool AnswerSmtp(int fd, const std::string& line) {
    if (in_data_[fd]) {
      if (line != ".") return true;
      in_data_[fd] = false;
      ++ended_;
      if (cut_ == SmtpCut::AfterEnd) return false;
      ++accepted_messages_;
      Say(fd, "250 queued\r\n");
      return cut_ != SmtpCut::AfterAccept;
    }
    {
      std::lock_guard lk(mu_);
      commands_.push_back(line);
    }
    auto is = [&](const char* verb) { return line.rfind(verb, 0) == 0; };
    if (is("EHLO") || is("HELO")) {
      Say(fd, "250 peer\r\n");
    } else if (is("MAIL FROM")) {
      if (cut_ == SmtpCut::AtMail) return false;
      Say(fd, "250 sender ok\r\n");
    } else if (is("RCPT TO")) {
      Say(fd, "250 recipient ok\r\n");
    } else if (is("DATA")) {
      if (cut_ == SmtpCut::AtData) return false;
      Say(fd, "354 go ahead\r\n");
      if (cut_ == SmtpCut::InBody) return false;
      in_data_[fd] = true;
    } else if (is("QUIT")) {
      Say(fd, "221 bye\r\n");
    } else if (is("RSET") || is("NOOP")) {
      Say(fd, "250 ok\r\n");
    } else {
      Say(fd, "502 unknown\r\n");
    }
    return true;
  }

  void Answer(int fd, const std::string& line) {
    const std::string tag = line.substr(0, line.find(' '));
    const std::string rest = line.size() > tag.size() ? line.substr(tag.size() + 1) : "";
    {
      std::lock_guard lk(mu_);
      commands_.push_back(rest);
    }
    if (mode_ == Mode::ImapRefusingCopy) {
      if (rest.rfind("SELECT", 0) == 0) {
        Say(fd, "* 3 EXISTS\r\n* OK [UIDVALIDITY 1] ok\r\n* OK [UIDNEXT 4] ok\r\n" + tag + " OK [READ-WRITE] done\r\n");
        return;
      }
      if (rest.rfind("UID SEARCH", 0) == 0) {  // every message asked about is there, none deleted
        Say(fd, "* SEARCH 2\r\n" + tag + " OK done\r\n");
        return;
      }
      if (rest.rfind("UID FETCH", 0) == 0) {  // ... and is the message <a@x>
        const std::string uid = rest.substr(10, rest.find(' ', 10) - 10);
        const std::string header = "Message-ID: <a@x>\r\n\r\n";
        Say(fd, "* " + uid + " FETCH (UID " + uid + " BODY[HEADER.FIELDS (MESSAGE-ID)] {" +
                    std::to_string(header.size()) + "}\r\n" + header + ")\r\n" + tag + " OK done\r\n");
        return;
      }
      if (rest.rfind("UID COPY", 0) == 0) {
        Say(fd, tag + " NO copy refused\r\n");
        return;
      }
      if (rest.rfind("UID STORE", 0) == 0 || rest.rfind("EXPUNGE", 0) == 0 || rest.rfind("NOOP", 0) == 0) {
        Say(fd, tag + " OK done\r\n");
        return;
      }
    }
    if (mode_ == Mode::ImapRefusingAppend) {
      if (rest.rfind("SELECT", 0) == 0 || rest.rfind("EXAMINE", 0) == 0) {
        Say(fd, "* 0 EXISTS\r\n* OK [UIDVALIDITY 1] ok\r\n* OK [UIDNEXT 1] ok\r\n" + tag + " OK done\r\n");
        return;
      }
      if (rest.rfind("UID SEARCH", 0) == 0) {
        Say(fd, "* SEARCH\r\n" + tag + " OK done\r\n");
        return;
      }
      if (rest.rfind("APPEND", 0) == 0) {  // before the literal: the client waits for "+"
        Say(fd, tag + " NO Refused by the site's policy (0.00" + std::to_string(++appends_ % 10) + " secs).\r\n");
        return;
      }
      if (rest.rfind("NOOP", 0) == 0 || rest.rfind("ENABLE", 0) == 0 || rest.rfind("ID", 0) == 0) {
        Say(fd, tag + " OK done\r\n");
        return;
      }
    }
    if (rest.rfind("CAPABILITY", 0) == 0) {
      Say(fd, "* CAPABILITY IMAP4rev1 AUTH=PLAIN\r\n" + tag + " OK done\r\n");
    } else if (rest.rfind("LOGIN", 0) == 0 || rest.rfind("AUTHENTICATE", 0) == 0) {
      login_seen_ = true;
      Say(fd, tag + " OK logged in\r\n");
    } else if (rest.rfind("LOGOUT", 0) == 0) {
      Say(fd, "* BYE bye\r\n" + tag + " OK done\r\n");
    } else {
      Say(fd, tag + " BAD unknown\r\n");
    }
  }

  static void Say(int fd, const std::string& s) { (void)!::write(fd, s.data(), s.size()); }

  Mode mode_;
  SmtpCut cut_;
  std::map<int, bool> in_data_;
  std::atomic<int> ended_{0};
  int appends_ = 0;
  std::atomic<int> accepted_messages_{0};
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::vector<int> conns_;
  std::atomic<int> accepted_{0};
  std::atomic<bool> login_seen_{false};
  std::mutex mu_;
  std::vector<std::string> commands_;
  std::jthread thread_;
};

}  // namespace kez::testing
