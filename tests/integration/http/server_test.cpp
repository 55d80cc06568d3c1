// The server over real sockets: curl for HTTP, websocket clients (a Beast client, python3
// websockets, and a raw client that never reads) against a running push hub; the connection
// cap, body limits, sessions, push access, files with HEAD and ranges, uploads, malformed heads,
// signed routes answered from the head, large bodies taking turns, and files handlers name.
#include "http/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <latch>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "http/routes.h"
#include "push/catalogue.h"
#include "store/oauth_access_token.h"
#include "support/push_client.h"
#include "support/raw_http.h"
#include "util/files.h"
#include "util/log.h"
#include "support/loaded_wait.h"

namespace kez::http {
namespace {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

using WsReader = kez::testing::PushClient;

// A connected TCP socket to that IPv4 address, or -1.
int ConnectTo(const char* ip, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string UrlEncodeForTest(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c)) out += static_cast<char>(c);
    else out += "%" + std::string(1, "0123456789ABCDEF"[c >> 4]) + "0123456789ABCDEF"[c & 15];
  }
  return out;
}

bool Eventually(const std::function<bool()>& cond) {
  return testing::WaitForSignal(cond, testing::kLoadedWait, std::chrono::milliseconds(5));
}

class LiveServer : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetConsole(false);
    dir_ = std::make_unique<TempPath>(std::filesystem::temp_directory_path() / ("kez-http-it-" + std::to_string(getpid())));
    std::filesystem::create_directories(dir_->path() / "static" / "assets");
    std::ofstream(dir_->path() / "static" / "assets" / "kez-web-app.js") << "app();";
    hub_thread_ = std::jthread([this](std::stop_token st) { hub_.Run(st); });
  }
  void StartServer(std::chrono::milliseconds ws_write_timeout, size_t ws_queue, std::string server_name = "") {
    ServerSettings s = Settings();
    s.server_name = std::move(server_name);
    s.ws_write_timeout = ws_write_timeout;
    s.ws_queue_capacity = ws_queue;
    StartServer(s);
  }
  ServerSettings Settings() {
    ServerSettings s;
    s.port = 0;
    s.static_dir = dir_->path() / "static";
    s.upload_dir = dir_->path() / "uploads";
    s.app = {"appid", "secret"};
    return s;
  }
  // The token table knows one bearer token, "good"; it becomes the current login.
  void StartServer(const ServerSettings& s) {
    TokenCheck check;
    check.check_table = [](const std::string& authorization) {
      if (authorization != "Bearer good") return false;
      store::OauthAccessToken t;
      t.Id = 1;
      t.ClientToken = "good";
      t.CreatedAt = static_cast<int>(std::time(nullptr));
      t.ExpiresIn = 3600;
      store::SetCurrentOauthAccessToken(t);
      return true;
    };
    server_ = std::make_unique<Server>(s, hub_, router_, check);
    ASSERT_TRUE(server_->Start());
    port_ = std::to_string(server_->Port());
  }
  // An API request that passes the token check: the cookie ("name=value") of the session it made.
  std::string LoginCookie(const std::string& cookie = "") {
    auto answer = Curl(Url("/api/contacts") + " -H 'Authorization: Bearer good'" + (cookie.empty() ? "" : " -b '" + cookie + "'"));
    auto at = answer.find("Set-Cookie: ");
    if (at == std::string::npos) return cookie;
    auto value = answer.substr(at + 12);
    return value.substr(0, value.find(';'));
  }
  void TearDown() override {
    if (server_) server_->Stop();
    server_.reset();
    hub_thread_ = {};
    store::ClearOauthAccessToken();
    log::SetConsole(true);
  }
  std::string Curl(const std::string& args) { return Shell("curl -s -i " + args + " 2>&1"); }
  std::string Url(const std::string& path) { return "'http://127.0.0.1:" + port_ + path + "'"; }

  push::Hub hub_;
  Router router_;
  std::jthread hub_thread_;
  std::unique_ptr<TempPath> dir_;
  std::unique_ptr<Server> server_;
  std::string port_;
};

TEST_F(LiveServer, CurlSeesFiltersAndHeaders) {
  StartServer(std::chrono::seconds(5), 64);
  auto denied = Curl(Url("/api/contacts") + " -H 'Authorization: Bearer nope'");
  EXPECT_NE(denied.find("HTTP/1.1 401"), std::string::npos) << denied;
  EXPECT_NE(denied.find("\r\n\r\n{\n  \"error\": \"invalid_access_token\",\n  \"error_description\": \"The access token is invalid\"\n}"),
            std::string::npos);
  EXPECT_NE(denied.find("Cache-Control: no-cache, no-store\r\n"), std::string::npos);
  EXPECT_NE(denied.find("Pragma: no-cache\r\n"), std::string::npos);
  EXPECT_NE(denied.find("Expires: Mon, 01 Jan 1990 00:00:00 GMT\r\n"), std::string::npos);

  auto unsigned_call = Curl("-X POST " + Url("/api/oauth/token?appid=appid"));
  EXPECT_NE(unsigned_call.find("HTTP/1.1 403"), std::string::npos);
  EXPECT_NE(unsigned_call.find("\r\n\r\nmiss query param: signature"), std::string::npos);

  auto own = Curl("-X OPTIONS " + Url("/api/contacts") + " -H 'Origin: http://127.0.0.1:" + port_ +
                  "' -H 'Access-Control-Request-Method: GET'");
  EXPECT_NE(own.find("Access-Control-Allow-Origin: http://127.0.0.1:" + port_), std::string::npos) << own;
  auto evil = Curl("-X OPTIONS " + Url("/api/contacts") + " -H 'Origin: http://evil.example' -H 'Access-Control-Request-Method: GET'");
  EXPECT_EQ(evil.find("Access-Control-Allow"), std::string::npos) << evil;

  auto rebinding = Curl(Url("/api/oauth2/urls") + " -H 'Host: evil.example'");
  EXPECT_NE(rebinding.find("HTTP/1.1 403"), std::string::npos);

  auto file = Curl(Url("/static/assets/kez-web-app.js"));
  EXPECT_NE(file.find("HTTP/1.1 200"), std::string::npos);
  EXPECT_NE(file.find("Cache-Control: no-cache, no-store\r\n"), std::string::npos);
  EXPECT_NE(file.find("\r\n\r\napp();"), std::string::npos);

  auto unbound = Curl(Url("/api/oauth2/urls"));
  EXPECT_NE(unbound.find("HTTP/1.1 501"), std::string::npos);
  EXPECT_NE(unbound.find("\"error\":\"not_implemented\""), std::string::npos);

  // No upgrade asked for, or an upgrade the websocket handshake refuses: the same 400 answer.
  for (const std::string& extra : {std::string(""), std::string(" -H 'Upgrade: websocket' -H 'Connection: Upgrade'"),
                                   std::string(" -H 'Upgrade: websocket' -H 'Connection: Upgrade' "
                                               "-H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==' -H 'Sec-WebSocket-Version: 7'")}) {
    auto refused = Curl("--max-time 10 " + Url("/websocket") + extra);
    EXPECT_NE(refused.find("HTTP/1.1 400"), std::string::npos) << extra << "\n" << refused;
    EXPECT_NE(refused.find("\r\n\r\nNot a websocket handshake"), std::string::npos) << extra << "\n" << refused;
  }
  EXPECT_TRUE(hub_.SubscriberNames().empty());
}

// The server names itself only when told to (the "dev" run mode).
TEST_F(LiveServer, ServerHeaderOnlyWhenNamed) {
  StartServer(std::chrono::seconds(5), 64);
  for (const char* path : {"/static/assets/kez-web-app.js", "/api/contacts", "/websocket"}) {
    auto answer = Curl(Url(path));
    EXPECT_EQ(answer.find("\r\nServer:"), std::string::npos) << path << "\n" << answer;
  }
  server_->Stop();
  StartServer(std::chrono::seconds(5), 64, "Kestrune");
  EXPECT_NE(Curl(Url("/api/contacts")).find("\r\nServer: Kestrune\r\n"), std::string::npos);
}

TEST_F(LiveServer, ListensOnTheLoopbackAddressOnly) {
  StartServer(std::chrono::seconds(5), 64);
  EXPECT_EQ(ConnectTo("127.0.0.2", server_->Port()), -1);
}

TEST_F(LiveServer, TakenPortIsReportedAndTheFirstServerGoesOn) {
  StartServer(std::chrono::seconds(5), 64);
  ServerSettings again;
  again.port = server_->Port();
  again.static_dir = dir_->path() / "static";
  Server second(again, hub_, router_);
  auto st = second.Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message.rfind("ListenAndServe: ", 0), 0u) << st.error().message;
  auto file = Curl(Url("/static/assets/kez-web-app.js"));
  EXPECT_NE(file.find("HTTP/1.1 200"), std::string::npos) << file;
}

TEST_F(LiveServer, PythonClientSeesJoinEventsAndLeave) {
  StartServer(std::chrono::seconds(5), 64);
  const std::string cookie = LoginCookie();
  ASSERT_FALSE(cookie.empty());
  WsReader other(server_->Port(), "", cookie);
  ASSERT_TRUE(Eventually([&] { return other.Frames().size() == 1; }));
  // The python client prints each frame it receives as a JSON string, one per line; it
  // waits for its own join and two program events, then closes.
  std::string script =
      "import asyncio, json, websockets\n"
      "async def main():\n"
      "    async with websockets.connect('ws://127.0.0.1:" + port_ + "/websocket', extra_headers=[('Cookie', '" + cookie + "')]) as ws:\n"
      "        for _ in range(3):\n"
      "            print(json.dumps(await ws.recv()), flush=True)\n"
      "asyncio.run(main())\n";
  std::string path = (dir_->path() / "client.py").string();
  std::ofstream(path) << script;
  std::string out;
  std::thread py([&] { out = Shell("/usr/bin/python3 " + path + " 2>&1"); });
  bool joined = Eventually([&] { return other.Frames().size() == 2; });  // the python client's join
  push::PublishEvent(hub_, push::kEmailSent, nlohmann::json{{"identifier", "a<b>&c"}});
  push::PublishEvent(hub_, push::kAccountDeleted);
  py.join();
  ASSERT_TRUE(joined) << out;
  EXPECT_EQ(out,
            "\"\\\"\\\"\\n\"\n"
            "\"{\\\"data\\\":{\\\"identifier\\\":\\\"a\\\\u003cb\\\\u003e\\\\u0026c\\\"},\\\"type\\\":\\\"EMAIL_SENT\\\"}\\n\"\n"
            "\"{\\\"type\\\":\\\"ACCOUNT_DELETED\\\"}\\n\"\n");
  // Its leave reaches the other client as "" and a line feed.
  ASSERT_TRUE(Eventually([&] { return other.Frames().size() == 5; }));
  EXPECT_EQ(other.Frames()[1], "\"\"\n");
  EXPECT_EQ(other.Frames()[4], "\"\"\n");
  EXPECT_TRUE(Eventually([&] { return hub_.SubscriberNames().size() == 1; }));
}

TEST_F(LiveServer, ForeignOriginIsRefused) {
  StartServer(std::chrono::seconds(5), 64);
  EXPECT_THROW(WsReader(server_->Port(), "http://evil.example"), beast::system_error);
  EXPECT_THROW(WsReader(server_->Port(), "http://localhost:" + port_), beast::system_error);  // not its Host
  WsReader ok(server_->Port(), "http://127.0.0.1:" + port_, LoginCookie());
  EXPECT_TRUE(Eventually([&] { return ok.Frames().size() == 1; }));
  // Only the accepted client was registered, under a name of 33 characters from 0-9, A-X, a-x.
  auto names = hub_.SubscriberNames();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].size(), 33u);
  EXPECT_EQ(names[0].find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXabcdefghijklmnopqrstuvwx"), std::string::npos)
      << names[0];
}

// Connects and upgrades, then never reads; a small receive buffer fills quickly.
int StuckClient(uint16_t port, const std::string& cookie) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  std::string hs = "GET /websocket HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                   "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                   "Sec-WebSocket-Version: 13\r\nCookie: " + cookie + "\r\n\r\n";
  if (write(fd, hs.data(), hs.size()) != static_cast<ssize_t>(hs.size())) return -1;
  return fd;
}

TEST_F(LiveServer, ClientThatStopsReadingDoesNotHoldUpOthers) {
  // A write deadline far beyond the test: if the hub waited for the stuck client, the other
  // client would never see all the events while the stuck one is still connected.
  StartServer(std::chrono::hours(1), 100000);
  const std::string cookie = LoginCookie();
  int stuck = StuckClient(server_->Port(), cookie);
  ASSERT_GE(stuck, 0);
  ASSERT_TRUE(Eventually([&] { return hub_.SubscriberNames().size() == 1; }));
  WsReader good(server_->Port(), "", cookie);
  ASSERT_TRUE(Eventually([&] { return hub_.SubscriberNames().size() == 2; }));
  std::string big(256 * 1024, 'x');
  const int kEvents = 64;  // 16 MiB in all: far more than the stuck socket's buffers hold
  for (int i = 0; i < kEvents; ++i) push::PublishEvent(hub_, push::kEmailRemove, nlohmann::json(big));
  push::PublishEvent(hub_, push::kSyncUid, nlohmann::json::object());
  ASSERT_TRUE(Eventually([&] {
    auto f = good.Frames();
    return !f.empty() && f.back() == "{\"data\":{},\"type\":\"SYNC_UID\"}\n";
  }));
  EXPECT_EQ(good.Frames().size(), 1u + kEvents + 1u);
  EXPECT_EQ(hub_.SubscriberNames().size(), 2u);  // the stuck one is still listed, just behind
  close(stuck);
}

TEST_F(LiveServer, ClientThatCannotKeepUpIsDropped) {
  // Room for every frame: the stuck client goes by the write deadline, the reading one stays.
  StartServer(std::chrono::seconds(1), 1000);
  const std::string cookie = LoginCookie();
  int stuck = StuckClient(server_->Port(), cookie);
  ASSERT_GE(stuck, 0);
  ASSERT_TRUE(Eventually([&] { return hub_.SubscriberNames().size() == 1; }));
  WsReader good(server_->Port(), "", cookie);
  ASSERT_TRUE(Eventually([&] { return hub_.SubscriberNames().size() == 2; }));
  std::string big(256 * 1024, 'y');
  for (int i = 0; i < 64; ++i) push::PublishEvent(hub_, push::kEmailRemove, nlohmann::json(big));
  EXPECT_TRUE(Eventually([&] { return hub_.SubscriberNames().size() == 1; }))
      << "pending " << hub_.Pending() << " listed " << hub_.SubscriberNames().size() << " frames " << good.Frames().size();
  // The good client saw the stuck client's leave ("" and a line feed) after its own join.
  EXPECT_TRUE(Eventually([&] {
    auto f = good.Frames();
    return std::count(f.begin(), f.end(), "\"\"\n") == 2;
  }));
  close(stuck);
}


// Only a request that stores something in a session makes one: refused and anonymous requests
// leave the store empty and set no cookie.
TEST_F(LiveServer, OnlyAPassedTokenCheckMakesASession) {
  StartServer(std::chrono::seconds(5), 64);
  for (const std::string& args : {Url("/api/contacts"), Url("/api/contacts") + " -H 'Authorization: Bearer nope'",
                                  Url("/api/account"), Url("/api/oauth2/urls"), Url("/static/assets/kez-web-app.js"),
                                  "-X POST " + Url("/api/oauth/token?appid=appid&signature=x")}) {
    auto answer = Curl(args);
    EXPECT_EQ(answer.find("Set-Cookie"), std::string::npos) << args << "\n" << answer;
  }
  EXPECT_EQ(server_->Sessions().Count(), 0u);
  const std::string cookie = LoginCookie();
  EXPECT_EQ(cookie.rfind("begoosessionID=", 0), 0u) << cookie;
  EXPECT_EQ(server_->Sessions().Count(), 1u);
  // The same browser again: its session serves it, no new one is made.
  EXPECT_EQ(LoginCookie(cookie), cookie);
  EXPECT_EQ(server_->Sessions().Count(), 1u);
}

// Push events reach only a client whose session passed a token check; the others stay
// connected and get nothing. A page that connects first and logs in afterwards (the web
// application's order) is served from its login on, through the cookie of the handshake.
TEST_F(LiveServer, PushReachesOnlyClientsOfALoggedInSession) {
  StartServer(std::chrono::seconds(5), 64);
  WsReader early(server_->Port());  // connects before any login, as the page does
  const std::string early_cookie = early.SetCookie();
  ASSERT_EQ(early_cookie.rfind("begoosessionID=", 0), 0u) << early_cookie;
  WsReader stranger(server_->Port());
  ASSERT_TRUE(Eventually([&] { return hub_.SubscriberNames().size() == 2; }));
  push::PublishEvent(hub_, push::kAccountDeleted);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(early.Frames().empty());
  EXPECT_TRUE(stranger.Frames().empty());

  // A refused token check in the early client's session changes nothing; a passed one opens it.
  auto refused = Curl(Url("/api/contacts") + " -H 'Authorization: Bearer nope' -b '" + early_cookie + "'");
  ASSERT_NE(refused.find("HTTP/1.1 401"), std::string::npos);
  push::PublishEvent(hub_, push::kSyncUid, nlohmann::json::object());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(early.Frames().empty());
  EXPECT_EQ(LoginCookie(early_cookie), early_cookie);
  push::PublishEvent(hub_, push::kAccountDeleted);
  ASSERT_TRUE(Eventually([&] { return early.Frames().size() == 1; }));
  EXPECT_EQ(early.Frames()[0], "{\"type\":\"ACCOUNT_DELETED\"}\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(stranger.Frames().empty());
  EXPECT_FALSE(stranger.Ended()) << "the stranger stays connected";
}

// Idle connections beyond the cap: the one idle longest is closed, and the server goes on
// answering new callers.
TEST_F(LiveServer, ConnectionCapClosesTheIdleAndKeepsServing) {
  auto s = Settings();
  s.max_connections = 8;
  s.io_threads = 2;
  StartServer(s);
  ASSERT_EQ(server_->MaxConnections(), 8u);
  std::vector<int> idle;
  for (int i = 0; i < 40; ++i) {
    int fd = ConnectTo("127.0.0.1", server_->Port());
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  ASSERT_TRUE(Eventually([&] { return server_->OpenConnections() <= 9; })) << server_->OpenConnections();
  auto file = Curl("--max-time 10 " + Url("/static/assets/kez-web-app.js"));
  EXPECT_NE(file.find("HTTP/1.1 200"), std::string::npos) << file;
  // The server closed the excess of the flood: their reads end (the idle one of them it closes
  // first depends on which connections its I/O threads had started reading, so none is named).
  size_t closed = 0;
  for (int fd : idle) {
    pollfd p{fd, POLLIN, 0};
    char c;
    if (::poll(&p, 1, 200) == 1 && recv(fd, &c, 1, MSG_DONTWAIT) == 0) ++closed;
  }
  EXPECT_GE(closed, idle.size() - 9);
  for (int fd : idle) close(fd);
}

// Connections opened and dropped from several threads over a small cap for a few seconds: the
// server makes room while connections end under it, and still answers afterwards. (Closing the
// idle used to drop the last reference to an ending connection while holding the connection
// table's lock, whose destructor then waited for that same lock: the server stopped answering.)
TEST_F(LiveServer, ConnectionChurnOverTheCapNeverStallsTheServer) {
  auto s = Settings();
  s.max_connections = 8;
  s.io_threads = 8;
  StartServer(s);
  const uint16_t port = server_->Port();
  std::atomic<bool> stop{false};
  std::vector<std::thread> churn;
  // Many more callers than cores: a server thread is often paused in the middle of its walk of
  // the table, which is where a connection ending beside it used to stall everything.
  for (int t = 0; t < 32; ++t) {
    churn.emplace_back([&, t] {
      unsigned n = static_cast<unsigned>(t) + 1;
      std::vector<int> held;
      while (!stop) {
        // A few connections at a time, left idle a moment, then dropped together: the table
        // stays over the cap while its connections end under the server.
        for (int i = 0; i < 4; ++i) {
          int fd = ConnectTo("127.0.0.1", port);
          if (fd >= 0) held.push_back(fd);
        }
        n = n * 1103515245u + 12345u;
        if (n % 4 == 0) {
          const char req[] = "GET /static/assets/kez-web-app.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
          if (!held.empty()) (void)!::send(held.back(), req, sizeof req - 1, MSG_NOSIGNAL);
        }
        std::this_thread::sleep_for(std::chrono::microseconds((n >> 8) % 300));
        for (int fd : held) ::close(fd);
        held.clear();
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(4));
  stop = true;
  // A stalled server accepts nobody (the callers wait in connect) and its table cannot be read;
  // do not wait on it for ever (stopping it would wait too), but end the run with the reason.
  auto settled = std::async(std::launch::async, [&] {
    for (auto& t : churn) t.join();
    return server_->OpenConnections();
  });
  if (settled.wait_for(kez::testing::kLoadedWait) != std::future_status::ready) {
    std::fprintf(stderr, "the server stopped accepting and its connection table stayed locked: it stalled\n");
    std::_Exit(1);
  }
  auto file = Curl("--max-time 10 " + Url("/static/assets/kez-web-app.js"));
  EXPECT_NE(file.find("HTTP/1.1 200"), std::string::npos) << file;
  EXPECT_TRUE(Eventually([&] { return server_->OpenConnections() == 0; })) << server_->OpenConnections();
}

// A handler that takes its time holds up no other connection, even with one I/O thread.
TEST_F(LiveServer, SlowHandlerDoesNotStallOthers) {
  // The slow handler is held until the quick request has been answered (or a loaded machine's
  // wait has passed): a server that stalls behind it cannot answer in the meantime.
  std::latch entered(1), release(1);
  ASSERT_TRUE(router_.Bind("Oauth2Controller", "get:GetUrls", [&](Request&, Response& resp) {
    entered.count_down();
    release.wait();
    resp.Json(200, "{}");
  }));
  auto s = Settings();
  s.io_threads = 1;
  StartServer(s);
  std::string slow;
  std::thread t([&] { slow = Curl(Url("/api/oauth2/urls")); });
  EXPECT_TRUE(kez::testing::WaitForSignal([&] { return entered.try_wait(); })) << "the slow request never arrived";
  auto quick = std::async(std::launch::async, [&] { return Curl(Url("/api/contacts")); });
  const bool answered = quick.wait_for(kez::testing::kLoadedWait) == std::future_status::ready;
  release.count_down();
  t.join();
  EXPECT_TRUE(answered) << "the quick request waited for the slow handler";
  EXPECT_NE(quick.get().find("HTTP/1.1 401"), std::string::npos);
  EXPECT_NE(slow.find("HTTP/1.1 200"), std::string::npos) << slow;
}

// Bodies: a refused token check answers before the body is read; signed routes take a small
// form body (and read their signature from it); larger bodies are refused with 413.
TEST_F(LiveServer, BodiesAreReadOnlyWhereTheRouteTakesThemAndWithinLimits) {
  auto s = Settings();
  s.max_body_bytes = 64 * 1024;
  StartServer(s);
  const std::string big = (dir_->path() / "big.txt").string();
  {
    std::ofstream out(big);
    for (int i = 0; i < 4 * 1024 * 1024; ++i) out << "a&";
  }
  auto unauthenticated = Curl("--max-time 20 -X POST --data-binary @" + big +
                              " -H 'Content-Type: application/x-www-form-urlencoded' " + Url("/api/contacts"));
  EXPECT_NE(unauthenticated.find("HTTP/1.1 401"), std::string::npos) << unauthenticated.substr(0, 300);
  auto too_large = Curl("--max-time 20 -X POST --data-binary @" + big +
                        " -H 'Content-Type: application/x-www-form-urlencoded' " + Url("/api/oauth/token"));
  EXPECT_NE(too_large.find("HTTP/1.1 413"), std::string::npos) << too_large.substr(0, 300);
  // Announced by length or sent in chunks: the limit holds either way.
  auto chunked = Curl("--max-time 20 -X POST -H 'Transfer-Encoding: chunked' --data-binary @" + big +
                      " -H 'Content-Type: application/x-www-form-urlencoded' " + Url("/api/oauth/token"));
  EXPECT_NE(chunked.find("HTTP/1.1 413"), std::string::npos) << chunked.substr(0, 300);

  const std::string sig = Signature("appid", "secret");
  std::string form = "appid=appid&signature=" + UrlEncodeForTest(sig) + "&a=1";
  auto signed_form = Curl("-X POST --data-binary '" + form + "' -H 'Content-Type: application/x-www-form-urlencoded' " +
                          Url("/api/oauth/token"));
  EXPECT_NE(signed_form.find("HTTP/1.1 501"), std::string::npos) << "the signature in the body passed: " << signed_form;
  auto wrong = Curl("-X POST --data-binary 'appid=appid&signature=bad' -H 'Content-Type: application/x-www-form-urlencoded' " +
                    Url("/api/oauth/token"));
  EXPECT_NE(wrong.find("HTTP/1.1 403"), std::string::npos);
  EXPECT_NE(wrong.find("auth failed"), std::string::npos);
}

// Attachment uploads stream to a private file that the handler reads and that is gone after.
TEST_F(LiveServer, UploadsStreamToAFileWithTheirOwnLimit) {
  // Written on a handler thread, read here once curl has its answer: the lock makes that order
  // one a race detector can see (it cannot follow it through the curl process).
  std::mutex seen_mu;
  std::string seen_file, seen_content;
  ASSERT_TRUE(router_.Bind("Email_attachmentsController", "post:Post", [&](Request& req, Response& resp) {
    std::lock_guard lk(seen_mu);
    seen_file = req.body_file;
    seen_content = ReadFile(req.body_file).value_or("");
    resp.Json(200, "{\"size\":" + std::to_string(seen_content.size()) + ",\"body\":" + std::to_string(req.body.size()) + "}");
  }));
  auto s = Settings();
  s.max_body_bytes = 1024;
  s.max_upload_bytes = 200 * 1024;
  StartServer(s);
  const std::string file = (dir_->path() / "upload.bin").string();
  std::string content(150 * 1024, 'u');
  content += "end";
  std::ofstream(file) << content;
  auto ok = Curl("-X POST -H 'Authorization: Bearer good' --data-binary @" + file + " " + Url("/api/email_attachment"));
  EXPECT_NE(ok.find("HTTP/1.1 200"), std::string::npos) << ok.substr(0, 300);
  EXPECT_NE(ok.find("{\"size\":" + std::to_string(content.size()) + ",\"body\":0}"), std::string::npos);
  {
    std::lock_guard lk(seen_mu);
    EXPECT_EQ(seen_content, content);
    EXPECT_EQ(std::filesystem::path(seen_file).parent_path(), dir_->path() / "uploads");
    EXPECT_FALSE(std::filesystem::exists(seen_file)) << "the upload file is removed after the answer";
  }
  std::ofstream(file) << std::string(300 * 1024, 'v');
  auto over = Curl("--max-time 20 -X POST -H 'Authorization: Bearer good' --data-binary @" + file + " " + Url("/api/email_attachment"));
  EXPECT_NE(over.find("HTTP/1.1 413"), std::string::npos) << over.substr(0, 300);
  EXPECT_TRUE(std::filesystem::is_empty(dir_->path() / "uploads"));
}

// Files: HEAD gives the real length and no body; single byte ranges answer 206; answers to
// HEAD elsewhere carry no body either.
TEST_F(LiveServer, FilesAnswerHeadAndRanges) {
  StartServer(std::chrono::seconds(5), 64);
  std::string content;
  for (int i = 0; i < 300000; ++i) content += static_cast<char>('a' + i % 26);
  std::ofstream(dir_->path() / "static" / "assets" / "big.bin") << content;
  const std::string url = Url("/static/assets/big.bin");

  auto head = Curl("-I " + url);
  EXPECT_NE(head.find("HTTP/1.1 200"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Length: 300000\r\n"), std::string::npos) << head;
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << "no body after the head";
  EXPECT_EQ(Shell("curl -s " + url), content);

  struct Case {
    std::string range;
    std::string status;
    std::string content_range;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"bytes=0-4", "206", "bytes 0-4/300000", content.substr(0, 5)},
      {"bytes=299990-", "206", "bytes 299990-299999/300000", content.substr(299990)},
      {"bytes=-3", "206", "bytes 299997-299999/300000", content.substr(299997)},
      {"bytes=299998-400000", "206", "bytes 299998-299999/300000", content.substr(299998)},
      {"bytes=300000-", "416", "bytes */300000", "Requested Range Not Satisfiable"},
      {"bytes=0-1,5-6", "200", "", content},  // several ranges: the whole file
      {"items=0-4", "200", "", content},
  };
  for (const auto& c : cases) {
    auto answer = Curl("-H 'Range: " + c.range + "' " + url);
    EXPECT_NE(answer.find("HTTP/1.1 " + c.status), std::string::npos) << c.range << "\n" << answer.substr(0, 300);
    if (!c.content_range.empty()) {
      EXPECT_NE(answer.find("Content-Range: " + c.content_range + "\r\n"), std::string::npos) << c.range;
    } else {
      EXPECT_EQ(answer.find("Content-Range"), std::string::npos) << c.range;
    }
    auto body_at = answer.find("\r\n\r\n");
    ASSERT_NE(body_at, std::string::npos);
    EXPECT_EQ(answer.substr(body_at + 4), c.body) << c.range;
  }

  for (const char* path : {"/api/contacts", "/nowhere", "/", "/static/assets/none.js"}) {
    auto answer = Curl("-I --max-time 5 " + Url(path));
    EXPECT_TRUE(answer.ends_with("\r\n\r\n")) << path << "\n" << answer;
  }
}

// The server also holds the IPv6 loopback address on its port.
TEST_F(LiveServer, AnswersOnTheIpv6Loopback) {
  StartServer(std::chrono::seconds(5), 64);
  auto answer = Curl("-g 'http://[::1]:" + port_ + "/static/assets/kez-web-app.js'");
  EXPECT_NE(answer.find("HTTP/1.1 200"), std::string::npos) << answer;
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(server_->Port());
  a.sin6_addr = in6addr_loopback;
  EXPECT_NE(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "[::1] on our port is ours";
  close(fd);
}

// A websocket whose peer answers nothing, not even pings, is closed after the idle time; one
// whose client answers pings stays.
TEST_F(LiveServer, SilentWebsocketIsClosedAfterThePing) {
  auto s = Settings();
  s.ws_idle_timeout = std::chrono::seconds(1);
  StartServer(s);
  int silent = StuckClient(server_->Port(), "");
  ASSERT_GE(silent, 0);
  WsReader answering(server_->Port());
  ASSERT_TRUE(Eventually([&] { return hub_.SubscriberNames().size() == 2; }));
  // The silent client's socket is closed by the server: reading it ends (after the handshake
  // answer and the ping) with end of file.
  timeval tv{10, 0};
  setsockopt(silent, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[4096];
  ssize_t n;
  while ((n = recv(silent, buf, sizeof buf, 0)) > 0) {
  }
  EXPECT_EQ(n, 0) << "closed by the server";
  EXPECT_TRUE(Eventually([&] { return hub_.SubscriberNames().size() == 1; }));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_FALSE(answering.Ended());
  EXPECT_EQ(hub_.SubscriberNames().size(), 1u);
  close(silent);
}

// A head the server will not take is answered (then the connection ends, and nothing after the
// head is read as a request); a good request on a fresh connection is served as before.
TEST_F(LiveServer, MalformedHeadsAreAnsweredBeforeTheClose) {
  ServerSettings s = Settings();
  // An idle connection is closed only after the longest wait below, so a close within that wait
  // is the server's answer to the head, not its idle deadline running out.
  s.read_timeout = 2 * testing::kLoadedWait;
  StartServer(s);
  const std::string host = "Host: 127.0.0.1:" + port_ + "\r\n";
  const std::string good = "GET /static/assets/kez-web-app.js HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n";
  struct Case {
    std::string name;
    std::string head;
    int status;
  };
  const std::vector<Case> cases = {
      {"two Host headers", "GET /static/assets/kez-web-app.js HTTP/1.1\r\n" + host + host + "\r\n", 400},
      {"a head past its limit", "GET / HTTP/1.1\r\n" + host + "X-Big: " + std::string(70000, 'x') + "\r\n\r\n", 431},
      {"a malformed version", "GET / HTTP/1.x\r\n" + host + "\r\n", 400},
      {"a version not spoken", "GET / HTTP/2.0\r\n" + host + "\r\n", 400},
      {"a version before 1.0", "GET / HTTP/0.9\r\n" + host + "\r\n", 400},
      {"two different lengths", "POST /api/contacts HTTP/1.1\r\n" + host + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n", 400},
      {"a length and chunks", "POST /api/contacts HTTP/1.1\r\n" + host + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"a coding other than chunks", "POST /api/contacts HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip\r\n\r\n", 400},
      {"a blank in a field name", "GET / HTTP/1.1\r\n" + host + "Bad Field: x\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Read until the server ends the connection, as it must.
    auto answer = testing::RawExchange(server_->Port(), c.head + good, testing::kLoadedWait);
    EXPECT_EQ(answer.Status(), c.status) << answer.text.substr(0, 300);
    EXPECT_TRUE(answer.closed);
    EXPECT_NE(answer.text.find("Connection: close\r\n"), std::string::npos);
    EXPECT_EQ(answer.text.find("HTTP/1.1", 1), std::string::npos) << "one answer only:\n" << answer.text.substr(0, 600);
  }
  auto served = testing::RawExchange(server_->Port(), good, testing::kLoadedWait);
  EXPECT_EQ(served.Status(), 200) << served.text;
  EXPECT_EQ(served.Body(), "app();");
}

// A signed route answers from the head whatever the head decides, without waiting for a body
// that here never comes; only a form body without the values in the query, or a body of a
// request whose signature in the query passed, is read.
TEST_F(LiveServer, SignedRoutesRefuseFromTheHead) {
  ASSERT_TRUE(router_.Bind("OauthController", "post:Token", [](Request& req, Response& resp) {
    resp.Json(200, nlohmann::json{{"type", req.Header("Content-Type")}, {"body", req.body}}.dump());
  }));
  StartServer(Settings());
  const std::string form = "application/x-www-form-urlencoded";
  const std::string sig = UrlEncodeForTest(Signature("appid", "secret"));
  struct Case {
    std::string name;
    std::string method, target, type;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"no appid, a JSON body", "POST", "/api/oauth/token", "application/json", 403, "miss query param: appid"},
      {"no appid, a multipart body", "POST", "/api/users/password", "multipart/form-data; boundary=x", 403,
       "miss query param: appid"},
      {"an empty appid in the query", "POST", "/api/account?appid=", form, 403, "miss query param: appid"},
      {"a foreign appid in the query", "PUT", "/api/account/verify?appid=other", form, 403, "not exist this appid"},
      {"a wrong signature in the query", "POST", "/api/account/email_check?appid=appid&signature=bad", form, 403,
       "auth failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string head = c.method + " " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1:" + port_ +
                             "\r\nContent-Type: " + c.type + "\r\nContent-Length: 1048576\r\n\r\n";
    auto answer = testing::RawExchange(server_->Port(), head, std::chrono::seconds(5));
    EXPECT_EQ(answer.Status(), c.status) << answer.text.substr(0, 300);
    EXPECT_EQ(answer.Body(), c.body);
  }
  // Signed in the query, a body of any type is read and handed to the route.
  for (const std::string type : {"application/json", "text/plain"}) {
    SCOPED_TRACE(type);
    auto signed_body = Curl("-X POST --data-binary '{\"grant_type\":\"password\"}' -H 'Content-Type: " + type + "' " +
                            Url("/api/oauth/token?appid=appid&signature=" + sig));
    EXPECT_NE(signed_body.find("HTTP/1.1 200"), std::string::npos) << signed_body;
    EXPECT_NE(signed_body.find(R"("body":"{\"grant_type\":\"password\"}")"), std::string::npos) << signed_body;
  }
  // The values in a form body are still read: a foreign appid there is refused after the body.
  auto in_body = Curl("-X POST --data-binary 'appid=other&signature=x' -H 'Content-Type: " + form + "' " +
                      Url("/api/oauth/token"));
  EXPECT_NE(in_body.find("HTTP/1.1 403"), std::string::npos) << in_body;
  EXPECT_NE(in_body.find("not exist this appid"), std::string::npos) << in_body;
}

// Large bodies are handled a few at a time (here one): the others wait for the slot, small
// bodies pass beside them, and every one is answered.
TEST_F(LiveServer, LargeBodiesTakeTurnsAndSmallOnesPass) {
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0, most = 0;
  bool release = false;
  ASSERT_TRUE(router_.Bind("KezNotificationController", "put:Put", [&](Request& req, Response& resp) {
    if (req.body.size() > 1024) {
      std::unique_lock lk(mu);
      most = std::max(most, ++inside);
      cv.notify_all();
      cv.wait_for(lk, kez::testing::kLoadedWait, [&] { return release; });
      --inside;
    }
    resp.Json(200, std::to_string(req.body.size()));
  }));
  auto s = Settings();
  s.large_body_bytes = 1024;
  s.large_bodies_at_once = 1;
  StartServer(s);
  const std::string file = (dir_->path() / "large.json").string();
  std::ofstream(file) << "[" << std::string(4000, ' ') << "]";
  auto put = [&](const std::string& data) {
    return Curl("--max-time 30 -X PUT -H 'Authorization: Bearer good' -H 'Content-Type: application/json' --data-binary " +
                data + " " + Url("/api/notifications/1"));
  };
  std::vector<std::future<std::string>> large;
  for (int i = 0; i < 3; ++i) large.push_back(std::async(std::launch::async, [&] { return put("@" + file); }));
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, kez::testing::kLoadedWait, [&] { return inside == 1; }));
  }
  auto small = put("'{}'");
  EXPECT_NE(small.find("HTTP/1.1 200"), std::string::npos) << small;
  EXPECT_TRUE(small.ends_with("\r\n\r\n2")) << small;
  // Time for the waiting ones to come in, were they let in.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& f : large) {
    auto answer = f.get();
    EXPECT_NE(answer.find("HTTP/1.1 200"), std::string::npos) << answer.substr(0, 300);
    EXPECT_TRUE(answer.ends_with("\r\n\r\n4002")) << answer.substr(0, 300);
  }
  // Read under the handlers' lock: their writes reach this thread only through curl.
  std::lock_guard lk(mu);
  EXPECT_EQ(most, 1);
}

// A handler that names a file has it sent in chunks with the handler's headers; a single range
// is answered as for the web files, and a file gone by then is answered 404 without the
// handler's download headers.
TEST_F(LiveServer, NamedFilesAreStreamedWithTheHandlersHeaders) {
  const auto stored = dir_->path() / "stored";
  std::filesystem::create_directories(stored);
  // The handler keeps its own copy of the folder: its thread and the test's meet only through curl.
  ASSERT_TRUE(router_.Bind("Email_attachmentsController", "get:GetOne", [stored](Request& req, Response& resp) {
    resp.SetHeader("Content-Type", "application/x-test");
    resp.SetHeader("Content-Disposition", "attachment; filename=\"a.bin\"");
    resp.status = 200;
    resp.file = (stored / req.Param("id")).string();
    resp.done = true;
  }));
  StartServer(Settings());
  std::string content;
  for (int i = 0; i < 3 * 1024 * 1024 + 17; ++i) content += static_cast<char>(i * 7 % 251);
  std::ofstream(stored / "1", std::ios::binary) << content;

  auto whole = Curl(Url("/attachment/download/1"));
  auto body_at = whole.find("\r\n\r\n");
  ASSERT_NE(body_at, std::string::npos) << whole.substr(0, 300);
  const std::string head = whole.substr(0, body_at + 2);
  EXPECT_NE(head.find("HTTP/1.1 200"), std::string::npos) << head;
  const std::vector<std::string> headers = {"Content-Type: application/x-test",
                                            "Content-Disposition: attachment; filename=\"a.bin\"",
                                            "Content-Length: " + std::to_string(content.size()), "Accept-Ranges: bytes"};
  for (const auto& h : headers) {
    EXPECT_NE(head.find(h + "\r\n"), std::string::npos) << h << "\n" << head;
  }
  EXPECT_TRUE(whole.substr(body_at + 4) == content) << "the file arrives byte for byte";

  auto part = Curl("-H 'Range: bytes=1048570-1048579' " + Url("/attachment/download/1"));
  EXPECT_NE(part.find("HTTP/1.1 206"), std::string::npos) << part.substr(0, 300);
  EXPECT_NE(part.find("Content-Range: bytes 1048570-1048579/" + std::to_string(content.size()) + "\r\n"), std::string::npos);
  EXPECT_TRUE(part.ends_with("\r\n\r\n" + content.substr(1048570, 10)));

  auto gone = Curl(Url("/attachment/download/2"));
  EXPECT_NE(gone.find("HTTP/1.1 404"), std::string::npos) << gone;
  EXPECT_EQ(gone.find("Content-Disposition"), std::string::npos) << gone;
}

}  // namespace
}  // namespace kez::http
