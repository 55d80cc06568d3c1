// Clock: code that depends on the time takes a Clock so tests can move it.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>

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

// Milliseconds since `t`, with their fraction, for the timing lines of the logs.
inline double MillisSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

inline std::shared_ptr<Clock> Clock::System() {
  static std::shared_ptr<Clock> c = std::make_shared<SystemClock>();
  return c;
}

}  // namespace kez
