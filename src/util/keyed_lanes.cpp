#include "util/keyed_lanes.h"

#include <algorithm>
#include <exception>
#include <vector>

#include "util/log.h"

namespace kez {

struct KeyedLanes::State {
  struct Lane {
    std::deque<std::function<void()>> waiting;
    size_t draining = 0;
  };
  std::mutex mu;
  std::map<int64_t, Lane> lanes;
  bool closed = false;

  // A drainer of the key has ended; the lane goes once nothing drains or waits in it.
  void EndLocked(int64_t key) {
    auto it = lanes.find(key);
    if (it == lanes.end()) return;
    if (--it->second.draining == 0 && it->second.waiting.empty()) lanes.erase(it);
  }
};

// A drainer's place in its lane's count, taken when it is started and given back by the drainer
// itself once the lane is empty, or by its last copy when the drainer never ran or left by an
// exception.
struct KeyedLanes::Drainer {
  std::shared_ptr<State> state;
  int64_t key = 0;
  bool counted = true;  // guarded by state->mu

  Drainer(std::shared_ptr<State> s, int64_t k) : state(std::move(s)), key(k) {}
  Drainer(const Drainer&) = delete;
  Drainer& operator=(const Drainer&) = delete;
  ~Drainer() {
    std::lock_guard lk(state->mu);
    if (counted) state->EndLocked(key);
  }
  // The lane's next work; nothing once it is empty or closed, and the drainer then no longer counts.
  std::function<void()> Next() {
    std::lock_guard lk(state->mu);
    auto& lane = state->lanes[key];
    if (state->closed || lane.waiting.empty()) {
      counted = false;
      state->EndLocked(key);
      return {};
    }
    auto next = std::move(lane.waiting.front());
    lane.waiting.pop_front();
    return next;
  }
  void Drain() {
    while (auto work = Next()) {
      try {
        work();
      } catch (const std::exception& e) {
        log::Error("background work of lane", key, "failed:", e.what());
      } catch (...) {
        log::Error("background work of lane", key, "failed (not a standard exception)");
      }
      work = nullptr;  // its captures go before the next work is taken
    }
  }
};

KeyedLanes::KeyedLanes(Start start) : state_(std::make_shared<State>()), start_(std::move(start)) {}

bool KeyedLanes::Run(int64_t key, size_t limit, std::function<void()> work) {
  std::shared_ptr<Drainer> drainer;
  {
    std::lock_guard lk(state_->mu);
    if (state_->closed) return false;
    auto& lane = state_->lanes[key];
    lane.waiting.push_back(std::move(work));
    if (lane.draining < std::max<size_t>(limit, 1)) {
      ++lane.draining;
      drainer = std::make_shared<Drainer>(state_, key);
    }
  }
  if (!drainer) return true;
  try {
    start_([drainer] { drainer->Drain(); });
  } catch (const std::exception& e) {
    log::Error("no thread for the background work of lane", key, "(it waits for the lane's next one):", e.what());
  } catch (...) {
    log::Error("no thread for the background work of lane", key, "(it waits for the lane's next one)");
  }
  // When the start failed this is the drainer's last copy: its place in the count goes with it.
  return true;
}

void KeyedLanes::Close() {
  std::vector<std::function<void()>> dropped;  // let go after the lock: captures may own anything
  std::lock_guard lk(state_->mu);
  state_->closed = true;
  for (auto& [key, lane] : state_->lanes) {
    for (auto& w : lane.waiting) dropped.push_back(std::move(w));
    lane.waiting.clear();
  }
}

size_t KeyedLanes::Keys() {
  std::lock_guard lk(state_->mu);
  return state_->lanes.size();
}

}  // namespace kez
