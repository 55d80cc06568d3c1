// Clock: code that depends on the time takes a Clock so tests can move it.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

namespace kez {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point Now() const = 0;
  int64_t UnixSeconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
  }
  // The real clock, shared.
  static std::shared_ptr<Clock> System();
};

class SystemClock : public Clock {
 public:
  std::chrono::system_clock::time_point Now() const override { return std::chrono::system_clock::now(); }
};

// A clock that stands still until a test moves it.
class FakeClock : public Clock {
 public:
  explicit FakeClock(std::chrono::system_clock::time_point t = std::chrono::system_clock::time_point{}) : now_(t) {}
  std::chrono::system_clock::time_point Now() const override {
    std::lock_guard lk(mu_);
    return now_;
  }
  void Set(std::chrono::system_clock::time_point t) {
    std::lock_guard lk(mu_);
    now_ = t;
  }
  void SetUnix(int64_t seconds) { Set(std::chrono::system_clock::time_point{std::chrono::seconds(seconds)}); }
  void Advance(std::chrono::system_clock::duration d) {
    std::lock_guard lk(mu_);
    now_ += d;
  }

 private:
  mutable std::mutex mu_;
  std::chrono::system_clock::time_point now_;
};

inline std::shared_ptr<Clock> Clock::System() {
  static std::shared_ptr<Clock> c = std::make_shared<SystemClock>();
  return c;
}

}  // namespace kez
