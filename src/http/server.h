// The local HTTP server: loopback only, one thread per connection, filters, static files,
// the route table and the websocket push channel. No server library types in this header.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "http/filters.h"
#include "http/routes.h"
#include "push/hub.h"
#include "util/result.h"

namespace kez::http {

struct ServerSettings {
  std::string host = "127.0.0.1";
  uint16_t port = 59269;  // 0 picks a free port (tests)
  std::filesystem::path static_dir;  // served under "/static"
  std::filesystem::path views_dir;   // page templates
  AppCredentials app;                // the local REST API's application id and secret
  std::string session_cookie_name = "begoosessionID";
  int64_t session_max_idle_seconds = 3600;
  std::chrono::milliseconds session_collect_every{60000};
  std::chrono::milliseconds read_timeout{60000};   // a request, or the idle time between requests
  std::chrono::milliseconds write_timeout{60000};  // an answer
  std::chrono::milliseconds ws_write_timeout{5000};  // one push frame to one client
  size_t ws_queue_capacity = 256;  // frames waiting for one client before it is dropped
  size_t max_body_bytes = 64u << 20;
  // Sent as the "Server" header when not empty (start-up sets it in the "dev" run mode only).
  std::string server_name;
};

class Server {
 public:
  // The hub and the router belong to the application and outlive the server.
  Server(ServerSettings settings, push::Hub& hub, const Router& router, TokenCheck check = DefaultTokenCheck());
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and starts accepting on a thread of its own.
  Status Start();
  // Stops accepting, closes every connection and waits for their threads.
  void Stop();
  uint16_t Port() const;
  SessionStore& Sessions();

  // Answers one request as the server would (without the network); the websocket route is
  // not served here.
  Response Handle(Request& req);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Content type of a served file by its name's ending.
std::string ContentTypeFor(const std::filesystem::path& file);

}  // namespace kez::http
