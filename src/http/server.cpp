// The Beast server: a fixed pool of I/O threads runs every connection asynchronously (each on
// one I/O thread, every read and write under a deadline), handlers run on a pool of their own,
// the connection cap, the request pipeline with filters on the head, streamed static files and
// the websocket push channel with pings.
#include "http/server.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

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

const std::string kNotHandshake = "Not a websocket handshake";
const std::string kSubscriberAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXabcdefghijklmnopqrstuvwx";
constexpr size_t kFileChunk = 64 * 1024;

log::RateLimit g_accept_lines(5, std::chrono::seconds(10));
log::RateLimit g_ws_setup_lines(5, std::chrono::seconds(10));

int64_t SteadyNow() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

std::string HostOf(const std::string& origin) {
  static const std::string scheme = "http://";
  return origin.rfind(scheme, 0) == 0 ? origin.substr(scheme.size()) : "";
}

// A single byte range of a file of `size` bytes: "bytes=a-b", "bytes=a-" or "bytes=-n".
// None when the header asks for something else (then the whole file is sent); `unsatisfiable`
// when it is one range that lies outside the file.
struct ByteRange {
  uint64_t first = 0, last = 0;
};
std::optional<ByteRange> ParseRange(const std::string& header, uint64_t size, bool* unsatisfiable) {
  *unsatisfiable = false;
  const std::string prefix = "bytes=";
  if (header.rfind(prefix, 0) != 0) return std::nullopt;
  std::string spec = Trim(header.substr(prefix.size()));
  if (spec.find(',') != std::string::npos) return std::nullopt;
  auto dash = spec.find('-');
  if (dash == std::string::npos) return std::nullopt;
  auto number = [](const std::string& t, uint64_t* out) {
    if (t.empty() || t.size() > 19 || t.find_first_not_of("0123456789") != std::string::npos) return false;
    *out = std::stoull(t);
    return true;
  };
  std::string a = Trim(spec.substr(0, dash)), b = Trim(spec.substr(dash + 1));
  ByteRange r;
  if (a.empty()) {
    uint64_t n = 0;
    if (!number(b, &n)) return std::nullopt;
    if (n == 0 || size == 0) {
      *unsatisfiable = true;
      return std::nullopt;
    }
    r.first = n >= size ? 0 : size - n;
    r.last = size - 1;
    return r;
  }
  if (!number(a, &r.first)) return std::nullopt;
  if (b.empty()) {
    r.last = size ? size - 1 : 0;
  } else if (!number(b, &r.last) || r.last < r.first) {
    return std::nullopt;
  }
  if (r.first >= size) {
    *unsatisfiable = true;
    return std::nullopt;
  }
  if (r.last >= size) r.last = size - 1;
  return r;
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

// A few slots for large bodies: a connection takes one before it reads such a body and gives
// it back once the handler is done with it. One that finds none waits, without a thread, until
// a slot is given back to it.
class BodySlots {
 public:
  explicit BodySlots(size_t n) : free_(std::max<size_t>(1, n)) {}
  // Runs `granted` now when a slot is free, else when one is handed on to it.
  void Take(std::function<void()> granted) {
    {
      std::lock_guard lk(mu_);
      if (free_ == 0) {
        waiting_.push_back(std::move(granted));
        return;
      }
      --free_;
    }
    granted();
  }
  // The slot goes to the first waiting connection, if any.
  void Give() {
    std::function<void()> next;
    {
      std::lock_guard lk(mu_);
      if (waiting_.empty()) {
        ++free_;
        return;
      }
      next = std::move(waiting_.front());
      waiting_.pop_front();
    }
    next();
  }
  // At the stop: the waiting connections are let go (after the lock, since that may end them).
  void DropWaiting() {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lk(mu_);
      dropped.swap(waiting_);
    }
  }

 private:
  std::mutex mu_;
  size_t free_;
  std::deque<std::function<void()>> waiting_;
};

// One open connection as the cap sees it.
struct ConnBase {
  virtual ~ConnBase() = default;
  // Closes the socket on the connection's own I/O thread; the connection then ends by itself.
  virtual void Close() = 0;
  // Whether the cap may close it to make room: an HTTP connection waiting for its next
  // request, or a websocket whose session holds no login.
  virtual bool Evictable() const = 0;
  std::atomic<int64_t> since{SteadyNow()};  // when it last became idle
  std::atomic<bool> closing{false};          // chosen by the cap; ends shortly
};

struct Server::Impl {
  ServerSettings s;
  push::Hub& hub;
  const Router& router;
  std::vector<InstalledFilter> filters;
  SessionStore sessions;
  std::vector<std::string> own_origins;
  std::vector<std::string> own_hosts;

  // One context per I/O thread: a connection's reads, writes and timers all complete on the
  // thread that owns it, so a request costs no wake-up of another I/O thread. Every context
  // accepts on each listening socket (through a descriptor of its own) and keeps what it
  // accepted, so a new connection is not handed from one thread to another either.
  std::vector<std::unique_ptr<asio::io_context>> iocs;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  asio::io_context& AcceptContext() { return *iocs.front(); }
  // The listening sockets while they are being bound; then one acceptor per context and socket.
  std::vector<std::unique_ptr<tcp::acceptor>> listeners;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::vector<std::thread> io_threads;
  std::unique_ptr<asio::thread_pool> handlers;
  // Subscribe and Leave may wait while the hub's queue is full: they run off the I/O threads,
  // one after the other, so a leave never overtakes its join.
  std::optional<asio::strand<asio::thread_pool::executor_type>> hub_calls;
  uint16_t port = 0;
  size_t max_conns = 0;
  std::atomic<bool> stopping{false};
  bool started = false;

  mutable std::mutex conns_mu;
  std::condition_variable conns_cv;
  std::map<uint64_t, std::weak_ptr<ConnBase>> conns;
  uint64_t next_conn = 0;

  // The push channel's routes: a request whose path none of them matches needs no search of
  // the whole route table before its filters.
  std::vector<const RouteEntry*> upgrade_routes;

  // Large form and JSON bodies, and large message bodies.
  BodySlots form_slots, message_slots;

  Impl(ServerSettings settings, push::Hub& h, const Router& r, TokenCheck check)
      : s(std::move(settings)),
        hub(h),
        router(r),
        filters(InstallAccessFilters(s.app, std::move(check))),
        sessions(s.session_cookie_name, s.session_max_idle_seconds, Clock::System(), s.max_sessions),
        form_slots(s.large_bodies_at_once),
        message_slots(s.large_bodies_at_once) {
    for (const auto& e : RouteTable()) {
      if (e.controller == "WebSocketController") upgrade_routes.push_back(&e);
    }
  }

  bool IsUpgradeRoute(const Request& req, const std::vector<std::string>& segments) const {
    bool candidate = false;
    for (const auto* e : upgrade_routes) candidate = candidate || (e->method == req.method && MatchPattern(e->pattern, segments));
    if (!candidate) return false;
    // Another route may still be the better match for the same path.
    auto route = MatchRoute(req.method, req.path);
    return route.entry && route.entry->controller == "WebSocketController";
  }

  void SetOwnNames() {
    own_hosts = {"127.0.0.1:" + std::to_string(port), "localhost:" + std::to_string(port),
                 "[::1]:" + std::to_string(port)};
    own_origins.clear();
    for (const auto& h : own_hosts) own_origins.push_back("http://" + h);
  }

  uint64_t Register(std::weak_ptr<ConnBase> c) {
    std::lock_guard lk(conns_mu);
    uint64_t id = next_conn++;
    conns.emplace(id, std::move(c));
    return id;
  }
  void Unregister(uint64_t id) {
    std::lock_guard lk(conns_mu);
    conns.erase(id);
    conns_cv.notify_all();
  }

  // Makes room for one more connection; false when every open one is busy.
  bool MakeRoom() {
    {
      std::lock_guard lk(conns_mu);
      if (conns.size() < max_conns) return true;
    }
    return CloseOldestIdle();
  }
  // Closes the connection idle longest; false when none is idle.
  // The open connections are only collected under the lock: a reference taken there may turn
  // out to be the last one, and dropping it runs the connection's destructor, which takes the
  // lock again to unregister. They are weighed, and let go, after it.
  bool CloseOldestIdle() {
    std::vector<std::shared_ptr<ConnBase>> open;
    {
      std::lock_guard lk(conns_mu);
      open.reserve(conns.size());
      for (auto& [id, weak] : conns) {
        if (auto c = weak.lock()) open.push_back(std::move(c));
      }
    }
    std::shared_ptr<ConnBase> victim;
    int64_t oldest = 0;
    for (auto& c : open) {
      if (c->closing.load() || !c->Evictable()) continue;
      int64_t since = c->since.load();
      if (!victim || since < oldest) {
        victim = c;
        oldest = since;
      }
    }
    if (!victim) return false;
    victim->closing = true;
    victim->Close();
    return true;
  }

  void DoAccept(size_t i);
  void Admit(tcp::socket sock);

  bool HostAllowed(const Request& req) const {
    std::string host = req.Header("Host");
    return std::find(own_hosts.begin(), own_hosts.end(), host) != own_hosts.end();
  }

  // The checks before anything else: our own host names only (a page of another site that
  // resolves its name to the loopback address must not reach the API), then the cross-origin
  // answer. True when the request may go on.
  bool Screen(Request& req, Response& resp) {
    req.sessions = &sessions;
    req.response = &resp;
    SetNoCacheHeaders(resp);
    if (!HostAllowed(req)) {
      resp.Text(403, "Forbidden host");
      return false;
    }
    ApplyCrossOrigin(own_origins, req, resp);
    return !resp.done;
  }

  // The file under the web folder that the segments name, or none (answered 404).
  std::optional<std::filesystem::path> StaticFile(const std::vector<std::string>& segments) {
    std::filesystem::path file = s.static_dir;
    for (size_t i = 1; i < segments.size(); ++i) {
      const auto& seg = segments[i];
      // Segments are decoded, so an encoded "/" or ".." must not lead outside the folder.
      if (seg == "." || seg == ".." || seg.find_first_of(std::string("/\\\0", 3)) != std::string::npos) return std::nullopt;
      file /= seg;
    }
    std::error_code ec;
    auto root = std::filesystem::canonical(s.static_dir, ec);
    auto real = ec ? std::filesystem::path() : std::filesystem::canonical(file, ec);
    if (ec || !std::filesystem::is_regular_file(real, ec)) return std::nullopt;
    auto rel = real.lexically_relative(root);
    if (rel.empty() || *rel.begin() == "..") return std::nullopt;
    return real;
  }

  static bool IsStatic(const Request& req, const std::vector<std::string>& segments) {
    return !segments.empty() && segments[0] == "static" && (req.method == "GET" || req.method == "HEAD");
  }

  // The whole pipeline in memory, for callers without a connection.
  Response Handle(Request& req) {
    Response resp;
    if (!Screen(req, resp)) return resp;
    auto segments = PathSegments(req.path);
    if (IsStatic(req, segments)) {
      auto file = StaticFile(segments);
      auto data = file ? ReadFile(*file) : Result<std::string>(Fail(ErrorKind::NotFound, "no file"));
      if (!data) {
        resp.Text(404, "404 page not found");
        return resp;
      }
      if (resp.status == 0) resp.status = 200;
      resp.SetHeader("Content-Type", ContentTypeFor(*file));
      resp.SetHeader("X-Content-Type-Options", "nosniff");
      resp.body = req.method == "HEAD" ? std::string() : std::move(*data);
      resp.done = true;
      return resp;
    }
    RunFilters(filters, req, resp);
    if (resp.done) return resp;
    router.Dispatch(req, resp);
    if (resp.status == 0) resp.status = 200;
    if (!resp.file.empty()) {
      resp.body = ReadFile(resp.file).value_or("");
      resp.file.clear();
    }
    return resp;
  }

  template <class Body>
  void CopyHeaders(const Response& resp, bhttp::response<Body>& out) const {
    if (!s.server_name.empty()) out.set(bhttp::field::server, s.server_name);
    for (const auto& [k, v] : resp.headers) out.insert(k, v);
  }
};

namespace {

// The answer to a head the parser refused: 431 for one too large, 400 for any other fault, 0
// (no answer) when the client ended the connection or went silent.
int StatusForBadHead(beast::error_code ec) {
  if (ec.category() != beast::error_code(bhttp::error::bad_method).category()) return 0;
  switch (static_cast<bhttp::error>(ec.value())) {
    case bhttp::error::header_limit:
    case bhttp::error::buffer_overflow: return 431;
    case bhttp::error::end_of_stream:
    case bhttp::error::partial_message:
    case bhttp::error::short_read:
    case bhttp::error::need_more:
    case bhttp::error::stale_parser: return 0;
    default: return 400;
  }
}

Request RequestFromHead(const bhttp::request<bhttp::empty_body>& r, const std::string& remote) {
  Request req;
  req.method = std::string(r.method_string());
  req.target = std::string(r.target());
  auto q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.raw_query = req.target.substr(q + 1);
  req.query = ParseQuery(req.raw_query);
  for (const auto& f : r) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  req.remote_address = remote;
  return req;
}

// What the hub holds for one websocket: a bounded queue of frames drained on the connection's
// strand. Frames reach only a client whose session holds a login; the others stay connected
// and receive nothing until their session has one.
class WsClient : public push::Client {
 public:
  WsClient(asio::any_io_executor ex, size_t capacity, std::function<bool()> allowed, std::function<void()> pump,
           std::function<void()> shutdown)
      : ex_(std::move(ex)),
        cap_(capacity),
        allowed_(std::move(allowed)),
        pump_(std::move(pump)),
        shutdown_(std::move(shutdown)) {}

  bool Offer(std::shared_ptr<const std::string> frame) override {
    {
      std::lock_guard lk(mu_);
      if (finished_) return false;
    }
    if (!allowed_()) return true;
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

  // On the strand: the next frame to write, or none (then a new Offer kicks again).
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
  std::function<bool()> allowed_;
  std::function<void()> pump_, shutdown_;
  std::deque<std::shared_ptr<const std::string>> pending_;
  bool kicked_ = false;
  bool finished_ = false;
};

// One push-channel connection after the upgrade.
class WsConn : public ConnBase, public std::enable_shared_from_this<WsConn> {
 public:
  WsConn(Server::Impl& srv, beast::tcp_stream stream, std::string session_id, std::string set_cookie)
      : srv_(srv),
        ws_(std::move(stream)),
        session_id_(std::move(session_id)),
        set_cookie_(std::move(set_cookie)),
        write_deadline_(ws_.get_executor()) {}
  ~WsConn() override {
    if (id_) srv_.Unregister(*id_);
  }

  void Close() override {
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->Shutdown(); });
  }
  bool Evictable() const override { return !srv_.sessions.HoldsLogin(session_id_); }

  void Accept(bhttp::request<bhttp::empty_body> req, std::string name) {
    id_ = srv_.Register(weak_from_this());
    name_ = std::move(name);
    req_ = std::move(req);
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout opt{};
    opt.handshake_timeout = srv_.s.write_timeout;
    opt.idle_timeout = srv_.s.ws_idle_timeout;
    opt.keep_alive_pings = true;
    ws_.set_option(opt);
    ws_.read_message_max(64 * 1024);
    ws_.write_buffer_bytes(1024);
    // A refused handshake (missing key, wrong version ...) gets the same answer as a request
    // that asks for no upgrade at all; only other failures are worth a log line.
    ws_.set_option(websocket::stream_base::decorator(
        [this, server_name = srv_.s.server_name, cookie = set_cookie_](websocket::response_type& res) {
          if (!server_name.empty()) res.set(bhttp::field::server, server_name);
          else res.erase(bhttp::field::server);
          if (res.result() == bhttp::status::switching_protocols) {
            if (!cookie.empty()) res.set(bhttp::field::set_cookie, cookie);
            return;
          }
          refused_ = true;
          res.result(bhttp::status::bad_request);
          res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
          res.set(bhttp::field::cache_control, "no-cache, no-store");
          res.set(bhttp::field::pragma, "no-cache");
          res.set(bhttp::field::expires, "Mon, 01 Jan 1990 00:00:00 GMT");
          res.body() = kNotHandshake;
          res.prepare_payload();
        }));
    ws_.async_accept(req_, [self = shared_from_this()](beast::error_code ec) { self->OnAccept(ec); });
  }

 private:
  void OnAccept(beast::error_code ec) {
    if (ec) {
      if (!refused_) log::EmitLimited(g_ws_setup_lines, log::kError, "Cannot setup WebSocket connection: " + ec.message());
      return Shutdown();
    }
    std::weak_ptr<WsConn> weak = weak_from_this();
    SessionStore* store = &srv_.sessions;
    client_ = std::make_shared<WsClient>(
        ws_.get_executor(), srv_.s.ws_queue_capacity, [store, id = session_id_] { return store->HoldsLogin(id); },
        [weak] {
          if (auto c = weak.lock()) c->Pump();
        },
        [weak] {
          if (auto c = weak.lock()) c->Shutdown();
        });
    subscribed_ = true;
    // The hub's queue may be full for a moment: never wait on an I/O thread.
    asio::post(*srv_.hub_calls, [hub = &srv_.hub, sub = push::Subscriber{name_, client_}] { hub->Subscribe(sub); });
    Read();
  }

  void Read() {
    ws_.async_read(rbuf_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->rbuf_.consume(self->rbuf_.size());
      if (ec) return self->End();
      self->Read();
    });
  }

  void Pump() {
    if (writing_ || shut_) return;
    auto frame = client_->Next();
    if (!frame) return;
    writing_ = true;
    write_deadline_.expires_after(srv_.s.ws_write_timeout);
    write_deadline_.async_wait([self = shared_from_this()](beast::error_code e) {
      if (!e) self->Shutdown();  // a client that does not take its frames in time is dropped
    });
    ws_.text(true);
    ws_.async_write(asio::buffer(*frame), [self = shared_from_this(), frame](beast::error_code e, std::size_t) {
      self->writing_ = false;
      self->write_deadline_.cancel();
      if (e) return self->Shutdown();
      self->Pump();
    });
  }

  void Shutdown() {
    if (shut_) return;
    shut_ = true;
    write_deadline_.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  // The read loop ended: the hub drops the subscriber and announces the leave.
  void End() {
    Shutdown();
    if (!subscribed_) return;
    subscribed_ = false;
    client_->Finish();
    asio::post(*srv_.hub_calls, [hub = &srv_.hub, name = name_] { hub->Leave(name); });
  }

  Server::Impl& srv_;
  websocket::stream<beast::tcp_stream> ws_;
  std::string session_id_, set_cookie_, name_;
  bhttp::request<bhttp::empty_body> req_;
  std::optional<uint64_t> id_;
  asio::steady_timer write_deadline_;
  beast::flat_buffer rbuf_;
  std::shared_ptr<WsClient> client_;
  bool writing_ = false, shut_ = false, refused_ = false, subscribed_ = false;
};

// One HTTP connection: reads a request head, screens it, reads a body only where the route
// takes one, runs the handler on the handler pool and writes the answer.
class HttpConn : public ConnBase, public std::enable_shared_from_this<HttpConn> {
 public:
  HttpConn(Server::Impl& srv, tcp::socket sock) : srv_(srv), stream_(std::move(sock)) {
    beast::error_code ec;
    remote_ = stream_.socket().remote_endpoint(ec).address().to_string();
    // Answers go out in one write each; nothing is gained by holding back a small one.
    stream_.socket().set_option(tcp::no_delay(true), ec);
  }
  ~HttpConn() override {
    if (fd_ >= 0) ::close(fd_);
    RemoveUpload();
    ReleaseSlot();
    if (id_) srv_.Unregister(*id_);
  }

  void Start() {
    id_ = srv_.Register(weak_from_this());
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->ReadHead(); });
  }
  void Close() override {
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->Shutdown(); });
  }
  bool Evictable() const override { return waiting_.load(); }

 private:
  void ReadHead() {
    head_.emplace();
    head_->header_limit(64 * 1024);
    head_->body_limit(boost::none);
    sbody_.reset();
    fbody_.reset();
    unread_body_ = false;
    req_ = Request{};
    resp_ = Response{};
    since.store(SteadyNow());
    waiting_ = true;
    stream_.expires_after(srv_.s.read_timeout);
    bhttp::async_read_header(stream_, buf_, *head_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->waiting_ = false;
      if (!ec) return self->OnHead();
      const int status = StatusForBadHead(ec);
      if (status == 0) return self->Shutdown();
      self->RefuseHead(status);
    });
  }

  // A malformed head is answered before the close; what follows it on the connection cannot be
  // told apart from a next request, so nothing more is read as one.
  void RefuseHead(int status) {
    resp_ = Response{};
    SetNoCacheHeaders(resp_);
    resp_.Text(status, status == 431 ? "Request Header Fields Too Large" : "Bad Request");
    version_ = 11;
    head_method_ = false;
    keep_alive_ = false;
    unread_body_ = true;
    Finish();
  }

  void OnHead() {
    auto& h = head_->get();
    // The parser takes any HTTP/d.d: only HTTP/1 is spoken here (a later 1.x as 1.1).
    if (h.version() < 10 || h.version() > 19) return RefuseHead(400);
    // One host per request, and a body framed in one known way: anything else is read
    // differently by different readers of the same bytes.
    if (h.count(bhttp::field::host) > 1) return RefuseHead(400);
    if (h.count(bhttp::field::transfer_encoding) > 0 && !h.chunked()) return RefuseHead(400);
    version_ = std::min(h.version(), 11u);
    keep_alive_ = h.keep_alive();
    req_ = RequestFromHead(h, remote_);
    head_method_ = req_.method == "HEAD";
    const auto segments = PathSegments(req_.path);
    if (srv_.IsUpgradeRoute(req_, segments)) return Upgrade();

    if (!srv_.Screen(req_, resp_)) return FinishBeforeBody();
    if (Server::Impl::IsStatic(req_, segments)) {
      // A body on a file request is not read: the connection ends after the answer.
      if (!head_->is_done()) keep_alive_ = false;
      return ServeFile(segments);
    }
    // Token checks need only the head: a refused caller's body is never read. They run here on
    // the I/O thread: a check is a session lookup in memory or one indexed read of the token
    // table (in WAL mode a reader never waits for a writer), far cheaper than the two thread
    // hand-offs that running it on the handler pool would add to every request.
    // The app signature may come in a form body; a request whose head already decides the
    // check (no form body, or both values in the query) is checked here, and one whose query
    // names an unknown application is refused here, so that such bodies are never read.
    signature_ = ChecksSignature(req_.method, req_.path) && SignatureNeedsBody(req_);
    if (signature_) {
      if (RefuseAppIdOfQuery(srv_.s.app, req_, resp_)) return FinishBeforeBody();
    } else {
      // A signed route whose head carries no passing signature is refused here, before its
      // body is read; one whose signature in the query passed takes its body like any route.
      RunFilters(srv_.filters, req_, resp_);
      if (resp_.done) return FinishBeforeBody();
    }
    if (!head_->is_done()) return ReadBody();
    asio::post(*srv_.handlers, [self = shared_from_this()] { self->CheckSignatureAndHandle(); });
  }

  void OnStrand(std::function<void()> f) { asio::post(stream_.get_executor(), std::move(f)); }

  void ReadBody() {
    BodyKind kind = BodyKindFor(req_.method, req_.path);
    // A key upload may carry the multipart framing and a few small fields beside the file.
    const uint64_t limit = kind == BodyKind::kUpload      ? srv_.s.max_upload_bytes
                           : kind == BodyKind::kKeyUpload ? kMaxKeyFileBytes + (64u << 10)
                           : kind == BodyKind::kMessage   ? srv_.s.max_message_bytes
                           : kind == BodyKind::kPicture   ? kMaxPictureBodyBytes
                                                          : srv_.s.max_body_bytes;
    auto length = head_->content_length();
    if (length && *length > limit) return TooLarge();
    const bool parsed_whole = kind == BodyKind::kSmall || kind == BodyKind::kMessage || kind == BodyKind::kPicture;
    if (parsed_whole && (!length || *length > srv_.s.large_body_bytes)) {
      BodySlots* slots = kind == BodyKind::kMessage ? &srv_.message_slots : &srv_.form_slots;
      // Waiting for a slot has no deadline of its own: the slot holders have theirs.
      stream_.expires_never();
      slots->Take([self = shared_from_this(), slots, kind, limit] {
        asio::post(self->stream_.get_executor(), [self, slots, kind, limit] {
          self->slot_ = slots;
          self->ContinueBody(kind, limit);
        });
      });
      return;
    }
    ContinueBody(kind, limit);
  }

  void ContinueBody(BodyKind kind, uint64_t limit) {
    auto& h = head_->get();
    if (beast::iequals(h[bhttp::field::expect], "100-continue")) {
      auto cont = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
      stream_.expires_after(srv_.s.write_timeout);
      asio::async_write(stream_, asio::buffer(*cont), [self = shared_from_this(), cont, kind, limit](beast::error_code ec, std::size_t) {
        if (ec) return self->Shutdown();
        self->ReadBodyNow(kind, limit);
      });
      return;
    }
    ReadBodyNow(kind, limit);
  }

  void ReadBodyNow(BodyKind kind, uint64_t limit) {
    stream_.expires_after(srv_.s.read_timeout);
    auto done = [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec == bhttp::error::body_limit) return self->TooLarge();
      if (ec) return self->Shutdown();
      self->OnBody();
    };
    if (kind == BodyKind::kUpload || kind == BodyKind::kKeyUpload) {
      std::filesystem::path dir = srv_.s.upload_dir.empty() ? std::filesystem::temp_directory_path() : srv_.s.upload_dir;
      auto tmp = MakeTempFile(dir, "kez-upload-");
      if (!tmp) {
        log::Error("[HTTP] upload file:", tmp.error().message);
        resp_.Text(500, "Internal Server Error");
        keep_alive_ = false;
        return Finish();
      }
      upload_ = tmp->string();
      fbody_.emplace(std::move(*head_));
      fbody_->body_limit(limit);
      beast::error_code ec;
      fbody_->get().body().open(upload_.c_str(), beast::file_mode::write, ec);
      if (ec) {
        resp_.Text(500, "Internal Server Error");
        keep_alive_ = false;
        return Finish();
      }
      bhttp::async_read(stream_, buf_, *fbody_, std::move(done));
      return;
    }
    sbody_.emplace(std::move(*head_));
    sbody_->body_limit(limit);
    bhttp::async_read(stream_, buf_, *sbody_, std::move(done));
  }

  void OnBody() {
    if (sbody_) {
      req_.body = std::move(sbody_->get().body());
      // A signed request's form is read whole only once the signature passed; until then only
      // the two values the check reads are taken from it.
      if (FormEncoded(req_)) req_.form = signature_ ? ParseQuery(req_.body, {"appid", "signature"}) : ParseQuery(req_.body);
    } else if (fbody_) {
      fbody_->get().body().close();
      req_.body_file = upload_;
    }
    asio::post(*srv_.handlers, [self = shared_from_this()] { self->CheckSignatureAndHandle(); });
  }

  // On the handler pool: the signature checks (which read the body) and then the handler.
  void CheckSignatureAndHandle() {
    if (signature_) {
      RunFilters(srv_.filters, req_, resp_);
      if (!resp_.done && FormEncoded(req_)) req_.form = ParseQuery(req_.body);
    }
    if (!resp_.done) srv_.router.Dispatch(req_, resp_);
    LetGoOfBody();
    OnStrand([self = shared_from_this()] { self->Finish(); });
  }

  // After the handler, a large body and what was parsed from it are freed and its slot given
  // on; the allocator keeps freed memory for later unless told to hand it back.
  void LetGoOfBody() {
    if (!slot_) return;
    std::string().swap(req_.body);
    decltype(req_.form)().swap(req_.form);
    buf_.shrink_to_fit();
    ReleaseSlot();
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
  }

  void ReleaseSlot() {
    if (auto* slots = std::exchange(slot_, nullptr)) slots->Give();
  }

  void TooLarge() {
    resp_ = Response{};
    SetNoCacheHeaders(resp_);
    // The web application reads every refusal of the API in its JSON error form.
    if (req_.path.starts_with("/api/")) {
      resp_.Json(413, R"({"error":"request_too_large","error_description":"Request Entity Too Large"})");
    } else {
      resp_.Text(413, "Request Entity Too Large");
    }
    keep_alive_ = false;
    unread_body_ = true;
    Finish();
  }

  // An answer given before the body was read: the connection ends after it, since the rest
  // of the request is still on its way.
  void FinishBeforeBody() {
    if (!head_->is_done()) {
      keep_alive_ = false;
      unread_body_ = true;
    }
    Finish();
  }

  void Finish() {
    RemoveUpload();
    ReleaseSlot();
    if (resp_.status == 0) resp_.status = 200;
    if (!resp_.file.empty()) {
      const std::string file = std::exchange(resp_.file, std::string());
      if (resp_.status == 200) return SendFile(file);
    }
    const auto status = static_cast<bhttp::status>(resp_.status);
    auto after = [self = shared_from_this()](beast::error_code ec, std::size_t) { self->AfterWrite(ec); };
    stream_.expires_after(srv_.s.write_timeout);
    if (head_method_) {
      // The answer to HEAD carries the length of the body it stands for, and no body.
      auto out = std::make_shared<bhttp::response<bhttp::empty_body>>(status, version_);
      srv_.CopyHeaders(resp_, *out);
      out->content_length(resp_.body.size());
      out->keep_alive(keep_alive_);
      bhttp::async_write(stream_, *out, [after, out](beast::error_code ec, std::size_t n) { after(ec, n); });
      return;
    }
    auto out = std::make_shared<bhttp::response<bhttp::string_body>>(status, version_);
    srv_.CopyHeaders(resp_, *out);
    out->body() = std::move(resp_.body);
    out->keep_alive(keep_alive_);
    out->prepare_payload();
    bhttp::async_write(stream_, *out, [after, out](beast::error_code ec, std::size_t n) { after(ec, n); });
  }

  void AfterWrite(beast::error_code ec) {
    if (ec) return Shutdown();
    if (!keep_alive_) return unread_body_ ? Linger() : Shutdown();
    ReadHead();
  }

  // Closing a socket with unread data resets the connection, which can destroy the answer on
  // its way: stop sending, then take in (and drop) what the client still sends, briefly.
  void Linger() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(std::chrono::seconds(2));
    chunk_.resize(kFileChunk);
    DropInput();
  }
  void DropInput() {
    stream_.async_read_some(asio::buffer(chunk_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->lingered_ += n;
      if (ec || self->lingered_ > (8u << 20)) return self->Shutdown();
      self->DropInput();
    });
  }

  void ServeFile(const std::vector<std::string>& segments) {
    auto file = srv_.StaticFile(segments);
    if (!file) {
      resp_.Text(404, "404 page not found");
      return Finish();
    }
    resp_.SetHeader("Content-Type", ContentTypeFor(*file));
    resp_.SetHeader("X-Content-Type-Options", "nosniff");
    SendFile(*file);
  }

  // Sends a file with the headers the answer has so far: whole, or the single byte range asked
  // for. A file gone since the handler named it is answered 404.
  void SendFile(const std::filesystem::path& file) {
    fd_ = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = -1;
      for (const char* name : {"Content-Disposition", "Content-Description", "Content-Length"}) resp_.RemoveHeader(name);
      resp_.status = 0;
      resp_.Text(404, "404 page not found");
      return Finish();
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    uint64_t first = 0, count = size;
    auto status = bhttp::status::ok;
    resp_.SetHeader("Accept-Ranges", "bytes");
    if (std::string range = req_.Header("Range"); !range.empty()) {
      bool unsatisfiable = false;
      auto r = ParseRange(range, size, &unsatisfiable);
      if (unsatisfiable) {
        ::close(fd_);
        fd_ = -1;
        resp_.SetHeader("Content-Range", "bytes */" + std::to_string(size));
        resp_.RemoveHeader("Content-Disposition");
        resp_.status = 416;
        resp_.Text(416, "Requested Range Not Satisfiable");
        return Finish();
      }
      if (r) {
        status = bhttp::status::partial_content;
        first = r->first;
        count = r->last - r->first + 1;
        resp_.SetHeader("Content-Range",
                        "bytes " + std::to_string(r->first) + "-" + std::to_string(r->last) + "/" + std::to_string(size));
      }
    }
    offset_ = first;
    remain_ = head_method_ ? 0 : count;
    auto out = std::make_shared<bhttp::response<bhttp::empty_body>>(status, version_);
    srv_.CopyHeaders(resp_, *out);
    out->content_length(count);
    out->keep_alive(keep_alive_);
    auto sr = std::make_shared<bhttp::response_serializer<bhttp::empty_body>>(*out);
    stream_.expires_after(srv_.s.write_timeout);
    bhttp::async_write_header(stream_, *sr, [self = shared_from_this(), out, sr](beast::error_code ec, std::size_t) {
      if (ec) return self->Shutdown();
      self->SendChunk();
    });
  }

  // The file goes out in chunks: memory per request stays at one chunk, whatever its size.
  void SendChunk() {
    if (remain_ == 0) {
      ::close(fd_);
      fd_ = -1;
      return AfterWrite({});
    }
    chunk_.resize(kFileChunk);
    ssize_t n = ::pread(fd_, chunk_.data(), std::min<uint64_t>(remain_, chunk_.size()), static_cast<off_t>(offset_));
    if (n <= 0) return Shutdown();  // the file shrank under us: the length sent cannot be kept
    offset_ += static_cast<uint64_t>(n);
    remain_ -= static_cast<uint64_t>(n);
    stream_.expires_after(srv_.s.write_timeout);
    asio::async_write(stream_, asio::buffer(chunk_.data(), static_cast<size_t>(n)),
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        if (ec) return self->Shutdown();
                        self->SendChunk();
                      });
  }

  void Upgrade() {
    auto refuse = [&](int status, const std::string& text) {
      resp_ = Response{};
      SetNoCacheHeaders(resp_);
      resp_.Text(status, text);
      if (!head_->is_done()) keep_alive_ = false;
      Finish();
    };
    if (!srv_.HostAllowed(req_)) return refuse(403, "Forbidden host");
    std::string origin = req_.Header("Origin");
    bool origin_ok = origin.empty() || (std::find(srv_.own_origins.begin(), srv_.own_origins.end(), origin) !=
                                            srv_.own_origins.end() &&
                                        HostOf(origin) == req_.Header("Host"));
    if (!websocket::is_upgrade(head_->get()) || !origin_ok) return refuse(400, kNotHandshake);
    auto random_name = RandomText(33, kSubscriberAlphabet);
    if (!random_name) {
      log::Error("[websocket] no subscriber name:", random_name.error().message);
      return refuse(500, "Internal Server Error");
    }
    // The push channel is tied to the browser's session: events reach it once an API request
    // of that session passed the token check. A handshake without a known session gets a new
    // one, so a web application that logs in after connecting is served from then on.
    std::string session_id = req_.Cookie(srv_.sessions.CookieName()), set_cookie;
    if (session_id.empty() || !srv_.sessions.Find(session_id)) {
      auto fresh = srv_.sessions.Create();
      session_id = fresh ? fresh->Id() : std::string();
      if (fresh) set_cookie = srv_.sessions.CookieFor(*fresh);
    }
    auto ws = std::make_shared<WsConn>(srv_, std::move(stream_), session_id, set_cookie);
    ws->Accept(head_->release(), std::move(*random_name));
  }

  void Shutdown() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

  void RemoveUpload() {
    if (upload_.empty()) return;
    if (fbody_) fbody_->get().body().close();
    std::error_code ec;
    std::filesystem::remove(upload_, ec);
    upload_.clear();
  }

  Server::Impl& srv_;
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  std::string remote_;
  std::optional<uint64_t> id_;
  std::atomic<bool> waiting_{false};
  std::optional<bhttp::request_parser<bhttp::empty_body>> head_;
  std::optional<bhttp::request_parser<bhttp::string_body>> sbody_;
  std::optional<bhttp::request_parser<bhttp::file_body>> fbody_;
  std::string upload_;
  Request req_;
  Response resp_;
  unsigned version_ = 11;
  bool keep_alive_ = false, head_method_ = false, signature_ = false, unread_body_ = false;
  uint64_t lingered_ = 0;
  int fd_ = -1;
  uint64_t offset_ = 0, remain_ = 0;
  BodySlots* slot_ = nullptr;  // the large-body slot this request holds
  std::vector<char> chunk_;
};

}  // namespace

void Server::Impl::Admit(tcp::socket sock) {
  if (!MakeRoom()) {
    // Every open connection is busy: this one is refused rather than left waiting.
    beast::error_code ignored;
    sock.close(ignored);
    log::EmitLimited(g_accept_lines, log::kWarning, "[HTTP] connection refused: " + std::to_string(max_conns) + " open");
    return;
  }
  std::make_shared<HttpConn>(*this, std::move(sock))->Start();
}

void Server::Impl::DoAccept(size_t i) {
  // A context is run by one thread only, so a connection needs no strand of its own: its
  // handlers already run one after the other, on that thread.
  acceptors[i]->async_accept([this, i](beast::error_code ec, tcp::socket sock) {
    if (stopping || ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors (or another passing failure): free one if we can and try again
      // shortly, instead of spinning or ending the server.
      if (ec == asio::error::no_descriptors || ec.value() == ENFILE) CloseOldestIdle();
      log::EmitLimited(g_accept_lines, log::kError, "[HTTP] accept failed: " + ec.message());
      auto t = std::make_shared<asio::steady_timer>(acceptors[i]->get_executor(), std::chrono::milliseconds(100));
      t->async_wait([this, i, t](beast::error_code) {
        if (!stopping) DoAccept(i);
      });
      return;
    }
    Admit(std::move(sock));
    DoAccept(i);
  });
}

Server::Server(ServerSettings settings, push::Hub& hub, const Router& router, TokenCheck check)
    : impl_(std::make_unique<Impl>(std::move(settings), hub, router, std::move(check))) {}

Server::~Server() { Stop(); }

Status Server::Start() {
  auto& im = *impl_;
  if (im.started) return Fail(ErrorKind::Invalid, "ListenAndServe: already serving");
  size_t threads = im.s.io_threads ? im.s.io_threads : std::max(1u, std::thread::hardware_concurrency());
  im.iocs.clear();
  // Each context is run by exactly one thread, so it can skip its internal locking.
  for (size_t i = 0; i < threads; ++i) im.iocs.push_back(std::make_unique<asio::io_context>(1));
  uint16_t port = im.s.port;
  for (const auto& host : im.s.hosts) {
    beast::error_code ec;
    auto address = asio::ip::make_address(host, ec);
    if (ec) return Fail(ErrorKind::Invalid, "ListenAndServe: " + host + ": " + ec.message());
    tcp::endpoint ep(address, port);
    auto a = std::make_unique<tcp::acceptor>(im.AcceptContext());
    a->open(ep.protocol(), ec);
    if (!ec) a->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec && address.is_v6()) a->set_option(asio::ip::v6_only(true), ec);
    if (!ec) a->bind(ep, ec);
    if (!ec) a->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      beast::error_code ignored;
      a->close(ignored);
      // A machine without that address (no IPv6 loopback) leaves nothing for anyone to take.
      if (ec.value() == EADDRNOTAVAIL || ec == asio::error::address_family_not_supported) {
        log::Notice("[HTTP] not listening on", host + ":", ec.message());
        continue;
      }
      im.listeners.clear();
      std::string where = address.is_v6() ? "[" + host + "]" : host;
      return Fail(ErrorKind::Network, "ListenAndServe: listen tcp " + where + ":" + std::to_string(port) + ": " + ec.message());
    }
    port = a->local_endpoint().port();
    im.listeners.push_back(std::move(a));
  }
  if (im.listeners.empty()) return Fail(ErrorKind::Network, "ListenAndServe: no loopback address to listen on");
  im.port = port;
  im.SetOwnNames();
  im.acceptors.clear();
  for (auto& l : im.listeners) {
    beast::error_code ec;
    const auto protocol = l->local_endpoint(ec).protocol();
    for (auto& c : im.iocs) {
      const int fd = ec ? -1 : ::fcntl(l->native_handle(), F_DUPFD_CLOEXEC, 0);
      auto a = std::make_unique<tcp::acceptor>(*c);
      if (fd >= 0) a->assign(protocol, fd, ec);
      if (fd < 0 || ec) {
        if (fd >= 0) ::close(fd);
        im.acceptors.clear();
        im.listeners.clear();
        return Fail(ErrorKind::Network, "ListenAndServe: " + (ec ? ec.message() : std::string(std::strerror(errno))));
      }
      im.acceptors.push_back(std::move(a));
    }
  }
  // The descriptors of the acceptors hold the sockets open; the first ones would only wake the
  // first context for nothing.
  for (auto& l : im.listeners) {
    beast::error_code ignored;
    l->close(ignored);
  }
  im.listeners.clear();

  // Each connection takes one descriptor; the rest of the process (database connections of
  // the handler threads, the log, files being served) needs its share of the limit too.
  rlimit rl{};
  size_t by_files = im.s.max_connections;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    size_t limit = static_cast<size_t>(rl.rlim_cur);
    by_files = limit > 512 ? limit - 256 : limit / 2;
    // Each I/O thread holds its context's descriptors and, once it has checked a token, a
    // database connection (the file, its log and its shared memory).
    const size_t per_thread = 6 * im.iocs.size();
    by_files = by_files > per_thread ? by_files - per_thread : 0;
  }
  im.max_conns = std::max<size_t>(8, std::min(im.s.max_connections, by_files));

  SetViewsDir(im.s.views_dir);
  im.sessions.StartCollector(im.s.session_collect_every);
  im.stopping = false;
  im.handlers = std::make_unique<asio::thread_pool>(std::max<size_t>(1, im.s.handler_threads));
  im.hub_calls.emplace(asio::make_strand(im.handlers->get_executor()));
  for (auto& c : im.iocs) im.work.push_back(asio::make_work_guard(*c));
  for (size_t i = 0; i < im.acceptors.size(); ++i) im.DoAccept(i);
  for (auto& c : im.iocs) im.io_threads.emplace_back([ctx = c.get()] { ctx->run(); });
  im.started = true;
  return Ok();
}

void Server::Stop() {
  auto& im = *impl_;
  if (!im.started) return;
  im.started = false;
  im.stopping = true;
  // Each acceptor is closed on the thread that accepts with it.
  for (auto& a : im.acceptors) {
    std::promise<void> closed;
    asio::post(a->get_executor(), [&a, &closed] {
      beast::error_code ignored;
      a->close(ignored);
      closed.set_value();
    });
    closed.get_future().wait();
  }
  {
    std::vector<std::shared_ptr<ConnBase>> open;
    {
      std::lock_guard lk(im.conns_mu);
      for (auto& [id, weak] : im.conns) {
        if (auto c = weak.lock()) open.push_back(std::move(c));
      }
    }
    for (auto& c : open) c->Close();
    open.clear();
    im.form_slots.DropWaiting();
    im.message_slots.DropWaiting();
  }
  // Connections end once their handler (if one runs) has returned; a handler that hangs past
  // the limit is left to the process's end.
  {
    std::unique_lock lk(im.conns_mu);
    im.conns_cv.wait_for(lk, std::chrono::seconds(10), [&] { return im.conns.empty(); });
  }
  im.handlers->join();
  im.hub_calls.reset();
  im.work.clear();
  for (auto& c : im.iocs) c->stop();
  for (auto& t : im.io_threads) t.join();
  im.io_threads.clear();
  im.acceptors.clear();
  im.iocs.clear();
}

uint16_t Server::Port() const { return impl_->port; }

size_t Server::MaxConnections() const { return impl_->max_conns; }

size_t Server::OpenConnections() const {
  std::lock_guard lk(impl_->conns_mu);
  return impl_->conns.size();
}

SessionStore& Server::Sessions() { return impl_->sessions; }

Response Server::Handle(Request& req) { return impl_->Handle(req); }

}  // namespace kez::http
