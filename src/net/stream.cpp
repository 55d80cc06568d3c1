// TCP connections with deadlines on non-blocking sockets and poll(2); TLS on OpenSSL driven
// the same way, so a stalled peer can never hold a thread past its deadline.
#include "net/stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "util/text.h"

namespace kez::net {

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// Opens a TCP connection, or takes over a socket, and carries bytes over it in the clear or
// through OpenSSL. Calls turn a timeout into one absolute deadline, then try the socket operation
// and wait in WaitFor only when it would block. Line and exact-length reads collect bytes in buf_
// through Fill, with pos_ marking the first unread one, and ReadSome empties that buffer before it
// reads the socket again. A non-null tls_ routes reads and writes through OpenSSL; Handshake sets
// it only on success. Close releases the TLS state before the descriptor.
SteadyTime DeadlineAfter(Millis d) { return std::chrono::steady_clock::now() + d; }

// Writes to a socket whose peer has gone must fail with EPIPE, not end the process. OpenSSL
// writes with write(2), which cannot pass MSG_NOSIGNAL, so the signal is ignored once.
void IgnoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// Lower case, as mail errors are shown after a colon ("connect: connection refused").
std::string ErrnoText(int e) { return ToLower(std::strerror(e)); }

// Drains the calling thread's OpenSSL error queue, oldest entry first, joined by "; ". A second
// call for the same failure finds nothing, so callers keep the text; an empty result means OpenSSL
// recorded no reason.
std::string OpenSslErrors() {
  std::string out;
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

// Waits until fd is ready for `events` or the deadline passes.
Status WaitFor(int fd, short events, SteadyTime deadline) {
  for (;;) {
    // The time left is worked out again on each round, so a signal that interrupts poll does not
    // restart the timeout. Less than a whole millisecond rounds down to 0 and counts as expired,
    // even if the socket is ready.
    auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return Fail(ErrorKind::Timeout, "i/o timeout");
    pollfd p{fd, events, 0};
    // poll takes an int, so a very long timeout is capped before the cast instead of wrapping to a
    // negative value, which would mean waiting forever.
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrorKind::Network, "poll: " + ErrnoText(errno));
    }
    if (r == 0) return Fail(ErrorKind::Timeout, "i/o timeout");
    if (p.revents & POLLNVAL) return Fail(ErrorKind::Network, "use of closed network connection");
    return Ok();  // readable, writable, hung up or in error: the next call reports which
  }
}

// Reads the flags first and adds to them, as F_SETFL replaces the whole set of status flags.
bool SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Expects an address without brackets: "::1" is a literal, "[::1]" is not. SplitAddress has
// already taken the brackets off a dialled address.
bool IsIpLiteral(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  return ::inet_pton(AF_INET, host.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

}  // namespace

// Owns the OpenSSL objects of one session. Either pointer may still be null when Handshake gives
// up early, and the destructor then frees only what was made.
struct Stream::TlsImpl {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  bool verified = false;
  ~TlsImpl() {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
  }
};

Stream::Stream(int fd, std::string host) : fd_(fd), host_(std::move(host)) {}

Stream::~Stream() { Close(); }

// "[::1]:993" splits at its last colon into "[::1]" and "993", and the host loses its brackets. An
// empty host, as in ":25", passes here and is refused by Connect.
Result<std::pair<std::string, uint16_t>> Stream::SplitAddress(std::string_view address) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return Fail(ErrorKind::Invalid, Sprintf("address %s: missing port in address", address));
  std::string host(address.substr(0, colon));
  std::string port_text(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // The length limit comes before std::stoul so that the conversion cannot overflow and throw:
  // five digits reach 99999 at most, and the range check below rejects what is above 65535.
  if (port_text.empty() || port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string::npos)
    return Fail(ErrorKind::Invalid, Sprintf("address %s: invalid port", address));
  unsigned long port = std::stoul(port_text);
  if (port == 0 || port > 65535) return Fail(ErrorKind::Invalid, Sprintf("address %s: invalid port", address));
  return std::pair<std::string, uint16_t>{host, static_cast<uint16_t>(port)};
}

Result<std::unique_ptr<Stream>> Stream::Dial(std::string_view address, const DialOptions& opts) {
  auto hp = KEZ_TRY(SplitAddress(address));
  return Connect(hp.first, hp.second, opts);
}

// The socket must be non-blocking, because the read and write loops count on EAGAIN to reach
// WaitFor. The host stays empty, so a later StartTls with verification needs an explicit
// server_name.
std::unique_ptr<Stream> Stream::Adopt(int fd, Millis io_timeout) {
  IgnoreSigpipe();
  SetNonBlocking(fd);
  auto s = std::unique_ptr<Stream>(new Stream(fd, ""));
  s->io_timeout_ = io_timeout;
  return s;
}

Result<std::unique_ptr<Stream>> Stream::Connect(const std::string& host, uint16_t port, const DialOptions& opts) {
  IgnoreSigpipe();
  std::string where = Sprintf("dial tcp %s:%d", host, port);
  if (host.empty()) return Fail(ErrorKind::Invalid, where + ": missing host");
  // The clock starts before the name lookup, so the lookup, all addresses tried and the TLS
  // handshake draw on one budget. With 20 s allowed and 5 s spent resolving, 15 s remain for the
  // rest.
  auto deadline = DeadlineAfter(opts.connect_timeout);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* res = nullptr;
  std::string port_text = std::to_string(port);
  int gai = ::getaddrinfo(host.c_str(), port_text.c_str(), &hints, &res);
  if (gai != 0) {
    hints.ai_flags = 0;  // loopback-only hosts have no configured address of their family
    gai = ::getaddrinfo(host.c_str(), port_text.c_str(), &hints, &res);
  }
  if (gai != 0) return Fail(ErrorKind::Network, Sprintf("%s: lookup %s: %s", where, host, ::gai_strerror(gai)));
  // Frees the address list on every way out of the loop below. It is set up only after a
  // successful lookup, as a failed one leaves no list to free.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, &::freeaddrinfo);

  // Holds the latest failure while further addresses are tried; each one overwrites the one
  // before, and it is returned only when no address connects.
  Error last(ErrorKind::Network, where + ": no address");
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last = Error(ErrorKind::Network, where + ": socket: " + ErrnoText(errno));
      continue;
    }
    int r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    // A non-blocking connect normally reports EINPROGRESS, which means it is under way. Other
    // errors belong to this address alone, so the loop moves on to the next.
    if (r < 0 && errno != EINPROGRESS) {
      last = Error(ErrorKind::Network, where + ": connect: " + ErrnoText(errno));
      ::close(fd);
      continue;
    }
    if (r < 0) {
      auto w = WaitFor(fd, POLLOUT, deadline);
      if (!w) {
        ::close(fd);
        // A timeout ends the whole attempt: the deadline is shared, so a further address would
        // have no time left.
        if (w.error().kind == ErrorKind::Timeout) return Fail(ErrorKind::Timeout, where + ": i/o timeout");
        last = w.error().Wrap(where);
        continue;
      }
      // A socket turns writable when its connect fails as well as when it succeeds; SO_ERROR tells
      // the two apart.
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        last = Error(ErrorKind::Network, where + ": connect: " + ErrnoText(err));
        ::close(fd);
        continue;
      }
    }
    // Sends short protocol commands at once instead of holding them back until earlier data is
    // acknowledged.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // From here the Stream owns the descriptor, so a failed handshake closes it through the
    // destructor. Such a failure is returned directly and no further address is tried.
    auto s = std::unique_ptr<Stream>(new Stream(fd, host));
    s->io_timeout_ = opts.io_timeout;
    if (opts.tls) {
      KEZ_CHECK(s->Handshake(opts.tls_options, deadline));
    }
    return s;
  }
  return Fail(last);
}

Status Stream::Handshake(const TlsOptions& opts, SteadyTime deadline) {
  auto impl = std::make_unique<TlsImpl>();
  impl->ctx = SSL_CTX_new(TLS_client_method());
  if (!impl->ctx) return Fail(ErrorKind::Tls, "tls: " + OpenSslErrors());
  // A maximum of 0 means the highest version the OpenSSL library supports. Pinning sets both ends
  // alike, so Tls13 fails with a server that speaks only 1.2.
  int min_v = TLS1_2_VERSION, max_v = 0;
  if (opts.version == TlsVersion::Tls12) min_v = max_v = TLS1_2_VERSION;
  if (opts.version == TlsVersion::Tls13) min_v = max_v = TLS1_3_VERSION;
  SSL_CTX_set_min_proto_version(impl->ctx, min_v);
  SSL_CTX_set_max_proto_version(impl->ctx, max_v);
  std::string name = opts.server_name.empty() ? host_ : opts.server_name;
  if (opts.verify) {
    // A ca_file replaces the system store and is not added to it, so a certificate signed by a
    // public authority fails unless that authority is in the file.
    int ok = opts.ca_file.empty() ? SSL_CTX_set_default_verify_paths(impl->ctx)
                                  : SSL_CTX_load_verify_locations(impl->ctx, opts.ca_file.c_str(), nullptr);
    if (ok != 1) return Fail(ErrorKind::Tls, "tls: cannot load trusted certificates: " + OpenSslErrors());
    SSL_CTX_set_verify(impl->ctx, SSL_VERIFY_PEER, nullptr);
  } else {
    SSL_CTX_set_verify(impl->ctx, SSL_VERIFY_NONE, nullptr);
  }
  // SSL_new copies the context's settings, so the version limits and verify mode have to be in
  // place before this call.
  impl->ssl = SSL_new(impl->ctx);
  if (!impl->ssl) return Fail(ErrorKind::Tls, "tls: " + OpenSslErrors());
  // The SSL object uses the descriptor without owning it; Close still has to close fd_ itself.
  SSL_set_fd(impl->ssl, fd_);
  bool ip = IsIpLiteral(name);
  // SNI carries host names only, so an IP literal is not sent.
  if (!name.empty() && !ip) SSL_set_tlsext_host_name(impl->ssl, name.c_str());
  if (opts.verify) {
    if (name.empty()) return Fail(ErrorKind::Tls, "tls: a server name is needed to check the certificate");
    X509_VERIFY_PARAM* param = SSL_get0_param(impl->ssl);
    // An IP literal is matched against the certificate's address entries, a name against its host
    // names. Without this step a valid chain issued for another host would pass.
    int ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) : X509_VERIFY_PARAM_set1_host(param, name.c_str(), 0);
    if (ok != 1) return Fail(ErrorKind::Tls, "tls: bad server name " + Quote(name));
  }
  for (;;) {
    // SSL_get_error also looks at the thread's error queue, so an entry left by an earlier call
    // could make a plain "try again" look fatal. The read and write loops clear it for the same
    // reason.
    ERR_clear_error();
    int r = SSL_connect(impl->ssl);
    if (r == 1) break;
    int e = SSL_get_error(impl->ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      // The direction comes from OpenSSL, not from the step at hand, since a handshake alternates
      // between sending and receiving. Waiting for the wrong one could stall until the deadline.
      auto w = WaitFor(fd_, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline);
      if (!w) return Fail(w.error().kind, "tls: handshake: " + w.error().message);
      continue;
    }
    // The verify result is asked first because it names the cause, such as an expired certificate,
    // where the error queue only says that verification failed.
    long vr = SSL_get_verify_result(impl->ssl);
    if (opts.verify && vr != X509_V_OK)
      return Fail(ErrorKind::Tls, Sprintf("tls: failed to verify certificate: %s", X509_verify_cert_error_string(vr)));
    std::string detail = OpenSslErrors();
    if (detail.empty()) detail = e == SSL_ERROR_SYSCALL ? "connection closed by peer" : "handshake failed";
    return Fail(ErrorKind::Tls, "tls: handshake: " + detail);
  }
  // With SSL_VERIFY_PEER a bad chain or name makes SSL_connect fail, so getting here with verify
  // on means both checks passed.
  impl->verified = opts.verify;
  tls_ = std::move(impl);
  return Ok();
}

// The handshake runs under the I/O timeout, as connect_timeout is not kept after Connect.
Status Stream::StartTls(const TlsOptions& opts) {
  if (fd_ < 0) return Fail(ErrorKind::Network, "use of closed network connection");
  if (tls_) return Fail(ErrorKind::Invalid, "tls: connection is already encrypted");
  if (Buffered() > 0)
    return Fail(ErrorKind::Protocol, "tls: server sent data before the encrypted session began");
  return Handshake(opts, DeadlineAfter(io_timeout_));
}

bool Stream::IsTls() const { return tls_ != nullptr; }

bool Stream::PeerSpoke() const {
  // Unread data can sit in three places, asked in turn: buf_, the bytes OpenSSL has already
  // decrypted, and the kernel's socket buffer. poll sees only the last. A closed stream also
  // answers true.
  if (fd_ < 0 || Buffered() > 0) return true;
  if (tls_ && SSL_pending(tls_->ssl) > 0) return true;
  pollfd p{fd_, static_cast<short>(POLLIN | POLLRDHUP), 0};
  int r;
  do {
    r = ::poll(&p, 1, 0);
  } while (r < 0 && errno == EINTR);
  return r > 0 && (p.revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

TlsState Stream::Tls() const {
  TlsState st;
  if (!tls_) return st;
  st.version = SSL_get_version(tls_->ssl);
  if (const char* c = SSL_get_cipher_name(tls_->ssl)) st.cipher = c;
  // This call adds a reference to the certificate, which X509_free below gives back.
  if (X509* cert = SSL_get1_peer_certificate(tls_->ssl)) {
    char buf[512];
    X509_NAME_oneline(X509_get_subject_name(cert), buf, sizeof buf);
    st.peer_subject = buf;
    X509_free(cert);
  }
  st.verified = tls_->verified;
  return st;
}

// Reads past buf_, so callers must use up the buffered bytes first or the order is lost. A result
// of 0 means end of stream, except when n is 0.
Result<size_t> Stream::RawRead(char* buf, size_t n, SteadyTime deadline) {
  if (fd_ < 0) return Fail(ErrorKind::Network, "use of closed network connection");
  if (n == 0) return size_t{0};
  for (;;) {
    // The read is tried before any wait: OpenSSL may already hold decrypted bytes, and poll would
    // not report them.
    if (tls_) {
      ERR_clear_error();
      size_t got = 0;
      int r = SSL_read_ex(tls_->ssl, buf, n, &got);
      if (r == 1) return got;
      int e = SSL_get_error(tls_->ssl, r);
      if (e == SSL_ERROR_ZERO_RETURN) return size_t{0};
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        KEZ_CHECK(WaitFor(fd_, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline));
        continue;
      }
      if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        // A peer that drops the TCP connection without close_notify: an end of stream.
        if (errno == 0) return size_t{0};
        return Fail(ErrorKind::Network, "read: " + ErrnoText(errno));
      }
      std::string detail = OpenSslErrors();
      // OpenSSL 3 reports an unclean TCP close as "unexpected eof while reading".
      if (detail.find("unexpected eof") != std::string::npos) return size_t{0};
      return Fail(ErrorKind::Tls, "tls: read: " + detail);
    }
    ssize_t r = ::recv(fd_, buf, n, 0);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      KEZ_CHECK(WaitFor(fd_, POLLIN, deadline));
      continue;
    }
    return Fail(ErrorKind::Network, "read: " + ErrnoText(errno));
  }
}

// Adds up to 16 KiB to buf_. A partly read buffer is moved only once more than 64 KiB of it is
// used up, which spares a copy on each call. Since pos_ may change, offsets into buf_ taken
// earlier are no longer valid afterwards.
Status Stream::Fill(SteadyTime deadline) {
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > 65536) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  char tmp[16384];
  auto n = KEZ_TRY(RawRead(tmp, sizeof tmp, deadline));
  // Callers come here because they still need bytes, so the end of the stream is an error, unlike
  // in ReadSome.
  if (n == 0) return Fail(ErrorKind::Network, "EOF");
  buf_.append(tmp, n);
  return Ok();
}

Result<size_t> Stream::ReadSome(char* out, size_t n) {
  if (n == 0) return size_t{0};
  // Earlier line reads may have fetched more than their line, so those bytes go out first. The
  // result can be shorter than n even if more waits on the socket.
  if (Buffered() > 0) {
    size_t k = std::min(n, Buffered());
    std::memcpy(out, buf_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  return RawRead(out, n, DeadlineAfter(io_timeout_));
}

Result<std::string> Stream::ReadLine(size_t max_len) {
  // One deadline covers the whole line, so a peer that sends a byte now and then cannot extend it.
  // ReadExactly does the same.
  auto deadline = DeadlineAfter(io_timeout_);
  size_t scanned = pos_;
  for (;;) {
    auto nl = buf_.find('\n', scanned);
    if (nl != std::string::npos) {
      size_t end = nl;
      // For "OK\r\n" at pos_ 0 the newline is at 3, end drops to 2, "OK" is returned and pos_
      // becomes 4. The test against pos_ keeps an empty line from looking at a byte already handed
      // out.
      if (end > pos_ && buf_[end - 1] == '\r') --end;
      if (end - pos_ > max_len) return Fail(ErrorKind::Protocol, "line too long");
      std::string line = buf_.substr(pos_, end - pos_);
      pos_ = nl + 1;
      return line;
    }
    // The extra byte leaves room for a CR whose LF has not arrived: with max_len 5, "HELLO\r" is 6
    // bytes and still allowed.
    if (buf_.size() - pos_ > max_len + 1) return Fail(ErrorKind::Protocol, "line too long");
    // A count of unread bytes outlasts the move in Fill, an index does not. With pos_ 70000 and
    // size 70100, keep is 100; after the move the search resumes at 100, the first new byte.
    size_t keep = buf_.size() - pos_;
    KEZ_CHECK(Fill(deadline));
    scanned = pos_ + keep;  // Fill may have moved the unread bytes to the front
  }
}

Result<std::string> Stream::ReadExactly(size_t n) {
  auto deadline = DeadlineAfter(io_timeout_);
  while (Buffered() < n) KEZ_CHECK(Fill(deadline));
  std::string out = buf_.substr(pos_, n);
  pos_ += n;
  return out;
}

// The deadline covers the whole of data, not each piece. After a failure part of it may already
// have been sent, so repeating the call could send that part twice.
Status Stream::WriteAll(std::string_view data) {
  if (fd_ < 0) return Fail(ErrorKind::Network, "use of closed network connection");
  auto deadline = DeadlineAfter(io_timeout_);
  while (!data.empty()) {
    if (tls_) {
      ERR_clear_error();
      size_t put = 0;
      // After a "want" result OpenSSL expects the same buffer and length again; data is shortened
      // only on success, so the retry passes them unchanged.
      int r = SSL_write_ex(tls_->ssl, data.data(), data.size(), &put);
      if (r == 1) {
        data.remove_prefix(put);
        continue;
      }
      int e = SSL_get_error(tls_->ssl, r);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        KEZ_CHECK(WaitFor(fd_, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline));
        continue;
      }
      // errno can be 0 when the connection simply ended, and EPIPE then stands in so that the
      // message does not report success.
      if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)
        return Fail(ErrorKind::Network, "write: " + ErrnoText(errno ? errno : EPIPE));
      return Fail(ErrorKind::Tls, "tls: write: " + OpenSslErrors());
    }
    ssize_t r = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (r >= 0) {
      data.remove_prefix(static_cast<size_t>(r));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      KEZ_CHECK(WaitFor(fd_, POLLOUT, deadline));
      continue;
    }
    return Fail(ErrorKind::Network, "write: " + ErrnoText(errno));
  }
  return Ok();
}

// Shuts the connection down but keeps the descriptor open, so a thread waiting in poll wakes and
// its number is not reused under it. Close is still needed afterwards.
void Stream::Interrupt() {
  int fd = fd_;
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void Stream::Close() {
  if (fd_ < 0) return;
  if (tls_) {
    // Best effort and never blocking: the socket is non-blocking, so a full buffer just skips it.
    ERR_clear_error();
    // The TLS farewell is written through fd_, so it has to come before the descriptor is closed.
    SSL_shutdown(tls_->ssl);
    tls_.reset();
  }
  ::close(fd_);
  // Marks the stream closed, which makes a second Close, such as the destructor's, do nothing.
  // Otherwise it could close an unrelated descriptor that got the same number.
  fd_ = -1;
  buf_.clear();
  pos_ = 0;
}

}  // namespace kez::net
