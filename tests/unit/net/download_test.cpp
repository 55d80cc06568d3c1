// The download helper and the HTTP client's limits against one-shot loopback servers.
#include "net/download.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "net/http_client.h"
#include "util/files.h"

namespace kez::net {
namespace {

// The kind is checked as well as the failure, because a write below a missing directory could fail
// too; Invalid ties the refusal to the address.
TEST(DownloadTest, SaveRemoteFileRefusesOtherSchemes) {
  for (const char* url : {"file:///etc/passwd", "ftp://example.org/x", "gopher://x"}) {
    auto st = SaveRemoteFile("/nonexistent/should-not-be-written", url);
    ASSERT_FALSE(st) << url;
    EXPECT_EQ(st.error().kind, ErrorKind::Invalid) << url;
  }
}

// A loopback HTTP server that answers one request with a fixed response and closes.
class OneShotHttp {
 public:
  // When the constructor returns, the socket already listens and the port is known, so a client
  // may connect before the thread reaches accept; the backlog holds the connection. The thread
  // starts last because it uses fd_ and response_, and it captures this, so the object must stay
  // in place.
  explicit OneShotHttp(std::string response) : response_(std::move(response)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port stays zero from the initialiser, so the kernel picks a free one and getsockname
    // reads it back below.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      // The destructor's shutdown ends a pending accept this way when no client ever connected.
      if (c < 0) return;
      std::string req;
      char buf[4096];
      // The blank line may be split between two reads, so the search runs over everything received
      // so far.
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, n);
      }
      for (size_t off = 0; off < response_.size();) {
        // One send may take only part of the response, hence the offset. A client that hangs up
        // early, as at a size cap, would raise SIGPIPE and end the test process without
        // MSG_NOSIGNAL.
        ssize_t n = ::send(c, response_.data() + off, response_.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += n;
      }
      ::close(c);
    });
  }
  // The order matters: shutdown wakes a thread still blocked in accept, join waits for it, and
  // only then is the descriptor closed, so its number cannot be reused while the thread still
  // holds it.
  ~OneShotHttp() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/file"; }

 private:
  std::string response_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

std::string HttpResponse(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

TEST(DownloadTest, SaveRemoteFileStoresOnlyWholeSuccessfulBodies) {
  TempPath dir(fs::temp_directory_path() / ("kez-dl-" + std::to_string(::getpid())));
  fs::create_directories(dir.path());
  struct Case {
    // The full raw response is kept, so a case can declare 50 bytes and deliver only "short".
    std::string response;
    size_t max_size;
    bool ok;
  } cases[] = {
      {HttpResponse(200, "the content"), 100, true},
      {HttpResponse(204, ""), 100, true},
      {HttpResponse(404, "<html>not found</html>"), 100, false},  // an error page is not content
      {HttpResponse(500, "oops"), 100, false},
      {HttpResponse(302, ""), 100, false},                          // a redirect with nowhere to go
      {HttpResponse(200, std::string(101, 'x')), 100, false},       // over the cap
      {HttpResponse(200, std::string(100, 'x')), 100, true},        // exactly the cap
      {"HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nshort", 100, false},  // cut off
  };
  for (const auto& c : cases) {
    fs::path file = dir.path() / "out.bin";
    // Each case starts from known content, so a failed download must leave "previous" in place.
    ASSERT_TRUE(WriteFileAtomic(file, "previous"));
    OneShotHttp server(c.response);
    Status st = SaveRemoteFile(file.string(), server.url(), {.max_size = c.max_size, .allow_plain_http = true});
    // The body starts four bytes after the match, past the blank line's "\r\n\r\n". For the 204
    // case it is empty, so the old content must be replaced by an empty file.
    std::string body = c.response.substr(c.response.find("\r\n\r\n") + 4);
    EXPECT_EQ(bool(st), c.ok) << c.response.substr(0, 40) << (st ? "" : st.error().message);
    EXPECT_EQ(*ReadFile(file), c.ok ? body : "previous") << c.response.substr(0, 40);
  }
}

// Without the test switch a plain http address is refused before any connection is made.
TEST(DownloadTest, PlainHttpIsRefusedUnlessAllowed) {
  TempPath dir(fs::temp_directory_path() / ("kez-dl-plain-" + std::to_string(::getpid())));
  fs::create_directories(dir.path());
  fs::path file = dir.path() / "out.bin";
  ASSERT_TRUE(WriteFileAtomic(file, "previous"));
  // Neither call below should connect, so one server is enough for both, and its destructor
  // releases the waiting thread.
  OneShotHttp server(HttpResponse(200, "the content"));
  Status st = SaveRemoteFile(file.string(), server.url());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, ErrorKind::Invalid) << st.error().message;
  EXPECT_EQ(*ReadFile(file), "previous");
  HttpRequest req;
  req.url = server.url();
  auto resp = Perform(req);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().kind, ErrorKind::Invalid) << resp.error().message;
}

// The size cap stops the transfer itself, so an endless or huge answer never sits in memory.
TEST(DownloadTest, OversizedAnswerStopsAtTheCap) {
  // 4 << 20 is 4,194,304 bytes, far above the cap of 1000 set below.
  OneShotHttp server(HttpResponse(200, std::string(4 << 20, 'x')));
  HttpRequest req;
  req.url = server.url();
  req.max_body = 1000;
  req.allow_plain_http = true;
  auto resp = Perform(req);
  // At this level hitting the cap is no failed call: the first 1000 bytes are kept and read_error
  // tells that the body is incomplete. SaveRemoteFile has to report the same situation as an
  // error.
  ASSERT_TRUE(resp) << resp.error().message;
  EXPECT_EQ(resp->body.size(), 1000u);
  EXPECT_EQ(resp->read_error, "the answer is larger than 1000 bytes");
}

}  // namespace
}  // namespace kez::net
