// Stream: one TCP connection to a mail server, in the clear, with TLS from the first byte or
// upgraded to TLS later (STARTTLS). Connect, every read and every write run under a deadline.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/result.h"

namespace kez::net {

using Millis = std::chrono::milliseconds;

// The TLS protocol versions a connection may be pinned to. Any lets OpenSSL choose (1.2 or later).
enum class TlsVersion { Any, Tls12, Tls13 };

struct TlsOptions {
  // Checks the certificate chain and that it names `server_name`. Off only for the
  // "(Accept all certificates)" security types the user chose.
  bool verify = true;
  // Name sent as SNI and checked against the certificate; empty means the host dialled.
  std::string server_name;
  TlsVersion version = TlsVersion::Any;
  // PEM file of trusted authorities used instead of the system store (tests use their own CA).
  std::string ca_file;
};

struct DialOptions {
  Millis connect_timeout{20000};  // TCP connect and, with `tls`, the handshake
  Millis io_timeout{60000};       // each read or write call
  bool tls = false;               // implicit TLS
  TlsOptions tls_options;
};

// Something a protocol parser can pull bytes from.
class Reader {
 public:
  virtual ~Reader() = default;
  // Waits for at least one byte and returns up to `n` of them; 0 means the peer closed.
  virtual Result<size_t> ReadSome(char* buf, size_t n) = 0;
};

// Something a protocol writer can push bytes into.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Status WriteAll(std::string_view data) = 0;
};

struct TlsState {
  std::string version;      // "TLSv1.3"
  std::string cipher;
  std::string peer_subject; // one-line subject of the server certificate, empty when none
  bool verified = false;    // the chain and the host name were checked and passed
};

class Stream : public Reader, public Writer {
 public:
  ~Stream() override;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Connects to host:port (a name or an address). With opts.tls the TLS handshake follows.
  static Result<std::unique_ptr<Stream>> Connect(const std::string& host, uint16_t port, const DialOptions& opts = {});
  // The same with an address "host:port" ("[v6]:port" for IPv6 literals).
  static Result<std::unique_ptr<Stream>> Dial(std::string_view address, const DialOptions& opts = {});
  // Takes over a connected socket (a socketpair in tests); the stream closes it.
  static std::unique_ptr<Stream> Adopt(int fd, Millis io_timeout = Millis(60000));

  // Splits "host:port" at the last colon, taking brackets off an IPv6 host.
  static Result<std::pair<std::string, uint16_t>> SplitAddress(std::string_view address);

  // Upgrades the connection in place. Fails when bytes the server sent before the upgrade are
  // still unread: they would otherwise be taken as if they had come over TLS.
  Status StartTls(const TlsOptions& opts);

  bool IsTls() const;
  TlsState Tls() const;
  const std::string& Host() const { return host_; }

  // Deadline of every later read and write call.
  void SetIoTimeout(Millis timeout) { io_timeout_ = timeout; }
  Millis IoTimeout() const { return io_timeout_; }

  Result<size_t> ReadSome(char* buf, size_t n) override;
  // One line without its line end (CRLF or LF). Fails on a line longer than max_len, or when
  // the peer closes before the line end.
  Result<std::string> ReadLine(size_t max_len = 1 << 20);
  // Exactly n bytes (IMAP literals); fails when the peer closes first.
  Result<std::string> ReadExactly(size_t n);
  // Bytes already received and not yet handed out.
  size_t Buffered() const { return buf_.size() - pos_; }
  // Without waiting: whether the peer has sent anything not yet read, or closed or reset the
  // connection. A protocol step during which the peer must stay silent checks it before it
  // commits.
  bool PeerSpoke() const;

  Status WriteAll(std::string_view data) override;

  // Wakes any read or write blocked in another thread and makes it fail; safe to call from
  // any thread (IDLE watchers use it to stop).
  void Interrupt();
  // Ends TLS politely when it is up and closes the socket.
  void Close();
  bool IsOpen() const { return fd_ >= 0; }

 private:
  struct TlsImpl;
  Stream(int fd, std::string host);
  Status Handshake(const TlsOptions& opts, std::chrono::steady_clock::time_point deadline);
  Result<size_t> RawRead(char* buf, size_t n, std::chrono::steady_clock::time_point deadline);
  Status Fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string host_;
  Millis io_timeout_{60000};
  std::unique_ptr<TlsImpl> tls_;
  std::string buf_;
  size_t pos_ = 0;
};

}  // namespace kez::net
