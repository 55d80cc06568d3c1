// The built program's local server under load and abuse from other local processes: a flood
// of connections under a low open-files limit, body bombs, a second instance, the IPv6
// loopback address, sessions and push access, HEAD and ranges, and the database checks at start.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "program_process.h"
#include "support/push_client.h"
#include "support/loaded_wait.h"
#include "util/files.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kPort = 59269;
constexpr const char* kClientToken = "local-server-token";

std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// curl's whole answer (status line, headers, body) to one request.
std::string Curl(const std::string& args) { return Shell("curl -s -i --max-time 30 " + args + " 2>&1"); }
std::string Url(const std::string& path) { return "'http://127.0.0.1:" + std::to_string(kPort) + path + "'"; }

int Connect(int family) {
  int fd = ::socket(family, SOCK_STREAM, 0);
  int rc;
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(kPort);
    a.sin6_addr = in6addr_loopback;
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A bound and listening socket on the program's port of the IPv6 loopback address, or -1.
int HoldIpv6Port() {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  int on = 1;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  // Closed connections waiting out their close do not count; a listening socket does.
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(kPort);
  a.sin6_addr = in6addr_loopback;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

using kez::testing::PushClient;

class LocalServerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(run_.Ready()); }

  // The program answers on its port (a refused token is an answer).
  bool WaitServing() {
    return run_.WaitUntil([&] { return Curl(Url("/api/version")).find("HTTP/1.1 401") != std::string::npos; });
  }
  int Stop() { return run_.Stop().first; }
  bool Alive() { return ::kill(run_.Pid(), 0) == 0 && ::waitpid(run_.Pid(), nullptr, WNOHANG) == 0; }

  // A first start makes the database from the template; then a login of an earlier session
  // is written into it, whose bearer token is kClientToken.
  void SeedLogin() {
    ASSERT_TRUE(run_.Start());
    ASSERT_TRUE(WaitServing()) << run_.Stderr();
    ASSERT_TRUE(WIFEXITED(Stop()));
    SQLite::Database db(run_.Database().string(), SQLite::OPEN_READWRITE);
    db.exec("PRAGMA busy_timeout=10000");
    SQLite::Statement token(db,
                            "INSERT INTO oauth_access_tokens (resource_owner_id, server_token, server_refresh_token, "
                            "client_token, expires_in, created_at) VALUES (42, 's', 'r', ?, 3600, ?)");
    token.bind(1, kClientToken);
    token.bind(2, static_cast<int64_t>(std::time(nullptr)));
    token.exec();
  }

  kez::testing::ProgramRun run_{"kez-local-server"};
};

// Far more idle connections (and unanswered websockets) than the open-files limit allows: the
// program closes the idle ones and keeps answering.
TEST_F(LocalServerTest, ConnectionFloodUnderALowFileLimitLeavesTheProgramServing) {
  ASSERT_TRUE(run_.Start({}, 256));
  ASSERT_TRUE(WaitServing()) << run_.Stderr();
  std::vector<int> flood;
  for (int i = 0; i < 400; ++i) {
    int fd = Connect(AF_INET);
    if (fd >= 0) flood.push_back(fd);
  }
  const std::string handshake =
      "GET /websocket HTTP/1.1\r\nHost: 127.0.0.1:59269\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  for (int i = 0; i < 100; ++i) {
    int fd = Connect(AF_INET);
    if (fd < 0) continue;
    (void)!::write(fd, handshake.data(), handshake.size());
    flood.push_back(fd);
  }
  EXPECT_GT(flood.size(), 256u);
  for (int i = 0; i < 5; ++i) {
    auto answer = Curl(Url("/api/version"));
    EXPECT_NE(answer.find("HTTP/1.1 401"), std::string::npos) << i << "\n" << answer << run_.Stderr();
  }
  EXPECT_TRUE(Alive()) << run_.Stderr();
  for (int fd : flood) ::close(fd);
  EXPECT_NE(Curl(Url("/api/version")).find("HTTP/1.1 401"), std::string::npos);
  EXPECT_TRUE(Alive());
  const int status = Stop();
  EXPECT_TRUE(WIFEXITED(status)) << run_.Stderr();
}

// Form bombs: a refused caller's body is never read, signed routes read at most their small
// limit, and decoding what they read takes memory in proportion to it.
TEST_F(LocalServerTest, FormBombGetsItsAnswerWithMemoryBounded) {
  ASSERT_TRUE(run_.Start());
  ASSERT_TRUE(WaitServing()) << run_.Stderr();
  const fs::path small = run_.Root() / "small.txt", large = run_.Root() / "large.txt";
  {
    std::ofstream s(small), l(large);
    std::string bomb;
    for (size_t i = 0; i + 2 <= (1u << 20) - 64; i += 2) bomb += "a&";
    s << bomb;
    for (size_t i = 0; i < 32; ++i) l << bomb << bomb;  // about 63 MiB
  }
  const int64_t before = run_.PeakKiB();
  ASSERT_GT(before, 0);
  const std::string form = " -H 'Content-Type: application/x-www-form-urlencoded' -X POST --data-binary @";
  auto decoded = Curl(form + small.string() + " " + Url("/api/oauth/token"));
  EXPECT_NE(decoded.find("HTTP/1.1 403"), std::string::npos) << decoded.substr(0, 300);
  EXPECT_NE(decoded.find("miss query param: appid"), std::string::npos);
  auto refused = Curl(form + large.string() + " " + Url("/api/contacts"));
  EXPECT_NE(refused.find("HTTP/1.1 401"), std::string::npos) << refused.substr(0, 300);
  auto too_large = Curl(form + large.string() + " " + Url("/api/oauth/token"));
  EXPECT_NE(too_large.find("HTTP/1.1 413"), std::string::npos) << too_large.substr(0, 300);
  const int64_t after = run_.PeakKiB();
  EXPECT_LT(after - before, 128 * 1024) << "peak memory grew by " << (after - before) << " KiB";
  EXPECT_TRUE(Alive());
  EXPECT_TRUE(WIFEXITED(Stop()));
}

// One instance per profile: a second start says so, touches nothing and ends; the first goes on.
TEST_F(LocalServerTest, SecondInstanceSaysItRunsAndLeavesTheFirstAlone) {
  ASSERT_TRUE(run_.Start());
  ASSERT_TRUE(WaitServing()) << run_.Stderr();
  const std::string log_before = run_.Log();
  pid_t second = run_.Spawn();
  ASSERT_GT(second, 0);
  int status = -1;
  (void)kez::testing::WaitForSignal([&] { return ::waitpid(second, &status, WNOHANG) != 0; });
  if (!WIFEXITED(status)) {
    ::kill(second, SIGKILL);
    ::waitpid(second, nullptr, 0);
    FAIL() << "the second instance kept running";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(run_.Stderr().find("Kestrune is already running at http://localhost:59269"), std::string::npos) << run_.Stderr();
  EXPECT_EQ(run_.Stderr().find("ListenAndServe"), std::string::npos) << "it never tried the port";
  // It did not start a log of its own run: the first instance's log only grew by its own lines.
  const std::string log_after = run_.Log();
  EXPECT_EQ(log_after.find("Removing pending background tasks", log_before.size()), std::string::npos);
  EXPECT_EQ(log_after.find("is running", log_before.size()), std::string::npos);
  EXPECT_TRUE(Alive());
  EXPECT_NE(Curl(Url("/api/version")).find("HTTP/1.1 401"), std::string::npos);
  EXPECT_TRUE(WIFEXITED(Stop()));
}

// The IPv6 loopback address of the port is the program's too: nobody else can take it while
// it runs, and a start finding it taken ends with exit code 1.
TEST_F(LocalServerTest, Ipv6LoopbackIsHeldAndATakenOneStopsTheStart) {
  ASSERT_TRUE(run_.Start());
  ASSERT_TRUE(WaitServing()) << run_.Stderr();
  EXPECT_EQ(HoldIpv6Port(), -1) << "another process could bind [::1]:59269";
  auto answer = Curl("-g 'http://[::1]:59269/api/version'");
  EXPECT_NE(answer.find("HTTP/1.1 401"), std::string::npos) << answer;
  EXPECT_TRUE(WIFEXITED(Stop()));

  int held = HoldIpv6Port();
  ASSERT_GE(held, 0);
  ASSERT_TRUE(run_.Start());
  auto status = run_.WaitExit(120s);
  ::close(held);
  ASSERT_TRUE(status.has_value()) << "the program started without [::1]";
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  EXPECT_NE(run_.Stderr().find("ListenAndServe: listen tcp [::1]:59269"), std::string::npos) << run_.Stderr();
  // The IPv4 address it had bound is free again.
  int v4 = Connect(AF_INET);
  EXPECT_EQ(v4, -1);
  if (v4 >= 0) ::close(v4);
}

// Requests without a login make no session; push events reach only a client whose session
// passed the token check, the others stay connected and receive nothing.
TEST_F(LocalServerTest, SessionsAndPushOnlyForALoggedInBrowser) {
  SeedLogin();
  ASSERT_TRUE(run_.Start());
  ASSERT_TRUE(WaitServing()) << run_.Stderr();
  for (const std::string& args : {Url("/api/version"), Url("/api/contacts") + " -H 'Authorization: Bearer wrong'",
                                  "-X POST " + Url("/api/oauth/token"), Url("/api/oauth2/urls"), Url("/")}) {
    auto answer = Curl(args);
    EXPECT_EQ(answer.find("Set-Cookie"), std::string::npos) << args << "\n" << answer;
  }

  PushClient page(kPort);  // the web application connects before it logs in
  ASSERT_FALSE(page.SetCookie().empty());
  PushClient stranger(kPort);
  auto login = Curl(Url("/api/version") + " -H 'Authorization: Bearer " + kClientToken + "' -b '" + page.SetCookie() + "'");
  ASSERT_EQ(login.find("HTTP/1.1 401"), std::string::npos) << login;
  // Another client joining is an event of the hub: it reaches the logged-in page only.
  PushClient third(kPort);
  ASSERT_TRUE(run_.WaitUntil([&] { return page.Frames().size() == 1; })) << page.Frames().size();
  EXPECT_EQ(page.Frames()[0], "\"\"\n");
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(stranger.Frames().empty());
  EXPECT_TRUE(third.Frames().empty());
  EXPECT_TRUE(WIFEXITED(Stop()));
}

// Files of the web folder: HEAD gives the real length without a body; a byte range gives 206.
TEST_F(LocalServerTest, StaticFilesAnswerHeadAndRanges) {
  const fs::path file = fs::path(KEZ_BINARY_DIR) / "install" / "static" / ("range-" + std::to_string(::getpid()) + ".txt");
  std::ofstream(file) << "0123456789";
  kez::TempPath cleanup(file);
  ASSERT_TRUE(run_.Start());
  ASSERT_TRUE(WaitServing()) << run_.Stderr();
  const std::string url = Url("/static/" + file.filename().string());
  auto head = Curl("-I " + url);
  EXPECT_NE(head.find("HTTP/1.1 200"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Length: 10\r\n"), std::string::npos) << head;
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;
  auto range = Curl("-H 'Range: bytes=3-5' " + url);
  EXPECT_NE(range.find("HTTP/1.1 206"), std::string::npos) << range;
  EXPECT_NE(range.find("Content-Range: bytes 3-5/10\r\n"), std::string::npos) << range;
  EXPECT_TRUE(range.ends_with("\r\n\r\n345")) << range;
  EXPECT_TRUE(WIFEXITED(Stop()));
}

// The installed template is readable by every user of the installation; each user's copy and
// the folders around it stay private.
TEST_F(LocalServerTest, TemplateIsSharedAndTheUsersCopyPrivate) {
  struct stat st {};
  const fs::path tmpl = fs::path(KEZ_BINARY_DIR) / "install" / "database" / "kez_db_structure.sqlite";
  ASSERT_EQ(::stat(tmpl.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_TRUE(run_.Start());
  ASSERT_TRUE(WaitServing()) << run_.Stderr();
  ASSERT_EQ(::stat(run_.Database().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(run_.Database().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(WIFEXITED(Stop()));
}

// What a first-start copy killed half-way left behind is removed at the next start; other
// files of the folder stay.
TEST_F(LocalServerTest, UnfinishedCopyIsRemovedAtStart) {
  const fs::path dir = run_.Database().parent_path();
  fs::create_directories(dir);
  const fs::path leftover = dir / ".kez_db.sqlite.Xy12Ab";
  const fs::path other = dir / ".kez_db.sqlite.notes-kept";
  const fs::path unrelated = dir / "notes.txt";
  for (const auto& f : {leftover, other, unrelated}) std::ofstream(f) << "partial";
  ASSERT_TRUE(run_.Start());
  ASSERT_TRUE(WaitServing()) << run_.Stderr();
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::exists(unrelated));
  EXPECT_TRUE(fs::exists(run_.Database()));
  EXPECT_TRUE(WIFEXITED(Stop()));
}

// A database with damaged pages stops the start with a message naming the file: pages of a
// table (found by the check at start) or of the schema (found when it opens).
class DamagedDatabaseTest : public LocalServerTest {
 protected:
  // Makes the database with a first start, then overwrites the pages that `pick` names (given
  // the connection) with junk; returns the output of the next start, which must end with 1.
  std::string StartWithDamage(const std::function<std::vector<int64_t>(SQLite::Database&)>& pick) {
    EXPECT_TRUE(run_.Start());
    EXPECT_TRUE(WaitServing()) << run_.Stderr();
    EXPECT_TRUE(WIFEXITED(Stop()));
    int64_t page_size = 0;
    std::vector<int64_t> pages;
    {
      SQLite::Database db(run_.Database().string(), SQLite::OPEN_READWRITE);
      db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
      page_size = db.execAndGet("PRAGMA page_size").getInt64();
      pages = pick(db);
    }
    EXPECT_FALSE(pages.empty());
    int fd = ::open(run_.Database().c_str(), O_WRONLY);
    EXPECT_GE(fd, 0);
    const std::string junk(page_size, '\x5a');
    for (int64_t p : pages) EXPECT_EQ(::pwrite(fd, junk.data(), junk.size(), (p - 1) * page_size), page_size);
    ::close(fd);
    EXPECT_TRUE(run_.Start());
    auto status = run_.WaitExit(120s);
    EXPECT_TRUE(status.has_value()) << "the program served from a damaged database";
    if (!status) return "";
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    EXPECT_EQ(run_.Log().find("is running"), run_.Log().rfind("is running")) << "only the first start ran";
    return run_.Stderr();
  }
};

TEST_F(DamagedDatabaseTest, DamagedTableStopsTheStart) {
  auto err = StartWithDamage([](SQLite::Database& db) {
    return std::vector<int64_t>{db.execAndGet("SELECT rootpage FROM sqlite_master WHERE name = 'task'").getInt64()};
  });
  EXPECT_NE(err.find(run_.Database().string() + ": the database is damaged"), std::string::npos) << err;
}

TEST_F(DamagedDatabaseTest, DamagedSchemaStopsTheStart) {
  auto err = StartWithDamage([](SQLite::Database& db) {
    // Every page after the first: the schema's own pages among them.
    std::vector<int64_t> pages;
    const int64_t count = db.execAndGet("PRAGMA page_count").getInt64();
    for (int64_t p = 2; p <= count; ++p) pages.push_back(p);
    return pages;
  });
  EXPECT_NE(err.find(run_.Database().string() + ": "), std::string::npos) << err;
}

}  // namespace
