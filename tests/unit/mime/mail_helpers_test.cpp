// Mail helpers: identifiers, references, random ids, subjects, provider keys, substrings.
#include "mime/mail_helpers.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <thread>

#include "net/http_client.h"
#include "util/files.h"

namespace kez::mime {
namespace {

TEST(MailHelpersTest, GenerateMessageIdTakesTheLastDomain) {
  std::regex shape(R"(<[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}_[0-9a-v]{20}@(.*)>)");
  struct Case {
    const char* addr;
    const char* domain;
  } cases[] = {{"me@example.org", "example.org"}, {"a@b@c.net", "c.net"}, {"nodomain", "nodomain"}};
  std::set<std::string> seen;
  for (const auto& c : cases) {
    std::string id = GenerateMessageId(c.addr);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(id, m, shape)) << id;
    EXPECT_EQ(m[1], c.domain);
    EXPECT_EQ(id.size(), 1 + 36 + 1 + 20 + 1 + std::string(c.domain).size() + 1);
    EXPECT_TRUE(seen.insert(id).second);
  }
  EXPECT_NE(GenerateMessageId("a@b"), GenerateMessageId("a@b"));
}

TEST(MailHelpersTest, CleanAndSplitReferences) {
  EXPECT_EQ(CleanMessageId("<a\"b<c>@d>"), "abc@d");
  EXPECT_EQ(CleanMessageId(""), "");
  EXPECT_EQ(ReferenceMessageIds("<a@x>  <b@y>"), (std::vector<std::string>{"a@x", "", "b@y"}));
  EXPECT_EQ(ReferenceMessageIds("<a@x>\t<b@y>"), (std::vector<std::string>{"a@x\tb@y"}));
  EXPECT_TRUE(ReferenceMessageIds("").empty());
}

TEST(MailHelpersTest, RandomIdsUseTheirAlphabetAndLengths) {
  std::regex inline_id("ii_[0-9a-x]{9}_[0-9a-x]{16}"), file_id("f_[0-9a-x]{9}"), boundary("[0-9A-Xa-x]{33}");
  std::set<char> seen;
  for (int i = 0; i < 200; ++i) {
    EXPECT_TRUE(std::regex_match(CreateAttachmentId(true), inline_id));
    EXPECT_TRUE(std::regex_match(CreateAttachmentId(false), file_id));
    std::string b = CreateBoundary();
    EXPECT_TRUE(std::regex_match(b, boundary)) << b;
    seen.insert(b.begin(), b.end());
  }
  EXPECT_EQ(seen.size(), 58u);  // every character of the alphabet turns up, none outside it
  std::string token = RandStringBytesRmndr(64);
  EXPECT_TRUE(std::regex_match(token, std::regex("[a-z0-9]{64}"))) << token;
}

TEST(MailHelpersTest, CleanConversationSubject) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"Re: Hello", "Hello"},  {"RE: Re: Hi", "Re: Hi"}, {"FWD: News", "News"}, {"r: short", "short"},
      {"re: ", ""},            {"Re:NoBlank", "Re:NoBlank"}, {"Fw: two", "Fw: two"}, {"ab", "ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(GetCleanConversationSubject(c.in), c.want) << c.in;
}

TEST(MailHelpersTest, DomainKeys) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: "Invalid Email"
  } cases[] = {
      {"a@GMail.com", "gmail"}, {"a@yahoo.com", "yahoo"}, {"a@hotmail.com", "hotmail"},
      {"a@outlook.com", "outlook"}, {"a@example.org", "other"}, {"noat", nullptr}, {"a@b@c", nullptr},
  };
  for (const auto& c : cases) {
    auto r = GetDomainFromEmailAddress(c.in);
    if (c.want) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message, "Invalid Email");
    }
  }
}

TEST(MailHelpersTest, MultibyteSubstrCountsCharacters) {
  std::string s = "añb日c";
  EXPECT_EQ(MultibyteSubstr(s, 0, 2), "añ");
  EXPECT_EQ(MultibyteSubstr(s, 1, 3), "ñb日");
  EXPECT_EQ(MultibyteSubstr(s, 3, 100), "日c");
  EXPECT_EQ(MultibyteSubstr(s, 9, 1), "");
  EXPECT_EQ(MultibyteSubstr("", 0, 5), "");
}

TEST(MailHelpersTest, InArrayMatchesSameTypeOnly) {
  std::vector<std::string> texts = {"a", "b"};
  EXPECT_EQ(InArray(std::string("b"), texts), (std::pair<bool, int64_t>{true, 1}));
  EXPECT_EQ(InArray(std::string("z"), texts), (std::pair<bool, int64_t>{false, -1}));
  EXPECT_EQ(InArray(1, texts), (std::pair<bool, int64_t>{false, -1}));
  EXPECT_EQ(InArray(2, std::vector<int>{1, 2, 2}), (std::pair<bool, int64_t>{true, 1}));
  EXPECT_EQ(InArray(2, 2), (std::pair<bool, int64_t>{false, -1}));
}

TEST(MailHelpersTest, SaveRemoteFileRefusesOtherSchemes) {
  for (const char* url : {"file:///etc/passwd", "ftp://example.org/x", "gopher://x"}) {
    auto st = SaveRemoteFile("/nonexistent/should-not-be-written", url);
    ASSERT_FALSE(st) << url;
    EXPECT_EQ(st.error().kind, ErrorKind::Invalid) << url;
  }
}

// A loopback HTTP server that answers one request with a fixed response and closes.
class OneShotHttp {
 public:
  explicit OneShotHttp(std::string response) : response_(std::move(response)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, n);
      }
      for (size_t off = 0; off < response_.size();) {
        ssize_t n = ::send(c, response_.data() + off, response_.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += n;
      }
      ::close(c);
    });
  }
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

TEST(MailHelpersTest, SaveRemoteFileStoresOnlyWholeSuccessfulBodies) {
  net::SetAllowPlainHttp(true);
  TempPath dir(fs::temp_directory_path() / ("kez-dl-" + std::to_string(::getpid())));
  fs::create_directories(dir.path());
  struct Case {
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
    ASSERT_TRUE(WriteFileAtomic(file, "previous"));
    OneShotHttp server(c.response);
    Status st = SaveRemoteFile(file.string(), server.url(), c.max_size);
    std::string body = c.response.substr(c.response.find("\r\n\r\n") + 4);
    EXPECT_EQ(bool(st), c.ok) << c.response.substr(0, 40) << (st ? "" : st.error().message);
    EXPECT_EQ(*ReadFile(file), c.ok ? body : "previous") << c.response.substr(0, 40);
  }
  net::SetAllowPlainHttp(false);
}

// The size cap stops the transfer itself, so an endless or huge answer never sits in memory.
TEST(MailHelpersTest, OversizedAnswerStopsAtTheCap) {
  net::SetAllowPlainHttp(true);
  OneShotHttp server(HttpResponse(200, std::string(4 << 20, 'x')));
  net::HttpRequest req;
  req.url = server.url();
  req.max_body = 1000;
  auto resp = net::Perform(req);
  ASSERT_TRUE(resp) << resp.error().message;
  EXPECT_EQ(resp->body.size(), 1000u);
  EXPECT_EQ(resp->read_error, "the answer is larger than 1000 bytes");
  net::SetAllowPlainHttp(false);
}

}  // namespace
}  // namespace kez::mime
