// The end of DATA over a socket pair, so that what the server says and when is fixed: the final
// "." goes out only when the server stayed silent and the caller agreed, and the hooks tell the
// caller which side of that line a failure fell on.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "net/stream.h"
#include "smtp/client.h"

namespace kez::smtp {
namespace {

std::string Drain(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

void Say(int fd, const std::string& s) { ASSERT_EQ(::write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size())); }

TEST(DataEndTest, TheFinalDotGoesOutOnlyToASilentServerTheCallerStillWants) {
  struct Case {
    std::string name;
    std::string said_before;  // what the server sent before the client's DATA was read
    bool server_closes;       // the server closed its side right after
    bool caller_refuses;      // before_end fails
    bool ok;
    std::vector<std::string> hooks;
  };
  const Case cases[] = {
      {"silent server answers the message", "354 go\r\n", false, false, true, {"before_end", "end_written"}},
      {"server closed after its 354", "354 go\r\n", true, false, false, {}},
      {"server gave up during the body", "354 go\r\n552 too much\r\n", false, false, false, {}},
      {"caller withdrew the message", "354 go\r\n", false, true, false, {"before_end"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    const int server = fds[1];
    Say(server, "220 peer ready\r\n" + c.said_before);
    if (c.server_closes) ::shutdown(server, SHUT_WR);
    auto client = Client::NewClient(net::Stream::Adopt(fds[0], net::Millis(2000)), "peer");
    ASSERT_TRUE(client) << client.error().message;

    std::vector<std::string> hooks;
    auto before_end = [&]() -> Status {
      hooks.push_back("before_end");
      if (c.caller_refuses) return Fail(ErrorKind::Invalid, "withdrawn");
      return Ok();
    };
    auto end_written = [&] {
      hooks.push_back("end_written");
      Say(server, "250 queued\r\n");
    };
    Status st = (*client)->Data("Subject: hi\n\n.dot line\nbody\n", before_end, end_written);
    EXPECT_EQ(static_cast<bool>(st), c.ok) << (st ? "" : st.error().message);
    EXPECT_EQ(hooks, c.hooks);
    (*client)->Close();

    const std::string got = Drain(server);
    ::close(server);
    EXPECT_EQ(got.rfind("DATA\r\nSubject: hi\r\n\r\n..dot line\r\nbody\r\n", 0), 0u) << got;
    const bool ended = got.ends_with("\r\n.\r\n");
    EXPECT_EQ(ended, c.ok) << "the server saw the end of the message: " << got;
  }
}

}  // namespace
}  // namespace kez::smtp
