// The local HTTP server: loopback only (IPv4 and IPv6), a fixed pool of I/O threads serving
// every connection asynchronously, handlers on a pool of their own, a connection cap, filters
// on the request head, streamed static files, the route table and the websocket push channel.
// No server library types in this header.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "http/filters.h"
#include "http/routes.h"
#include "push/hub.h"
#include "util/result.h"

namespace kez::http {

struct ServerSettings {
  // Every address is bound on the same port; an address the machine does not have is skipped.
  std::vector<std::string> hosts = {"127.0.0.1", "::1"};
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
  // A websocket that sends nothing for half of this gets a ping; one that still sends nothing
  // (not even the pong) by the end of it is closed.
  std::chrono::milliseconds ws_idle_timeout{60000};
  size_t ws_queue_capacity = 256;  // frames waiting for one client before it is dropped
  size_t max_body_bytes = 1u << 20;          // form and JSON bodies
  size_t max_message_bytes = 36u << 20;      // drafts and sends: a 25 MiB message, base64 and all
  size_t max_upload_bytes = 26u << 20;       // one attachment upload, streamed to a file
  std::filesystem::path upload_dir;          // private folder of upload files (default: system temp)
  // Form, JSON and message bodies larger than this (or of unannounced length) are read and
  // handled a few at a time, forms and messages each with slots of their own: many large bodies
  // at once wait their turn instead of multiplying the memory their parsing takes.
  size_t large_body_bytes = 64u << 10;
  size_t large_bodies_at_once = 4;
  // Open connections; beyond it the one idle longest is closed, or the new one refused. The
  // open-files limit lowers it further at start.
  size_t max_connections = 10000;
  size_t io_threads = 0;        // 0: one per core
  size_t handler_threads = 32;  // handlers are synchronous and may wait on the network
  size_t max_sessions = 10000;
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

  // Binds every address and starts serving; an address taken by another process is an error.
  Status Start();
  // Stops accepting, closes every connection and waits for running handlers and the threads.
  void Stop();
  uint16_t Port() const;
  // The connection cap in force (after the open-files limit) and the connections open now.
  size_t MaxConnections() const;
  size_t OpenConnections() const;
  SessionStore& Sessions();

  // Answers one request as the server would (without the network); the websocket route is
  // not served here.
  Response Handle(Request& req);

  // The server's state, named here so the connection types of server.cpp can reach it.
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Content type of a served file by its name's ending.
std::string ContentTypeFor(const std::filesystem::path& file);

}  // namespace kez::http
