// The client against a failing or hostile server: LIST answers cut short, responses larger
// than the client will hold, and a large literal handed on without a second copy.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "imap/client.h"

// Live heap bytes allocated through operator new in this test program, and their peak: what a
// server response makes the client hold.
namespace {
std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};

void* Counted(void* p) {
  if (p) {
    int64_t now = g_live += static_cast<int64_t>(malloc_usable_size(p));
    int64_t peak = g_peak.load();
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
  }
  return p;
}
void Release(void* p) {
  if (p) g_live -= static_cast<int64_t>(malloc_usable_size(p));
  std::free(p);
}
}  // namespace

void* operator new(size_t n) {
  void* p = Counted(std::malloc(n ? n : 1));
  if (!p) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return Counted(std::malloc(n ? n : 1)); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return Counted(std::malloc(n ? n : 1)); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, size_t) noexcept { Release(p); }
void operator delete[](void* p, size_t) noexcept { Release(p); }

namespace kez::imap {
namespace {

constexpr size_t kMiB = size_t{1} << 20;

// Starts counting the peak from what is held now; the growth since then is read by Grown().
struct PeakWatch {
  int64_t base;
  PeakWatch() : base(g_live.load()) { g_peak.store(base); }
  int64_t Grown() const { return g_peak.load() - base; }
};

// Writes to the client without holding what it sends: bytes repeated from a small buffer.
class Sender {
 public:
  explicit Sender(int fd) : fd_(fd) {}
  bool Text(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  bool Fill(char c, size_t count) {
    char buf[65536];
    std::fill(std::begin(buf), std::end(buf), c);
    while (count > 0) {
      size_t n = std::min(count, sizeof buf);
      if (!Text(std::string_view(buf, n))) return false;
      count -= n;
    }
    return true;
  }

 private:
  int fd_;
};

// Greets, then answers each command line the client sends with the next script; after the
// last script it hangs up. It stops writing once the client has gone.
class HostileServer {
 public:
  using Script = std::function<void(Sender&)>;
  explicit HostileServer(std::vector<Script> scripts) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    client_fd_ = fds[0];
    server_fd_ = fds[1];
    timeval tv{10, 0};
    setsockopt(server_fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    setsockopt(server_fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this, scripts = std::move(scripts)] {
      Sender out(server_fd_);
      out.Text("* PREAUTH [CAPABILITY IMAP4rev1] ready\r\n");
      std::string in;
      for (const auto& script : scripts) {
        while (in.find("\r\n") == std::string::npos) {
          char buf[1024];
          ssize_t n = ::read(server_fd_, buf, sizeof buf);
          if (n <= 0) return;
          in.append(buf, static_cast<size_t>(n));
        }
        in.erase(0, in.find("\r\n") + 2);
        script(out);
      }
      shutdown(server_fd_, SHUT_WR);
    });
  }
  ~HostileServer() {
    shutdown(server_fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(server_fd_);
  }
  std::unique_ptr<Client> Open(const ClientOptions& options = {}) {
    auto c = Client::Open(net::Stream::Adopt(client_fd_, std::chrono::milliseconds(10000)), options);
    EXPECT_TRUE(c) << c.error().message;
    return c ? std::move(*c) : nullptr;
  }

 private:
  int client_fd_ = -1, server_fd_ = -1;
  std::thread thread_;
};

HostileServer::Script Say(std::string text) {
  return [text = std::move(text)](Sender& out) { out.Text(text); };
}

std::vector<std::string> Names(const std::vector<MailboxInfo>& boxes) {
  std::vector<std::string> out;
  for (const auto& b : boxes) out.push_back(b.name);
  return out;
}

TEST(HostileServer, ListKeepsTheMailboxesReceivedBeforeAnError) {
  const std::string two = "* LIST (\\HasNoChildren) \"/\" INBOX\r\n* LIST (\\Sent) \"/\" \"Sent Items\"\r\n";
  struct Case {
    std::string name;
    std::string reply;  // the server hangs up after it when it holds no tagged answer
    std::vector<std::string> kept;
    bool ok, broken;
    std::string message;  // part of the error's text
  };
  const std::vector<Case> cases = {
      {"answered OK", two + "K1 OK done\r\n", {"INBOX", "Sent Items"}, true, false, ""},
      {"answered NO", two + "K1 NO [UNAVAILABLE] backend down\r\n", {"INBOX", "Sent Items"}, false, false, "backend down"},
      {"answered BAD", "* LIST () \".\" Archive\r\nK1 BAD internal error\r\n", {"Archive"}, false, false, "internal error"},
      {"connection lost", two, {"INBOX", "Sent Items"}, false, true, "closed"},
      {"malformed line", two + "* LIST (\\Noselect \"/\" x\r\nK1 OK done\r\n", {"INBOX", "Sent Items"}, false, true, ""},
      {"refused at once", "K1 NO not now\r\n", {}, false, false, "not now"},
  };
  for (const auto& c : cases) {
    HostileServer server({Say(c.reply)});
    auto client = server.Open();
    ASSERT_TRUE(client);
    auto got = client->ListKeeping();
    EXPECT_EQ(Names(got.mailboxes), c.kept) << c.name;
    EXPECT_EQ(got.status.has_value(), c.ok) << c.name;
    if (!got.status) {
      EXPECT_NE(got.status.error().message.find(c.message), std::string::npos) << c.name << ": " << got.status.error().message;
    }
    EXPECT_EQ(client->Broken(), c.broken) << c.name;
  }
  // The plain form gives the same list on success and only the error otherwise.
  for (const auto& c : {cases[0], cases[1]}) {
    HostileServer server({Say(c.reply)});
    auto client = server.Open();
    ASSERT_TRUE(client);
    auto got = client->List();
    ASSERT_EQ(got.has_value(), c.ok) << c.name;
    if (got) { EXPECT_EQ(Names(*got), c.kept); }
  }
}

TEST(HostileServer, RefusesResponsesOverTheLimit) {
  struct Case {
    std::string name;
    ClientOptions options;
    HostileServer::Script script;
    bool fits;
    int64_t most_held;  // bound on the heap growth while the command ran
  };
  auto literal_of = [](size_t size) {
    return [size](Sender& out) {
      if (out.Text("* 1 FETCH (BODY[] {" + std::to_string(size) + "}\r\n") && out.Fill('m', size)) out.Text(")\r\nK1 OK done\r\n");
    };
  };
  const std::vector<Case> cases = {
      {"7 MiB pieces joined by empty literals", {},
       [](Sender& out) {
         if (!out.Text("* 1 FETCH (BODY[] {0}\r\n")) return;
         for (int i = 0; i < 40; ++i)
           if (!out.Fill('x', 7 * kMiB) || !out.Text(" {0}\r\n")) return;
         out.Text(")\r\nK1 OK done\r\n");
       },
       // The lines between the literals grow one buffer up to the limit; while it moves to
       // its last size both are held, with the line still arriving.
       false, static_cast<int64_t>(2 * Framer::kDefaultMaxResponse + 24 * kMiB)},
      {"a 256 MiB literal announced", {}, literal_of(256 * kMiB), false, static_cast<int64_t>(kMiB)},
      {"a literal over a smaller limit", {.max_response_bytes = 2 * kMiB}, literal_of(3 * kMiB), false,
       static_cast<int64_t>(kMiB)},
      {"a literal under a smaller limit", {.max_response_bytes = 4 * kMiB}, literal_of(3 * kMiB), true,
       static_cast<int64_t>(5 * kMiB)},
  };
  for (const auto& c : cases) {
    HostileServer server({c.script});
    auto client = server.Open(c.options);
    ASSERT_TRUE(client);
    int delivered = 0;
    PeakWatch watch;
    auto st = client->Fetch(SeqSet{1}, {"BODY.PEEK[]"}, false, [&](FetchMessage&& m) {
      const std::string* body = m.Section("");
      EXPECT_TRUE(body && body->size() == 3 * kMiB && body->find_first_not_of('m') == std::string::npos) << c.name;
      ++delivered;
      return Ok();
    });
    EXPECT_LE(watch.Grown(), c.most_held) << c.name;
    EXPECT_EQ(st.has_value(), c.fits) << c.name;
    EXPECT_EQ(delivered, c.fits ? 1 : 0) << c.name;
    EXPECT_EQ(client->Broken(), !c.fits) << c.name;
    if (!st) {
      EXPECT_NE(st.error().message.find("larger than"), std::string::npos) << c.name << ": " << st.error().message;
    }
    client->Close();  // the server stops at its next write
  }
}

// A message body reaches the consumer in the buffer it was read into: the client never holds
// it twice.
TEST(HostileServer, LargeLiteralIsNotCopied) {
  const size_t size = 24 * kMiB;
  HostileServer server({[&](Sender& out) {
    if (out.Text("* 1 FETCH (UID 7 BODY[] {" + std::to_string(size) + "}\r\n") && out.Fill('b', size))
      out.Text(" FLAGS (\\Seen))\r\nK1 OK done\r\n");
  }});
  auto client = server.Open();
  ASSERT_TRUE(client);
  std::string body;
  PeakWatch watch;
  auto st = client->Fetch(SeqSet{1}, {"UID", "FLAGS", "BODY.PEEK[]"}, false, [&](FetchMessage&& m) {
    EXPECT_EQ(m.uid, 7u);
    EXPECT_EQ(m.flags, std::optional<std::vector<std::string>>(std::vector<std::string>{"\\Seen"}));
    if (auto it = m.sections.find(""); it != m.sections.end()) body = std::move(it->second);
    return Ok();
  });
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(body.size(), size);
  EXPECT_EQ(body.find_first_not_of('b'), std::string::npos);
  EXPECT_LT(watch.Grown(), static_cast<int64_t>(size + size / 2));
  EXPECT_FALSE(client->Broken());
}

}  // namespace
}  // namespace kez::imap
