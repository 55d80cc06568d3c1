// A module that start-up attaches for others to reach and the stop detaches. A call that found
// it attached runs to its end before Detach returns, so whoever owns the module may let it go
// right after: nothing reaches it once it is gone.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace kez {

template <class T>
class Attachment {
 public:
  void Attach(T* target) {
    std::lock_guard lk(mu_);
    target_ = target;
  }
  // Reaches nothing from now on, and waits for the calls that reached the target to end. Never
  // called from inside With (it would wait for itself).
  void Detach() {
    std::unique_lock lk(mu_);
    target_ = nullptr;
    left_.wait(lk, [&] { return users_ == 0; });
  }
  // Runs f(target) without the lock held; false (f not run) when nothing is attached.
  template <class F>
  bool With(F&& f) {
    T* target = nullptr;
    {
      std::lock_guard lk(mu_);
      if (!target_) return false;
      target = target_;
      ++users_;
    }
    struct Leave {
      Attachment& a;
      ~Leave() {
        std::lock_guard lk(a.mu_);
        if (--a.users_ == 0) a.left_.notify_all();
      }
    } leave{*this};
    f(*target);
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable left_;
  T* target_ = nullptr;
  size_t users_ = 0;
};

}  // namespace kez
