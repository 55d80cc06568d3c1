// A value that start-up binds once and any thread reads afterwards.
#pragma once
#include <mutex>
#include <utility>

namespace kez {

// Set replaces the value; Get hands out a copy, so a reader never holds the lock while it uses
// what it read (a bound function may take long, or call back into its module).
template <class T>
class BoundValue {
 public:
  void Set(T value) {
    std::lock_guard lk(mu_);
    value_ = std::move(value);
  }
  T Get() const {
    std::lock_guard lk(mu_);
    return value_;
  }

 private:
  mutable std::mutex mu_;
  T value_{};
};

}  // namespace kez
