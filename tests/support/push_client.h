// A push-channel (websocket) client for tests: connects with an optional Origin and Cookie,
// keeps the cookie the handshake's answer sets, and collects every frame on its own thread.
#pragma once
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kez::testing {

class PushClient {
 public:
  // Throws boost::system::system_error when the handshake is refused.
  explicit PushClient(uint16_t port, const std::string& origin = "", const std::string& cookie = "") : ws_(ioc_) {
    namespace websocket = boost::beast::websocket;
    boost::asio::ip::tcp::resolver r(ioc_);
    boost::asio::connect(ws_.next_layer(), r.resolve("127.0.0.1", std::to_string(port)));
    ws_.set_option(websocket::stream_base::decorator([origin, cookie](websocket::request_type& req) {
      if (!origin.empty()) req.set("Origin", origin);
      if (!cookie.empty()) req.set("Cookie", cookie);
    }));
    websocket::response_type answer;
    ws_.handshake(answer, "127.0.0.1:" + std::to_string(port), "/websocket");
    std::string set = std::string(answer["Set-Cookie"]);
    set_cookie_ = set.substr(0, set.find(';'));
    thread_ = std::thread([this] {
      boost::beast::error_code ec;
      while (true) {
        boost::beast::flat_buffer b;
        ws_.read(b, ec);
        if (ec) break;
        std::lock_guard lk(mu_);
        frames_.push_back(boost::beast::buffers_to_string(b.data()));
      }
      std::lock_guard lk(mu_);
      ended_ = true;
    });
  }
  ~PushClient() {
    boost::beast::error_code ec;
    ws_.next_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    thread_.join();
  }
  PushClient(const PushClient&) = delete;
  PushClient& operator=(const PushClient&) = delete;

  std::vector<std::string> Frames() {
    std::lock_guard lk(mu_);
    return frames_;
  }
  bool Ended() {
    std::lock_guard lk(mu_);
    return ended_;
  }
  // The cookie ("name=value") the handshake's answer set, or "".
  const std::string& SetCookie() const { return set_cookie_; }

 private:
  boost::asio::io_context ioc_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  std::string set_cookie_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> frames_;
  bool ended_ = false;
};

}  // namespace kez::testing
