// The cron scheduler's firing loop: waits for the earliest next firing (re-reading the clock
// at least every second), starts every due entry on its own thread and joins ended firings.
#include "jobs/scheduler.h"

#include "util/log.h"

namespace kez::jobs {

using std::chrono::system_clock;

Scheduler::Scheduler(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

Scheduler::~Scheduler() { Stop(); }

kez::Status Scheduler::Set(const std::string& name, const std::string& spec, std::function<void()> body) {
  auto sched = CronSchedule::Parse(spec);
  if (!sched) return Fail(sched.error());
  // A replaced body may hold the last reference to what it captured: it is let go after the
  // lock, so a capture whose destructor comes back to the scheduler does not stall it.
  std::shared_ptr<std::function<void()>> replaced;
  {
    std::lock_guard lk(mu_);
    Entry e{std::move(*sched), std::make_shared<std::function<void()>>(std::move(body)), std::nullopt};
    if (started_) e.next = e.schedule.Next(clock_->Now());
    if (auto it = entries_.find(name); it != entries_.end()) {
      replaced = std::move(it->second.body);
      it->second = std::move(e);
    } else {
      entries_.emplace(name, std::move(e));
    }
    wake_ = true;
  }
  cv_.notify_all();
  return Ok();
}

void Scheduler::Remove(const std::string& name) {
  std::shared_ptr<std::function<void()>> removed;  // let go after the lock, as in Set
  std::lock_guard lk(mu_);
  if (auto it = entries_.find(name); it != entries_.end()) {
    removed = std::move(it->second.body);
    entries_.erase(it);
  }
}

bool Scheduler::Has(const std::string& name) const {
  std::lock_guard lk(mu_);
  return entries_.count(name) > 0;
}

std::vector<std::string> Scheduler::Names() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (auto& [n, e] : entries_) out.push_back(n);
  return out;
}

std::optional<std::string> Scheduler::SpecOf(const std::string& name) const {
  std::lock_guard lk(mu_);
  auto it = entries_.find(name);
  if (it == entries_.end()) return std::nullopt;
  return it->second.schedule.Spec();
}

std::optional<system_clock::time_point> Scheduler::NextRun(const std::string& name) const {
  std::lock_guard lk(mu_);
  auto it = entries_.find(name);
  if (it == entries_.end()) return std::nullopt;
  return it->second.next;
}

void Scheduler::Start() {
  std::lock_guard lk(mu_);
  if (started_) return;
  started_ = true;
  auto now = clock_->Now();
  for (auto& [n, e] : entries_) e.next = e.schedule.Next(now);
  loop_ = std::jthread([this](std::stop_token st) { Loop(st); });
}

bool Scheduler::Running() const {
  std::lock_guard lk(mu_);
  return started_;
}

void Scheduler::EndLoop() {
  std::jthread loop;
  {
    std::lock_guard lk(mu_);
    loop = std::move(loop_);
  }
  if (loop.joinable()) {
    loop.request_stop();
    cv_.notify_all();
    loop.join();
  }
}

bool Scheduler::WaitForFiringsLocked(std::unique_lock<std::mutex>& lk,
                                     std::optional<std::chrono::steady_clock::time_point> deadline) {
  const auto self = std::this_thread::get_id();
  auto idle = [&] {
    int own = 0;
    for (const auto& f : firings_) {
      if (f.thread.get_id() == self) own = 1;
    }
    return active_ <= own;
  };
  if (!deadline) {
    idle_cv_.wait(lk, idle);
    return true;
  }
  return idle_cv_.wait_until(lk, *deadline, idle);
}

std::list<Scheduler::Firing> Scheduler::TakeEndedLocked() {
  std::list<Firing> out;
  for (uint64_t id : ended_) {
    for (auto it = firings_.begin(); it != firings_.end(); ++it) {
      if (it->id == id) {
        out.splice(out.end(), firings_, it);
        break;
      }
    }
  }
  ended_.clear();
  return out;
}

void Scheduler::Stop() {
  EndLoop();
  std::list<Firing> ended;
  {
    std::unique_lock lk(mu_);
    WaitForFiringsLocked(lk, std::nullopt);
    ended = TakeEndedLocked();
    started_ = false;
  }
  // `ended` is joined here, outside the lock.
}

bool Scheduler::StopWithin(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  EndLoop();
  std::list<Firing> ended;
  bool idle = false;
  {
    std::unique_lock lk(mu_);
    idle = WaitForFiringsLocked(lk, deadline);
    ended = TakeEndedLocked();
    started_ = false;
  }
  return idle;
}

void Scheduler::Wake() {
  {
    std::lock_guard lk(mu_);
    wake_ = true;
  }
  cv_.notify_all();
}

int Scheduler::ActiveFirings() const {
  std::lock_guard lk(mu_);
  return active_;
}

size_t Scheduler::FiringThreads() const {
  std::lock_guard lk(mu_);
  return firings_.size();
}

void Scheduler::Fire(std::shared_ptr<std::function<void()>> body) {
  // Called with mu_ held, so the thread cannot report its end before it is listed.
  ++active_;
  const uint64_t id = ++next_firing_;
  firings_.push_back({id, std::jthread([this, body, id] {
                        try {
                          (*body)();
                        } catch (const std::exception& e) {
                          log::Error("cron entry failed:", e.what());
                        } catch (...) {
                          log::Error("cron entry failed");
                        }
                        std::lock_guard lk(mu_);
                        --active_;
                        ended_.push_back(id);
                        idle_cv_.notify_all();
                      })});
}

void Scheduler::Loop(std::stop_token stop) {
  std::unique_lock lk(mu_);
  while (!stop.stop_requested()) {
    // Firings that have ended are joined here, so they do not pile up.
    if (!ended_.empty()) {
      auto ended = TakeEndedLocked();
      lk.unlock();
      ended.clear();
      lk.lock();
      continue;
    }
    auto now = clock_->Now();
    std::optional<system_clock::time_point> earliest;
    for (auto& [name, e] : entries_) {
      if (!e.next) e.next = e.schedule.Next(now);
      // A spec that matches no instant (31 February) never fires and sets no wake-up time.
      if (*e.next == system_clock::time_point{}) continue;
      if (*e.next <= now) {
        Fire(e.body);
        e.next = e.schedule.Next(now);
      }
      if (*e.next == system_clock::time_point{}) continue;
      if (!earliest || *e.next < *earliest) earliest = *e.next;
    }
    // The clock may be moved by a test or by the system, so look again at least every second.
    auto wait = std::chrono::milliseconds(1000);
    if (earliest) {
      auto until = std::chrono::duration_cast<std::chrono::milliseconds>(*earliest - now);
      if (until < wait) wait = std::max(until, std::chrono::milliseconds(1));
    }
    cv_.wait_for(lk, stop, wait, [&] { return wake_; });
    wake_ = false;
  }
}

}  // namespace kez::jobs
