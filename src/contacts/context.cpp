// The shared state of the contacts operations and the owned threads of their delayed pushes.
#include "contacts/context.h"

#include <atomic>

#include "util/runtime_settings.h"

namespace kez::contacts {

Context::Context(push::Hub& hub, std::filesystem::path avatar_dir, std::chrono::milliseconds contact_push_delay)
    : hub_(hub),
      avatar_dir_(std::move(avatar_dir)),
      delay_(contact_push_delay),
      worker_([this](std::stop_token stop) { Run(stop); }) {}

std::filesystem::path Context::AvatarDir() const {
  if (!avatar_dir_.empty()) return avatar_dir_;
  return runtime::Get("address_book_avatar_dir");
}

Context::~Context() {
  // What still waits is let go after the lock: its captures are released outside it.
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    dropped.swap(queue_);
  }
  worker_.request_stop();
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void Context::Later(std::chrono::milliseconds delay, std::function<void()> work) {
  {
    std::lock_guard lock(mu_);
    queue_.emplace(std::chrono::steady_clock::now() + delay, std::move(work));
    ++queued_;
  }
  cv_.notify_all();
}

void Context::Drain() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, worker_.get_stop_token(), [this] { return queue_.empty() && !running_; });
}

void Context::Run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (queue_.empty()) {
      cv_.wait(lock, stop, [this] { return !queue_.empty(); });
      continue;
    }
    const auto due = queue_.begin()->first;
    if (std::chrono::steady_clock::now() < due) {
      // A new work may fall due earlier: it ends the wait, and the loop looks again.
      const uint64_t seen = queued_;
      cv_.wait_until(lock, stop, due, [&] { return queued_ != seen; });
      continue;
    }
    auto work = std::move(queue_.begin()->second);
    queue_.erase(queue_.begin());
    running_ = true;
    lock.unlock();
    work();
    work = nullptr;
    lock.lock();
    running_ = false;
    cv_.notify_all();
  }
}

}  // namespace kez::contacts
