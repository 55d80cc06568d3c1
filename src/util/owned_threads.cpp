#include "util/owned_threads.h"

#include <exception>

#include "util/log.h"

namespace kez {

// Takes out the tasks whose work has ended, for the caller to join after the lock: a thread that
// has ended its work still destroys what the work captured, and that may start work of its own.
// The caller's own thread is left for a later look.
std::list<OwnedThreads::Task> OwnedThreads::TakeEndedLocked() {
  std::list<Task> ended;
  const auto self = std::this_thread::get_id();
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    auto next = std::next(it);
    if (it->done->load() && it->thread.get_id() != self) ended.splice(ended.end(), tasks_, it);
    it = next;
  }
  return ended;
}

void OwnedThreads::Start(std::function<void()> work) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::list<Task> ended;  // joined after the lock
  std::lock_guard lk(mu_);
  ended = TakeEndedLocked();
  tasks_.push_back({std::jthread([work = std::move(work), done, failure = failure_] {
                      // A failing push or download must not take the process down with it.
                      try {
                        work();
                      } catch (const std::exception& e) {
                        log::Error(failure, e.what());
                      } catch (...) {
                        log::Error(failure, "(not a standard exception)");
                      }
                      done->store(true);
                    }),
                    done});
}

void OwnedThreads::JoinAll() {
  const auto self = std::this_thread::get_id();
  for (;;) {
    std::list<Task> running;
    {
      std::lock_guard lk(mu_);
      for (auto it = tasks_.begin(); it != tasks_.end();) {
        auto next = std::next(it);
        if (it->thread.get_id() != self) running.splice(running.end(), tasks_, it);
        it = next;
      }
      if (running.empty()) return;
    }
    for (auto& t : running) t.thread.join();  // a task may start others: look again
  }
}

}  // namespace kez
