// The Beast server: accept loop, one thread per connection running its own io_context so
// every read and write has a deadline, the request pipeline and the websocket push channel.
#include "http/server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "http/routes.h"
#include "http/templates.h"
#include "util/encoding.h"
#include "util/files.h"
#include "util/log.h"
#include "util/text.h"

namespace kez::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Runs one asynchronous operation on the connection's own io_context to completion.
template <class Start>
beast::error_code RunOp(asio::io_context& ioc, Start start) {
  beast::error_code result = asio::error::would_block;
  start([&](beast::error_code ec, std::size_t) { result = ec; });
  ioc.restart();
  ioc.run();
  return result;
}

const std::string kNotHandshake = "Not a websocket handshake";
const std::string kSubscriberAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXabcdefghijklmnopqrstuvwx";

// What the hub holds for one websocket: a bounded queue of frames drained by the
// connection's thread. Posting to the connection happens under the lock and only while it
// is open, so nothing is ever posted to an io_context that is gone.
class WsClient : public push::Client {
 public:
  WsClient(asio::any_io_executor ex, size_t capacity, std::function<void()> pump, std::function<void()> shutdown)
      : ex_(std::move(ex)), cap_(capacity), pump_(std::move(pump)), shutdown_(std::move(shutdown)) {}

  bool Offer(std::shared_ptr<const std::string> frame) override {
    std::lock_guard lk(mu_);
    if (finished_ || pending_.size() >= cap_) return false;
    pending_.push_back(std::move(frame));
    if (!kicked_) {
      kicked_ = true;
      asio::post(ex_, pump_);
    }
    return true;
  }

  void Close() override {
    std::lock_guard lk(mu_);
    if (finished_) return;
    asio::post(ex_, shutdown_);
  }

  // Connection thread: the next frame to write, or none (then a new Offer kicks again).
  std::shared_ptr<const std::string> Next() {
    std::lock_guard lk(mu_);
    if (pending_.empty()) {
      kicked_ = false;
      return nullptr;
    }
    auto f = std::move(pending_.front());
    pending_.pop_front();
    return f;
  }

  void Finish() {
    std::lock_guard lk(mu_);
    finished_ = true;
    pending_.clear();
  }

 private:
  std::mutex mu_;
  asio::any_io_executor ex_;
  const size_t cap_;
  std::function<void()> pump_, shutdown_;
  std::deque<std::shared_ptr<const std::string>> pending_;
  bool kicked_ = false;
  bool finished_ = false;
};

std::string HostOf(const std::string& origin) {
  static const std::string scheme = "http://";
  return origin.rfind(scheme, 0) == 0 ? origin.substr(scheme.size()) : "";
}

}  // namespace

std::string ContentTypeFor(const std::filesystem::path& file) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".js", "application/javascript"},     {".mjs", "application/javascript"},
      {".css", "text/css; charset=utf-8"},   {".json", "application/json"},
      {".map", "application/json"},          {".txt", "text/plain; charset=utf-8"},
      {".png", "image/png"},                 {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},               {".gif", "image/gif"},
      {".svg", "image/svg+xml"},             {".ico", "image/x-icon"},
      {".webp", "image/webp"},               {".woff", "font/woff"},
      {".woff2", "font/woff2"},              {".ttf", "font/ttf"},
      {".otf", "font/otf"},                  {".eot", "application/vnd.ms-fontobject"},
      {".wasm", "application/wasm"},         {".xml", "text/xml; charset=utf-8"},
  };
  auto it = types.find(ToLower(file.extension().string()));
  return it == types.end() ? "application/octet-stream" : it->second;
}

struct Server::Impl {
  // One live connection, so Stop can close it on its own thread.
  struct Conn {
    asio::any_io_executor ex;
    std::function<void()> close;
  };

  ServerSettings s;
  push::Hub& hub;
  const Router& router;
  std::vector<InstalledFilter> filters;
  SessionStore sessions;
  std::vector<std::string> own_origins;
  std::vector<std::string> own_hosts;

  asio::io_context accept_ioc;
  tcp::acceptor acceptor{accept_ioc};
  std::thread accept_thread;
  uint16_t port = 0;

  std::mutex conns_mu;
  std::condition_variable conns_cv;
  std::set<Conn*> conns;
  size_t starting = 0;  // accepted connections whose thread has not registered yet
  bool stopping = false;
  // Every connection's thread, joined once it says it is done (at the next accept or at Stop).
  uint64_t next_thread = 0;
  std::map<uint64_t, std::thread> threads;
  std::vector<uint64_t> finished;

  Impl(ServerSettings settings, push::Hub& h, const Router& r, TokenCheck check)
      : s(std::move(settings)),
        hub(h),
        router(r),
        filters(InstallAccessFilters(s.app, std::move(check))),
        sessions(s.session_cookie_name, s.session_max_idle_seconds) {}

  void SetOwnNames() {
    own_hosts = {"127.0.0.1:" + std::to_string(port), "localhost:" + std::to_string(port)};
    own_origins.clear();
    for (const auto& h : own_hosts) own_origins.push_back("http://" + h);
  }

  // Called once by each accepted connection's thread before it touches the server.
  bool Register(Conn* c) {
    std::lock_guard lk(conns_mu);
    --starting;
    conns_cv.notify_all();
    if (stopping) return false;
    conns.insert(c);
    return true;
  }
  // Replaces what Stop runs on the connection's thread to end it.
  bool SetClose(Conn& c, std::function<void()> close) {
    std::lock_guard lk(conns_mu);
    if (stopping) return false;
    c.close = std::move(close);
    return true;
  }
  void Unregister(Conn* c) {
    std::lock_guard lk(conns_mu);
    conns.erase(c);
    conns_cv.notify_all();
  }

  // Joins the threads of connections that have ended; each marks itself as its last step.
  void JoinFinished() {
    std::vector<std::thread> done;
    {
      std::lock_guard lk(conns_mu);
      for (uint64_t id : finished) {
        auto it = threads.find(id);
        if (it == threads.end()) continue;
        done.push_back(std::move(it->second));
        threads.erase(it);
      }
      finished.clear();
    }
    for (auto& t : done) t.join();
  }

  void DoAccept() {
    auto ioc = std::make_shared<asio::io_context>(1);
    auto sock = std::make_shared<tcp::socket>(*ioc);
    acceptor.async_accept(*sock, [this, ioc, sock](beast::error_code ec) {
      if (ec) {
        if (ec != asio::error::operation_aborted) {
          log::Error("[HTTP] accept failed:", ec.message());
          DoAccept();
        }
        return;
      }
      // The connection's thread owns its socket and io_context from here on; Stop waits for
      // it to register, so it never reaches a server that is gone.
      JoinFinished();
      {
        std::lock_guard lk(conns_mu);
        ++starting;
        const uint64_t id = next_thread++;
        threads.emplace(id, std::thread([this, ioc, sock, id]() mutable {
          Serve(*ioc, std::move(*sock));
          sock.reset();
          ioc.reset();
          std::lock_guard done(conns_mu);
          finished.push_back(id);
        }));
      }
      DoAccept();
    });
  }

  Request MakeRequest(const bhttp::request<bhttp::string_body>& r, const std::string& remote) {
    Request req;
    req.method = std::string(r.method_string());
    req.target = std::string(r.target());
    auto q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.raw_query = req.target.substr(q + 1);
    req.query = ParseQuery(req.raw_query);
    for (const auto& f : r) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    req.body = r.body();
    if (StartsWithIgnoreCase(req.Header("Content-Type"), "application/x-www-form-urlencoded")) req.form = ParseQuery(req.body);
    req.remote_address = remote;
    return req;
  }

  bool HostAllowed(const Request& req) const {
    std::string host = req.Header("Host");
    return std::find(own_hosts.begin(), own_hosts.end(), host) != own_hosts.end();
  }

  void ServeStatic(const std::vector<std::string>& segments, Request& req, Response& resp) {
    std::filesystem::path file = s.static_dir;
    for (size_t i = 1; i < segments.size(); ++i) {
      const auto& seg = segments[i];
      // Segments are decoded, so an encoded "/" or ".." must not lead outside the folder.
      if (seg == "." || seg == ".." || seg.find_first_of(std::string("/\\\0", 3)) != std::string::npos) {
        return resp.Text(404, "404 page not found");
      }
      file /= seg;
    }
    std::error_code ec;
    auto root = std::filesystem::canonical(s.static_dir, ec);
    auto real = ec ? std::filesystem::path() : std::filesystem::canonical(file, ec);
    if (ec || !std::filesystem::is_regular_file(real, ec)) return resp.Text(404, "404 page not found");
    auto rel = real.lexically_relative(root);
    if (rel.empty() || *rel.begin() == "..") return resp.Text(404, "404 page not found");
    auto data = ReadFile(real);
    if (!data) return resp.Text(404, "404 page not found");
    if (resp.status == 0) resp.status = 200;
    resp.SetHeader("Content-Type", ContentTypeFor(real));
    resp.SetHeader("X-Content-Type-Options", "nosniff");
    resp.body = req.method == "HEAD" ? std::string() : std::move(*data);
    resp.done = true;
  }

  Response Handle(Request& req) {
    Response resp;
    req.sessions = &sessions;
    req.response = &resp;
    SetNoCacheHeaders(resp);
    // Only our own host names: a page of another site that resolves its name to the loopback
    // address must not reach the API.
    if (!HostAllowed(req)) {
      resp.Text(403, "Forbidden host");
      return resp;
    }
    ApplyCrossOrigin(own_origins, req, resp);
    if (resp.done) return resp;
    auto segments = PathSegments(req.path);
    if (!segments.empty() && segments[0] == "static" && (req.method == "GET" || req.method == "HEAD")) {
      ServeStatic(segments, req, resp);
      return resp;
    }
    RunFilters(filters, req, resp);
    if (resp.done) return resp;
    router.Dispatch(req, resp);
    if (resp.status == 0) resp.status = 200;
    return resp;
  }

  bhttp::response<bhttp::string_body> ToBeast(const Response& resp, unsigned version, bool keep_alive) const {
    bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(resp.status ? resp.status : 200), version};
    if (!s.server_name.empty()) out.set(bhttp::field::server, s.server_name);
    for (const auto& [k, v] : resp.headers) out.insert(k, v);
    out.body() = resp.body;
    out.keep_alive(keep_alive);
    out.prepare_payload();
    return out;
  }

  void Serve(asio::io_context& ioc, tcp::socket sock) {
    beast::error_code ec;
    std::string remote = sock.remote_endpoint(ec).address().to_string();
    beast::tcp_stream stream(std::move(sock));
    Conn self{ioc.get_executor(), [&stream] { stream.socket().close(); }};
    if (!Register(&self)) return;
    beast::flat_buffer buffer;
    while (true) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.body_limit(s.max_body_bytes);
      parser.header_limit(64 * 1024);
      stream.expires_after(s.read_timeout);
      ec = RunOp(ioc, [&](auto h) { bhttp::async_read(stream, buffer, parser, h); });
      if (ec) {
        if (ec == bhttp::error::body_limit) {
          Response r;
          SetNoCacheHeaders(r);
          r.Text(413, "Request Entity Too Large");
          auto out = ToBeast(r, 11, false);
          stream.expires_after(s.write_timeout);
          RunOp(ioc, [&](auto h) { bhttp::async_write(stream, out, h); });
        }
        break;
      }
      auto breq = parser.release();
      Request req = MakeRequest(breq, remote);
      auto route = MatchRoute(req.method, req.path);
      if (route.entry && route.entry->controller == "WebSocketController") {
        // The websocket takes the stream over; the connection stays registered, so Stop
        // still reaches it and waits for it.
        if (ServeWebsocket(ioc, stream, breq, req, self)) {
          Unregister(&self);
          return;
        }
        continue;
      }
      Response resp = Handle(req);
      auto out = ToBeast(resp, breq.version(), breq.keep_alive());
      stream.expires_after(s.write_timeout);
      ec = RunOp(ioc, [&](auto h) { bhttp::async_write(stream, out, h); });
      if (ec || !breq.keep_alive()) break;
    }
    // Unregister before the stream goes: Stop never posts to a connection that is gone.
    Unregister(&self);
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream.socket().close(ec);
  }

  // Returns true when the connection is used up (upgraded or failed), false when a refusal
  // was written and the connection may go on.
  bool ServeWebsocket(asio::io_context& ioc, beast::tcp_stream& stream, bhttp::request<bhttp::string_body>& breq,
                      Request& req, Conn& self) {
    auto refuse = [&](int status, const std::string& text) {
      Response r;
      SetNoCacheHeaders(r);
      r.Text(status, text);
      auto out = ToBeast(r, breq.version(), breq.keep_alive());
      stream.expires_after(s.write_timeout);
      auto ec = RunOp(ioc, [&](auto h) { bhttp::async_write(stream, out, h); });
      return ec || !breq.keep_alive();
    };
    if (!HostAllowed(req)) return refuse(403, "Forbidden host");
    std::string origin = req.Header("Origin");
    bool origin_ok = origin.empty() || (std::find(own_origins.begin(), own_origins.end(), origin) != own_origins.end() &&
                                        HostOf(origin) == req.Header("Host"));
    if (!websocket::is_upgrade(breq) || !origin_ok) return refuse(400, kNotHandshake);

    auto random_name = RandomText(33, kSubscriberAlphabet);
    if (!random_name) {
      log::Error("[websocket] no subscriber name:", random_name.error().message);
      return refuse(500, "Internal Server Error");
    }
    std::string name = std::move(*random_name);
    websocket::stream<beast::tcp_stream> ws(std::move(stream));
    if (!SetClose(self, [&ws] {
          beast::error_code ignored;
          beast::get_lowest_layer(ws).socket().close(ignored);
        })) {
      return true;
    }
    beast::get_lowest_layer(ws).expires_after(s.write_timeout);
    ws.read_message_max(64 * 1024);
    ws.write_buffer_bytes(1024);
    // A refused handshake (missing key, wrong version ...) gets the same answer as a request
    // that asks for no upgrade at all; only other failures are worth a log line.
    bool refused = false;
    ws.set_option(websocket::stream_base::decorator([&refused, server_name = s.server_name](websocket::response_type& res) {
      if (!server_name.empty()) res.set(bhttp::field::server, server_name);
      else res.erase(bhttp::field::server);
      if (res.result() == bhttp::status::switching_protocols) return;
      refused = true;
      res.result(bhttp::status::bad_request);
      res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
      res.set(bhttp::field::cache_control, "no-cache, no-store");
      res.set(bhttp::field::pragma, "no-cache");
      res.set(bhttp::field::expires, "Mon, 01 Jan 1990 00:00:00 GMT");
      res.body() = kNotHandshake;
      res.prepare_payload();
    }));
    auto ec = RunOp(ioc, [&](auto h) { ws.async_accept(breq, [h](beast::error_code e) mutable { h(e, 0); }); });
    if (ec) {
      if (!refused) log::Error("Cannot setup WebSocket connection:", ec.message());
      return true;
    }
    // From here the connection's own timer guards each write; reads may idle.
    beast::get_lowest_layer(ws).expires_never();

    asio::steady_timer write_deadline(ioc);
    bool writing = false, shut = false;
    beast::flat_buffer rbuf;
    std::shared_ptr<WsClient> client;
    std::function<void()> shutdown = [&] {
      if (shut) return;
      shut = true;
      write_deadline.cancel();
      beast::error_code ignored;
      beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(ws).socket().close(ignored);
    };
    std::function<void()> pump = [&] {
      if (writing || shut) return;
      auto frame = client->Next();
      if (!frame) return;
      writing = true;
      write_deadline.expires_after(s.ws_write_timeout);
      write_deadline.async_wait([&](beast::error_code e) {
        if (!e) shutdown();  // a client that does not take its frames in time is dropped
      });
      ws.text(true);
      ws.async_write(asio::buffer(*frame), [&, frame](beast::error_code e, std::size_t) {
        writing = false;
        write_deadline.cancel();
        if (e) return shutdown();
        pump();
      });
    };
    client = std::make_shared<WsClient>(ioc.get_executor(), s.ws_queue_capacity, pump, shutdown);
    if (!SetClose(self, [&] { shutdown(); })) {
      client->Finish();
      return true;
    }
    hub.Subscribe({name, client});

    std::function<void()> read = [&] {
      ws.async_read(rbuf, [&](beast::error_code e, std::size_t) {
        rbuf.consume(rbuf.size());
        if (e) return shutdown();
        read();
      });
    };
    read();
    ioc.restart();
    ioc.run();

    client->Finish();
    hub.Leave(name);
    // The locals that close refers to end here; the caller unregisters.
    SetClose(self, [] {});
    return true;
  }
};

Server::Server(ServerSettings settings, push::Hub& hub, const Router& router, TokenCheck check)
    : impl_(std::make_unique<Impl>(std::move(settings), hub, router, std::move(check))) {}

Server::~Server() { Stop(); }

Status Server::Start() {
  beast::error_code ec;
  auto address = asio::ip::make_address(impl_->s.host, ec);
  if (ec) return Fail(ErrorKind::Invalid, "ListenAndServe: " + ec.message());
  tcp::endpoint ep(address, impl_->s.port);
  auto& a = impl_->acceptor;
  a.open(ep.protocol(), ec);
  if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    beast::error_code ignored;
    a.close(ignored);
    return Fail(ErrorKind::Network, "ListenAndServe: " + ec.message());
  }
  impl_->port = a.local_endpoint().port();
  impl_->SetOwnNames();
  SetViewsDir(impl_->s.views_dir);
  impl_->sessions.StartCollector(impl_->s.session_collect_every);
  impl_->DoAccept();
  impl_->accept_thread = std::thread([this] { impl_->accept_ioc.run(); });
  return Ok();
}

void Server::Stop() {
  if (!impl_->accept_thread.joinable()) return;
  asio::post(impl_->accept_ioc, [this] {
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
  });
  impl_->accept_thread.join();
  std::unique_lock lk(impl_->conns_mu);
  impl_->stopping = true;
  for (auto* c : impl_->conns) asio::post(c->ex, c->close);
  impl_->conns_cv.wait(lk, [&] { return impl_->conns.empty() && impl_->starting == 0; });
  // Every connection has unregistered; what is left of each thread is its own clean-up.
  std::map<uint64_t, std::thread> rest = std::move(impl_->threads);
  impl_->threads.clear();
  impl_->finished.clear();
  lk.unlock();
  for (auto& [id, t] : rest) t.join();
}

uint16_t Server::Port() const { return impl_->port; }

SessionStore& Server::Sessions() { return impl_->sessions; }

Response Server::Handle(Request& req) { return impl_->Handle(req); }

}  // namespace kez::http
