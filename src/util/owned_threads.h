// Short-lived threads that their owner joins: a module's background work, never detached.
#pragma once
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace kez {

class OwnedThreads {
 public:
  // `failure` begins the log line of a work that throws.
  explicit OwnedThreads(std::string failure) : failure_(std::move(failure)) {}
  ~OwnedThreads() { JoinAll(); }
  OwnedThreads(const OwnedThreads&) = delete;
  OwnedThreads& operator=(const OwnedThreads&) = delete;

  // Runs `work` on a new thread; what it throws is logged, never passed on. Threads whose work
  // has ended are joined here, so the list stays short. Throws std::system_error when no
  // thread can be started (`work` is then let go unrun).
  void Start(std::function<void()> work);
  // Waits for every thread started so far and for those they start meanwhile; a call from one
  // of these threads leaves its own thread alone.
  void JoinAll();

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Task> TakeEndedLocked();

  std::string failure_;
  std::mutex mu_;
  std::list<Task> tasks_;
};

}  // namespace kez
