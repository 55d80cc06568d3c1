// Stream over socketpairs and loopback sockets: line reading, exact reads, deadlines,
// interruption and address splitting.
#include "net/stream.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

namespace kez::net {
namespace {

// A socketpair with a Stream on one end and a bare descriptor on the other, so a test can play the
// peer byte by byte. Only the peer end is closed here; the other is handed to Stream::Adopt.
struct Pair {
  std::unique_ptr<Stream> s;
  int peer = -1;
  Pair(Millis timeout = Millis(2000)) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    s = Stream::Adopt(fds[0], timeout);
    peer = fds[1];
  }
  // A test that closes the peer itself sets it to -1, otherwise this would close the number a
  // second time, perhaps after it was given to another file.
  ~Pair() {
    if (peer >= 0) ::close(peer);
  }
  // A failed ASSERT leaves only this helper, not the calling test.
  void Send(std::string_view d) { ASSERT_EQ(::write(peer, d.data(), d.size()), (ssize_t)d.size()); }
};

TEST(StreamTest, ReadsLinesWithEitherLineEndAndKeepsTheRest) {
  Pair p;
  // Everything arrives in one write, so the stream must keep what follows each line. The "\r\n"
  // right after "bare\n" is an empty line, and the five bytes after "literal{5}" have no line end
  // of their own.
  p.Send("220 hello\r\nbare\n\r\nliteral{5}\r\nabcdeTAIL");
  EXPECT_EQ(*p.s->ReadLine(), "220 hello");
  EXPECT_EQ(*p.s->ReadLine(), "bare");
  EXPECT_EQ(*p.s->ReadLine(), "");
  EXPECT_EQ(*p.s->ReadLine(), "literal{5}");
  EXPECT_EQ(*p.s->ReadExactly(5), "abcde");
  EXPECT_EQ(p.s->Buffered(), 4u);
  char buf[16];
  auto n = p.s->ReadSome(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "TAIL");
}

// The 11 bytes come one at a time, so even "\r" and "\n" arrive in separate writes.
TEST(StreamTest, LineSplitAcrossManyWritesIsJoined) {
  Pair p;
  std::thread w([&] {
    for (char c : std::string("slow line\r\n")) {
      ASSERT_EQ(::write(p.peer, &c, 1), 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  auto line = p.s->ReadLine();
  // The join comes before the assertion, because leaving the test with a joinable thread would
  // terminate the process.
  w.join();
  ASSERT_TRUE(line) << line.error().message;
  EXPECT_EQ(*line, "slow line");
}

TEST(StreamTest, ReadFailsAtTheDeadlineWhenThePeerStalls) {
  Pair p(Millis(100));
  p.Send("partial without end");
  auto line = p.s->ReadLine();
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().kind, ErrorKind::Timeout);
  EXPECT_EQ(line.error().message, "i/o timeout");
}

TEST(StreamTest, PeerCloseEndsReads) {
  Pair p;
  p.Send("no line end");
  ::close(p.peer);
  p.peer = -1;
  auto line = p.s->ReadLine();
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().message, "EOF");
  char buf[4];
  auto n = p.s->ReadSome(buf, 4);  // the buffered bytes were not lost by the failed line
  ASSERT_TRUE(n);
  // Only the first four of the 11 buffered bytes fit into buf.
  EXPECT_EQ(std::string(buf, *n), "no l");
}

TEST(StreamTest, OverlongLineIsRefused) {
  Pair p;
  p.Send(std::string(100, 'x') + "\r\n");
  // The line has 100 characters against a limit of 50, and the kind must be Protocol, which sets
  // it apart from a timeout.
  auto line = p.s->ReadLine(50);
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().kind, ErrorKind::Protocol);
}

// The read's own deadline is far away, so only the interrupt can end it within the wait; a
// reader that is still blocked is freed by closing the peer, so the test ends either way.
TEST(StreamTest, InterruptWakesABlockedReader) {
  Pair p(Millis(60000));
  // Waiting on a future can be limited in time while a join cannot, so a reader that never wakes
  // shows up as a failure instead of a hang.
  std::promise<Result<std::string>> done;
  auto result = done.get_future();
  std::thread r([&] { done.set_value(p.s->ReadLine()); });
  // This gives the reader time to enter the blocking read; the check below confirms that it has
  // not returned.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // This must not be an ASSERT, as an early return would destroy the thread r before it is joined.
  EXPECT_NE(result.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "the read did not block";
  auto interrupted = std::chrono::steady_clock::now();
  p.s->Interrupt();
  bool woke = result.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  auto waited = std::chrono::steady_clock::now() - interrupted;
  if (!woke) {
    ::close(p.peer);
    p.peer = -1;
  }
  r.join();
  ASSERT_TRUE(woke) << "the reader was still blocked 5 s after the interrupt";
  EXPECT_LT(waited, std::chrono::seconds(2));
  auto got = result.get();
  ASSERT_FALSE(got);
  // An interrupt looks to the reader like the peer closing, with "EOF" as the message, and not
  // like a timeout.
  EXPECT_EQ(got.error().kind, ErrorKind::Network) << got.error().message;
  EXPECT_EQ(got.error().message, "EOF");
}

TEST(StreamTest, WriteReachesThePeerAndFailsAfterClose) {
  Pair p;
  ASSERT_TRUE(p.s->WriteAll("EHLO localhost\r\n"));
  char buf[64];
  auto n = ::read(p.peer, buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n), "EHLO localhost\r\n");
  ::close(p.peer);
  p.peer = -1;
  // A peer gone: the first write may still be buffered by the kernel, a later one fails.
  Status st = Ok();
  // Up to 100 blocks of 65536 bytes, about 6.5 MB, are offered; the loop stops at the first error.
  for (int i = 0; i < 100 && st; ++i) st = p.s->WriteAll(std::string(65536, 'x'));
  EXPECT_FALSE(st);
}

TEST(StreamTest, WriteFailsAtTheDeadlineWhenThePeerDoesNotRead) {
  Pair p(Millis(100));
  Status st = Ok();
  // Nobody reads, so the socket buffer fills and a write has to wait until the 100 ms run out. The
  // upper bound of about 65 MB only keeps the loop finite.
  for (int i = 0; i < 1000 && st; ++i) st = p.s->WriteAll(std::string(65536, 'x'));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, ErrorKind::Timeout);
}

TEST(StreamTest, StartTlsRefusesBytesReceivedBeforeTheUpgrade) {
  Pair p;
  // Both lines go out in one write, so reading the first leaves the second in the buffer. If the
  // upgrade kept it, plain text sent before TLS would be taken for an answer from inside the
  // encrypted session.
  p.Send("220 go ahead\r\n250 injected\r\n");
  ASSERT_TRUE(p.s->ReadLine());
  auto st = p.s->StartTls({});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, ErrorKind::Protocol);
}

// Brackets around an IPv6 address are removed, and the port must be a whole number from 1 to
// 65535, so 65536 is just out of range.
TEST(StreamTest, SplitAddress) {
  struct Case {
    std::string in;
    bool ok;
    std::string host;
    uint16_t port;
  } cases[] = {
      {"smtp.example.org:587", true, "smtp.example.org", 587},
      {"127.0.0.1:25", true, "127.0.0.1", 25},
      {"[::1]:465", true, "::1", 465},
      {"host", false, "", 0},
      {"host:", false, "", 0},
      {"host:0", false, "", 0},
      {"host:65536", false, "", 0},
      {"host:12a", false, "", 0},
  };
  for (const auto& c : cases) {
    auto r = Stream::SplitAddress(c.in);
    // This has to be an ASSERT, because r is dereferenced below when the case expects success.
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(r->first, c.host) << c.in;
      EXPECT_EQ(r->second, c.port) << c.in;
    }
  }
}

TEST(StreamTest, ConnectToAClosedPortFails) {
  // Bind then close to learn a port nobody listens on.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, (sockaddr*)&a, sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, (sockaddr*)&a, &len);
  ::close(fd);
  auto s = Stream::Connect("127.0.0.1", ntohs(a.sin_port));
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message.find("connection refused"), std::string::npos) << s.error().message;
}

}  // namespace
}  // namespace kez::net
