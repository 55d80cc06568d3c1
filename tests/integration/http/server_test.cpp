// The server over real sockets: curl for HTTP, websocket clients (a Beast client, python3
// websockets, and a raw client that never reads) against a running push hub.
#include "http/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "http/routes.h"
#include "push/catalogue.h"
#include "util/files.h"
#include "util/log.h"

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

// A websocket client that reads every frame on its own thread.
class WsReader {
 public:
  WsReader(uint16_t port, const std::string& origin = "") : ws_(ioc_) {
    tcp::resolver r(ioc_);
    asio::connect(ws_.next_layer(), r.resolve("127.0.0.1", std::to_string(port)));
    if (!origin.empty()) {
      ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) { req.set("Origin", origin); }));
    }
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/websocket");
    thread_ = std::thread([this] {
      beast::error_code ec;
      while (true) {
        beast::flat_buffer b;
        ws_.read(b, ec);
        if (ec) break;
        std::lock_guard lk(mu_);
        frames_.push_back(beast::buffers_to_string(b.data()));
      }
      std::lock_guard lk(mu_);
      ended_ = true;
    });
  }
  ~WsReader() {
    beast::error_code ec;
    ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    thread_.join();
  }
  std::vector<std::string> Frames() {
    std::lock_guard lk(mu_);
    return frames_;
  }
  bool Ended() {
    std::lock_guard lk(mu_);
    return ended_;
  }

 private:
  asio::io_context ioc_;
  websocket::stream<tcp::socket> ws_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> frames_;
  bool ended_ = false;
};

bool Eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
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
    ServerSettings s;
    s.port = 0;
    s.server_name = std::move(server_name);
    s.static_dir = dir_->path() / "static";
    s.app = {"appid", "secret"};
    s.ws_write_timeout = ws_write_timeout;
    s.ws_queue_capacity = ws_queue;
    TokenCheck check;
    check.check_table = [](const std::string&) { return false; };
    server_ = std::make_unique<Server>(s, hub_, router_, check);
    ASSERT_TRUE(server_->Start());
    port_ = std::to_string(server_->Port());
  }
  void TearDown() override {
    if (server_) server_->Stop();
    server_.reset();
    hub_thread_ = {};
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
  for (const std::string& path : {"/static/assets/kez-web-app.js", "/api/contacts", "/websocket"}) {
    auto answer = Curl(Url(path));
    EXPECT_EQ(answer.find("\r\nServer:"), std::string::npos) << path << "\n" << answer;
  }
  server_->Stop();
  StartServer(std::chrono::seconds(5), 64, "Kestrune");
  EXPECT_NE(Curl(Url("/api/contacts")).find("\r\nServer: Kestrune\r\n"), std::string::npos);
}

TEST_F(LiveServer, ListensOnTheLoopbackAddressOnly) {
  StartServer(std::chrono::seconds(5), 64);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(server_->Port());
  inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
  EXPECT_NE(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  close(fd);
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
  WsReader other(server_->Port());
  ASSERT_TRUE(Eventually([&] { return other.Frames().size() == 1; }));
  // The python client prints each frame it receives as a JSON string, one per line; it
  // waits for its own join and two program events, then closes.
  std::string script =
      "import asyncio, json, websockets\n"
      "async def main():\n"
      "    async with websockets.connect('ws://127.0.0.1:" + port_ + "/websocket') as ws:\n"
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
  WsReader ok(server_->Port(), "http://127.0.0.1:" + port_);
  EXPECT_TRUE(Eventually([&] { return ok.Frames().size() == 1; }));
  // Only the accepted client was registered, under a name of 33 characters from 0-9, A-X, a-x.
  auto names = hub_.SubscriberNames();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].size(), 33u);
  EXPECT_EQ(names[0].find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXabcdefghijklmnopqrstuvwx"), std::string::npos)
      << names[0];
}

// Connects and upgrades, then never reads; a small receive buffer fills quickly.
int StuckClient(uint16_t port) {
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
                   "Sec-WebSocket-Version: 13\r\n\r\n";
  if (write(fd, hs.data(), hs.size()) != static_cast<ssize_t>(hs.size())) return -1;
  return fd;
}

TEST_F(LiveServer, ClientThatStopsReadingDoesNotHoldUpOthers) {
  // A write deadline far beyond the test: if the hub waited for the stuck client, the other
  // client would never see all the events while the stuck one is still connected.
  StartServer(std::chrono::hours(1), 100000);
  int stuck = StuckClient(server_->Port());
  ASSERT_GE(stuck, 0);
  ASSERT_TRUE(Eventually([&] { return hub_.SubscriberNames().size() == 1; }));
  WsReader good(server_->Port());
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
  int stuck = StuckClient(server_->Port());
  ASSERT_GE(stuck, 0);
  ASSERT_TRUE(Eventually([&] { return hub_.SubscriberNames().size() == 1; }));
  WsReader good(server_->Port());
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

}  // namespace
}  // namespace kez::http
