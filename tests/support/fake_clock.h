// A clock for tests: it stands still until the test moves it.
#pragma once
#include <chrono>
#include <cstdint>
#include <mutex>

#include "util/clock.h"

namespace kez {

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

}  // namespace kez
