// Result and Error: how every operation reports failure. The message is the exact text a
// user or caller may see; the kind lets callers branch without comparing texts.
#pragma once
#include <expected>
#include <string>
#include <utility>

namespace kez {

enum class ErrorKind {
  Generic,
  NotFound,     // no such row, file, key, message
  Invalid,      // bad input or arguments
  Io,           // file system
  Db,           // SQLite
  Network,      // connect, read, write
  Timeout,      // a deadline passed
  Tls,          // handshake or certificate
  Auth,         // rejected credentials or tokens
  Protocol,     // a peer answered something we cannot use
  Crypto,       // OpenPGP, envelope, hashing
  Parse,        // malformed data
  Unsupported,  // not offered by the peer or platform
  Cancelled,
};

struct Error {
  ErrorKind kind = ErrorKind::Generic;
  std::string message;

  Error() = default;
  Error(ErrorKind k, std::string m) : kind(k), message(std::move(m)) {}
  explicit Error(std::string m) : message(std::move(m)) {}

  const std::string& Text() const { return message; }
  // Wraps this error under a context text: "context: message", keeping the kind.
  Error Wrap(const std::string& context) const { return Error(kind, context + ": " + message); }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(ErrorKind kind, std::string message) {
  return std::unexpected<Error>(Error(kind, std::move(message)));
}
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(ErrorKind::Generic, std::move(message)));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline Status Ok() { return {}; }

}  // namespace kez

// Propagates the error of a Result-returning expression, or yields its value.
#define KEZ_TRY(expr)                                          \
  ({                                                           \
    auto&& kez_try_r_ = (expr);                                \
    if (!kez_try_r_) return ::kez::Fail(kez_try_r_.error());   \
    std::move(*kez_try_r_);                                    \
  })
#define KEZ_CHECK(expr)                                        \
  do {                                                         \
    auto&& kez_chk_r_ = (expr);                                \
    if (!kez_chk_r_) return ::kez::Fail(kez_chk_r_.error());   \
  } while (0)
