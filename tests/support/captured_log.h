// Log outputs for tests: one keeps every message the logger sends it (level tag in front), one
// calls a hook with each line as it is written.
#pragma once
#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "util/log.h"

namespace kez::testing {

class CapturedLog : public log::Writer {
 public:
  Status Write(std::chrono::system_clock::time_point, const std::string& message, int) override {
    std::lock_guard lk(mu_);
    lines_.push_back(message);
    return Ok();
  }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  bool Has(const std::string& line) {
    std::lock_guard lk(mu_);
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Calls a hook with every log line, on the writing thread.
class LogHook : public log::Writer {
 public:
  Status Write(std::chrono::system_clock::time_point, const std::string& message, int) override {
    std::function<void(const std::string&)> f;
    {
      std::lock_guard lk(mu_);
      f = on_line_;
    }
    if (f) f(message);
    return Ok();
  }
  void Set(std::function<void(const std::string&)> f) {
    std::lock_guard lk(mu_);
    on_line_ = std::move(f);
  }

 private:
  std::mutex mu_;
  std::function<void(const std::string&)> on_line_;
};

}  // namespace kez::testing
