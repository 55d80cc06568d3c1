// The cron scheduler: named six-field entries that can be added, replaced and removed while it
// runs; each firing runs on a thread of its own (owned, joined once it ends or at stop) and does
// not wait for the previous one.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "util/clock.h"
#include "util/cron.h"
#include "util/result.h"

namespace kez::jobs {

class Scheduler {
 public:
  explicit Scheduler(std::shared_ptr<Clock> clock = Clock::System());
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Adds the entry, or replaces the one of that name (its next firing is computed afresh).
  kez::Status Set(const std::string& name, const std::string& spec, std::function<void()> body);
  void Remove(const std::string& name);
  bool Has(const std::string& name) const;
  std::vector<std::string> Names() const;
  std::optional<std::string> SpecOf(const std::string& name) const;
  // When the entry fires next; none before the scheduler has started.
  std::optional<std::chrono::system_clock::time_point> NextRun(const std::string& name) const;

  // Starts the firing loop; a second call does nothing.
  void Start();
  bool Running() const;
  // Ends the loop and waits for the firings still running. Called from inside a firing, it
  // waits for the others only.
  void Stop();
  // As Stop, but waits at most `limit` for running firings; true when none is left running
  // (the rest are waited for by a later Stop or the destructor).
  bool StopWithin(std::chrono::milliseconds limit);
  // Makes the loop look at its clock now, for a clock that jumped (the loop otherwise sleeps until
  // the next firing it computed).
  void Wake();
  // Number of firings whose bodies are still running.
  int ActiveFirings() const;
  // Number of firing threads not yet joined (running ones and ended ones the loop has not
  // reaped yet).
  size_t FiringThreads() const;

 private:
  struct Entry {
    CronSchedule schedule;
    std::shared_ptr<std::function<void()>> body;
    std::optional<std::chrono::system_clock::time_point> next;
  };
  struct Firing {
    uint64_t id;
    std::jthread thread;
  };
  void Loop(std::stop_token stop);
  void Fire(std::shared_ptr<std::function<void()>> body);
  // Moves the threads of ended firings out of firings_ (mu_ held); they are joined by the caller.
  std::list<Firing> TakeEndedLocked();
  // Ends the loop thread; running firings go on.
  void EndLoop();
  // Waits (mu_ held through lk) until no firing but the caller's own runs, or until `deadline`.
  bool WaitForFiringsLocked(std::unique_lock<std::mutex>& lk,
                            std::optional<std::chrono::steady_clock::time_point> deadline);

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::condition_variable idle_cv_;
  std::shared_ptr<Clock> clock_;
  std::map<std::string, Entry> entries_;
  bool started_ = false;
  bool wake_ = false;
  int active_ = 0;
  uint64_t next_firing_ = 0;
  std::list<Firing> firings_;
  std::vector<uint64_t> ended_;
  std::jthread loop_;
};

}  // namespace kez::jobs
