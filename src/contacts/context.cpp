// The shared state of the contacts operations and the owned threads of their delayed pushes.
#include "contacts/context.h"

#include <atomic>

#include "util/runtime_settings.h"

namespace kez::contacts {

Context::Context(push::Hub& hub, std::filesystem::path avatar_dir, std::chrono::milliseconds contact_push_delay)
    : hub_(hub), avatar_dir_(std::move(avatar_dir)), delay_(contact_push_delay) {}

std::filesystem::path Context::AvatarDir() const {
  if (!avatar_dir_.empty()) return avatar_dir_;
  return runtime::Get("address_book_avatar_dir");
}

Context::~Context() {
  std::list<Task> tasks;
  {
    std::lock_guard lock(mu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.thread.request_stop();
  // The jthreads join as the list goes.
}

void Context::Reap() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

void Context::Later(std::chrono::milliseconds delay, std::function<void()> work) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mu_);
  Reap();
  Task t{std::jthread([delay, work = std::move(work), done](std::stop_token stop) {
           std::mutex m;
           std::condition_variable_any cv;
           std::unique_lock lk(m);
           bool stopped = cv.wait_for(lk, stop, delay, [] { return false; }) || stop.stop_requested();
           if (!stopped) work();
           done->store(true);
         }),
         done};
  tasks_.push_back(std::move(t));
}

void Context::Drain() {
  std::list<Task> tasks;
  {
    std::lock_guard lock(mu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.thread.join();
}

}  // namespace kez::contacts
