// A log output for tests that keeps every message the logger sends it (level tag in front).
#pragma once
#include <algorithm>
#include <chrono>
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

}  // namespace kez::testing
