// A small HTTPS/1.1 server for fakes: one exchange per connection, every method may carry a
// body (the service API sends GET and DELETE with bodies, which common server libraries drop).
#pragma once
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "util/result.h"

namespace kez::fakes {

struct HttpsRequest {
  std::string method;
  std::string target;  // as sent, e.g. "/keys?x=1"
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::string body;
};

struct HttpsResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The connection closes without an answer: a request the server took whose answer was lost.
  bool lost = false;
};

class HttpsServer {
 public:
  using Handler = std::function<HttpsResponse(const HttpsRequest&)>;

  // Listens on 127.0.0.1 at a free port with the given PEM certificate and key.
  static Result<std::unique_ptr<HttpsServer>> Start(const std::string& cert_file, const std::string& key_file,
                                                    Handler handler);
  ~HttpsServer();
  int Port() const { return port_; }

 private:
  HttpsServer() = default;
  void AcceptLoop();
  void ServeOne(int fd);

  void* ctx_ = nullptr;  // SSL_CTX
  int listen_fd_ = -1;
  int port_ = 0;
  Handler handler_;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex workers_mu_;
  std::vector<std::thread> workers_;
};

}  // namespace kez::fakes
