// OpenSSL-based HTTPS server of the fakes: accept, TLS handshake, one request read whole
// (Content-Length), one answer, close.
#include "fakes/https_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "util/text.h"

namespace kez::fakes {
namespace {

// Clients go by the number, so a status outside this list still gets a valid status line: 418 goes
// out as "HTTP/1.1 418 Status".
const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 422: return "Unprocessable Entity";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

// Appends what one SSL_read yields, at most 16384 bytes. False stands alike for a closed
// connection, an error and the receive timeout set in ServeOne, so the loops that call this end in
// each case.
bool ReadMore(SSL* ssl, std::string& buf) {
  char chunk[16384];
  int n = SSL_read(ssl, chunk, sizeof chunk);
  if (n <= 0) return false;
  buf.append(chunk, static_cast<size_t>(n));
  return true;
}

}  // namespace

Result<std::unique_ptr<HttpsServer>> HttpsServer::Start(const std::string& cert_file, const std::string& key_file,
                                                        Handler handler) {
  // A client that hangs up mid-handshake (one that refuses the certificate, say) must not end
  // the test process through a write on the closed socket.
  static std::once_flag ignore_sigpipe;
  std::call_once(ignore_sigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });
  // Owned from here on, so an early return below runs the destructor, which tests each part before
  // it releases it.
  std::unique_ptr<HttpsServer> s(new HttpsServer());
  s->handler_ = std::move(handler);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) return Fail(ErrorKind::Tls, "cannot create a TLS context");
  s->ctx_ = ctx;
  if (SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    return Fail(ErrorKind::Tls, "cannot load the fake's certificate");
  }
  s->listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s->listen_fd_ < 0) return Fail(ErrorKind::Network, "socket failed");
  int one = 1;
  ::setsockopt(s->listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, so servers running side by side do not collide;
  // getsockname below reads back which one it was.
  addr.sin_port = 0;
  if (::bind(s->listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s->listen_fd_, 64) != 0) {
    return Fail(ErrorKind::Network, "cannot listen on loopback");
  }
  socklen_t len = sizeof addr;
  ::getsockname(s->listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  s->port_ = ntohs(addr.sin_port);
  // The thread starts last, when the fields it reads are set. It takes the raw pointer because s
  // moves to the caller while the object stays at its address; the destructor joins the thread
  // before the object goes.
  HttpsServer* raw = s.get();
  s->acceptor_ = std::thread([raw] { raw->AcceptLoop(); });
  return s;
}

HttpsServer::~HttpsServer() {
  // The order matters: the flag ends the loop, shutdown wakes its poll early, and the descriptor
  // is closed only after the join, so the loop cannot poll a number that has been reused.
  stopping_ = true;
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(workers_mu_);
    workers.swap(workers_);
  }
  // With the acceptor gone no worker can be added. Each join waits for a running handler, so a
  // handler that blocks must be released before the server is destroyed.
  for (auto& t : workers) t.join();
  if (ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

void HttpsServer::AcceptLoop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    int pr = ::poll(&p, 1, 100);
    if (pr <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(workers_mu_);
    // A thread per connection lets one handler wait while other requests are answered.
    workers_.emplace_back([this, fd] { ServeOne(fd); });
  }
}

void HttpsServer::ServeOne(int fd) {
  // Ten seconds for each socket read or write, not for the whole request; a silent client then
  // fails the handshake or ReadMore and its thread ends.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    std::string buf;
    size_t head_end;
    bool ok = true;
    // Searches the whole buffer each time, so a blank line split between two reads is still found.
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!ReadMore(ssl, buf) || buf.size() > (1 << 20)) {
        ok = false;
        break;
      }
    }
    if (ok) {
      HttpsRequest req;
      auto lines = Split(std::string_view(buf).substr(0, head_end), "\r\n");
      auto first = Split(lines[0], " ");
      if (first.size() >= 2) {
        req.method = first[0];
        req.target = first[1];
      }
      size_t content_length = 0;
      for (size_t i = 1; i < lines.size(); ++i) {
        auto colon = lines[i].find(':');
        if (colon == std::string::npos) continue;
        std::string name = Trim(lines[i].substr(0, colon)), value = Trim(lines[i].substr(colon + 1));
        if (EqualsIgnoreCase(name, "Content-Length")) content_length = std::stoul(value);
        req.headers.emplace_back(name, value);
      }
      // The last read of the head may already have brought part of the body; the 4 skips the blank
      // line's "\r\n\r\n".
      std::string rest = buf.substr(head_end + 4);
      while (rest.size() < content_length && ReadMore(ssl, rest)) {
      }
      req.body = rest.substr(0, content_length);

      // Runs on this connection's thread, so handlers can overlap and must lock the state they
      // share.
      HttpsResponse resp = handler_(req);
      // The handler has run by now, so its effects stay although the caller gets no byte of an
      // answer.
      if (resp.lost) {
        SSL_free(ssl);
        ::close(fd);
        return;
      }
      std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " " + Reason(resp.status) + "\r\n";
      for (const auto& [k, v] : resp.headers) out += k + ": " + v + "\r\n";
      // HTTP allows no body with 1xx, 204 and 304, so a body set by the handler is dropped along
      // with its length.
      bool bodiless = resp.status == 204 || resp.status == 304 || (resp.status >= 100 && resp.status < 200);
      if (!bodiless) out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
      out += "Connection: close\r\n\r\n";
      if (!bodiless) out += resp.body;
      size_t done = 0;
      while (done < out.size()) {
        int n = SSL_write(ssl, out.data() + done, static_cast<int>(out.size() - done));
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      SSL_shutdown(ssl);
    }
  }
  // SSL_set_fd leaves the descriptor with its caller, so SSL_free does not close it.
  SSL_free(ssl);
  ::close(fd);
}

}  // namespace kez::fakes
