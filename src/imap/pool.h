// Pool: logged-in IMAP connections kept for reuse, a counted pool with a last-in-first-out
// idle list. A template over the client type so tests can drive it with a fake client and a
// fake clock. No network work (dial, health checks, close, logout) runs under its lock.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "util/clock.h"
#include "util/log.h"
#include "util/result.h"

namespace kez::imap {

inline constexpr const char* kErrPoolExhausted = "imapPool: connection pool exhausted";
inline constexpr const char* kErrPoolClosed = "imapPool: get on closed pool";
inline constexpr const char* kErrPoolWaitTimeout = "imapPool: no connection became free in time";

// ClientT needs `void Close()` (drop the connection without a word) and `Status Logout()`.
template <class ClientT>
class Pool : public std::enable_shared_from_this<Pool<ClientT>> {
 public:
  using ClientPtr = std::shared_ptr<ClientT>;
  using TimePoint = std::chrono::system_clock::time_point;

  // Configuration: set before the pool is shared, only read afterwards.
  std::function<Result<ClientPtr>()> Dial;                        // required
  std::function<Status(ClientT&, TimePoint given_back)> TestOnBorrow;   // optional
  std::function<Status(ClientT&)> TestState;                            // optional
  int64_t MaxIdle = 0;
  int64_t MaxActive = 0;                  // 0: no limit
  std::chrono::system_clock::duration IdleTimeout{0};  // 0 or less: never
  bool Wait = false;
  // With Wait: how long a borrower waits for a free connection; 0 waits without end.
  std::chrono::milliseconds WaitTimeout{0};
  std::string EmailAddress;
  std::shared_ptr<Clock> clock = Clock::System();

  // A borrowed client. Closing gives it back; a connection not closed by hand is given back
  // when it goes out of scope, and a second close does nothing.
  class PooledConnection {
   public:
    PooledConnection() = default;
    PooledConnection(std::shared_ptr<Pool> p, ClientPtr c) : P(std::move(p)), C(std::move(c)) {}
    PooledConnection(PooledConnection&& o) noexcept : P(std::move(o.P)), C(std::move(o.C)), state(o.state) { o.P.reset(); o.C.reset(); }
    PooledConnection& operator=(PooledConnection&& o) noexcept {
      if (this != &o) {
        Close();
        P = std::move(o.P);
        C = std::move(o.C);
        state = o.state;
        o.P.reset();
        o.C.reset();
      }
      return *this;
    }
    PooledConnection(const PooledConnection&) = delete;
    PooledConnection& operator=(const PooledConnection&) = delete;
    ~PooledConnection() { Close(); }

    Status Close() {
      if (!P || !C) return Ok();
      auto pool = std::move(P);
      auto client = std::move(C);
      P.reset();
      C.reset();
      pool->GiveBack(std::move(client), state != 0);
      return Ok();
    }
    ClientT* operator->() const { return C.get(); }
    ClientT& operator*() const { return *C; }

    std::shared_ptr<Pool> P;
    ClientPtr C;
    int64_t state = 0;  // non-zero: discard instead of keeping
  };

  Result<PooledConnection> Get() {
    auto c = GetClient();
    if (!c) return Fail(c.error());
    return PooledConnection(this->shared_from_this(), std::move(*c));
  }

  int64_t ActiveCount() {
    std::lock_guard lk(mu_);
    return active_;
  }
  int64_t IdleCount() {
    std::lock_guard lk(mu_);
    return static_cast<int64_t>(idle_.size());
  }

  Status Close() {
    std::list<IdleConn> detached;
    {
      std::lock_guard lk(mu_);
      detached.swap(idle_);
      closed_ = true;
      active_ -= static_cast<int64_t>(detached.size());
      if (active_ < 0) active_ = 0;
      cond_.notify_all();
    }
    for (auto& ic : detached) ic.c->Close();
    return Ok();
  }

 private:
  struct IdleConn {
    ClientPtr c;
    TimePoint t;
  };

  // Closes a client taken out of the pool and drops this reference before the caller locks
  // again: it may be the last one, and the client's destructor is not run under the pool's lock.
  static void CloseAndLetGo(ClientPtr c) { c->Close(); }

  void DropOneLocked() {
    if (active_ > 0) --active_;
    cond_.notify_one();
  }

  Result<ClientPtr> GetClient() {
    const auto wait_deadline = std::chrono::steady_clock::now() + WaitTimeout;
    std::unique_lock lk(mu_);
    if (IdleTimeout > std::chrono::system_clock::duration::zero()) {
      for (size_t n = idle_.size(); n > 0 && !idle_.empty(); --n) {
        IdleConn& oldest = idle_.back();
        if (oldest.t + IdleTimeout > clock->Now()) break;
        ClientPtr stale = std::move(oldest.c);
        idle_.pop_back();
        DropOneLocked();
        lk.unlock();
        CloseAndLetGo(std::move(stale));
        lk.lock();
      }
    }
    for (;;) {
      for (size_t n = idle_.size(); n > 0 && !idle_.empty(); --n) {
        IdleConn ic = std::move(idle_.front());
        idle_.pop_front();
        lk.unlock();
        if (!TestOnBorrow || TestOnBorrow(*ic.c, ic.t)) {
          log::Debug(EmailAddress, "Reusing idle connection");
          return ic.c;
        }
        CloseAndLetGo(std::move(ic.c));
        lk.lock();
        DropOneLocked();
      }
      if (closed_) {
        lk.unlock();
        log::Info(EmailAddress, "Trying to get imap connection from already closed pool");
        return Fail(ErrorKind::Generic, kErrPoolClosed);
      }
      if (MaxActive == 0 || active_ < MaxActive) {
        ++active_;
        lk.unlock();
        auto c = Dial ? Dial() : Result<ClientPtr>(Fail(ErrorKind::Invalid, "imapPool: no dial function"));
        if (c && *c) return c;
        Error e = c ? Error(ErrorKind::Generic, "imapPool: dial gave no client") : c.error();
        log::Error(EmailAddress, "Dial failed.", e.message);
        lk.lock();
        DropOneLocked();
        return Fail(std::move(e));
      }
      if (!Wait) {
        lk.unlock();
        log::Warning(EmailAddress + "::imapPool is exhausted");
        return Fail(ErrorKind::Generic, kErrPoolExhausted);
      }
      if (WaitTimeout <= std::chrono::milliseconds::zero()) {
        cond_.wait(lk);
      } else if (cond_.wait_until(lk, wait_deadline) == std::cv_status::timeout && idle_.empty() && !closed_ &&
                 active_ >= MaxActive) {
        lk.unlock();
        log::Error(EmailAddress + "::imapPool gave up waiting for a free connection");
        return Fail(ErrorKind::Timeout, kErrPoolWaitTimeout);
      }
    }
  }

  void GiveBack(ClientPtr c, bool force_close) {
    if (!TestState || TestState(*c)) {
      log::Debug(EmailAddress, "storing imap connection in the pool on close.");
      Put(std::move(c), force_close);
      return;
    }
    (void)c->Logout();
    std::lock_guard lk(mu_);
    DropOneLocked();
  }

  void Put(ClientPtr c, bool force_close) {
    ClientPtr discard;
    {
      std::lock_guard lk(mu_);
      log::Debug(EmailAddress, "imapPool put: closed", closed_, "force close", force_close, "keep", !closed_ && !force_close);
      if (!closed_ && !force_close) {
        idle_.push_front(IdleConn{std::move(c), clock->Now()});
        if (static_cast<int64_t>(idle_.size()) > MaxIdle) {
          discard = std::move(idle_.back().c);
          idle_.pop_back();
        }
      } else {
        discard = std::move(c);
      }
      if (discard) DropOneLocked();
      else cond_.notify_one();
    }
    if (discard) discard->Close();
  }

  std::mutex mu_;
  std::condition_variable cond_;
  bool closed_ = false;
  int64_t active_ = 0;
  std::list<IdleConn> idle_;  // front: most recently given back
};

}  // namespace kez::imap
