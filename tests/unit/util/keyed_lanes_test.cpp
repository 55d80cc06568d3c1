// Lanes of work per key: a drainer's place in its lane goes with its thread however that ends
// (no thread could be started, a work threw something that is not a standard exception), so
// the key's later work always finds a thread; a lane with nothing left ends.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "util/keyed_lanes.h"
#include "support/loaded_wait.h"

namespace kez {
namespace {

using namespace std::chrono_literals;

// Threads for the lanes, joined by the test; the first `refuse` starts fail as a thread limit
// would make them fail.
struct Starter {
  std::mutex mu;
  std::vector<std::thread> threads;
  int refuse = 0;
  int refused = 0;

  KeyedLanes::Start Start() {
    return [this](std::function<void()> drainer) {
      std::lock_guard lk(mu);
      if (refused < refuse) {
        ++refused;
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      }
      threads.emplace_back(std::move(drainer));
    };
  }
  void JoinAll() {
    std::vector<std::thread> t;
    {
      std::lock_guard lk(mu);
      t.swap(threads);
    }
    for (auto& th : t) th.join();
  }
};

// What the works of a test did, in order.
struct Ran {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> order;
  std::function<void()> Note(int n) {
    return [this, n] {
      std::lock_guard lk(mu);
      order.push_back(n);
      cv.notify_all();
    };
  }
  // Generous: the machine may be busy; a lane that stalled never gets there.
  bool WaitFor(size_t count) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, kez::testing::kLoadedWait, [&] { return order.size() >= count; });
  }
};

TEST(KeyedLanesTest, ThreadsThatCouldNotStartLeaveNoDrainerBehind) {
  Starter starter;
  starter.refuse = 2;
  KeyedLanes lanes(starter.Start());
  Ran ran;
  // Two drainers of a lane of two could not start: their works wait, and the third work's
  // drainer takes all three in order.
  EXPECT_TRUE(lanes.Run(7, 2, ran.Note(1)));
  EXPECT_TRUE(lanes.Run(7, 2, ran.Note(2)));
  EXPECT_EQ(starter.refused, 2);
  EXPECT_TRUE(lanes.Run(7, 2, ran.Note(3)));
  EXPECT_TRUE(ran.WaitFor(3)) << "the lane stalled after threads that never started";
  starter.JoinAll();
  std::lock_guard lk(ran.mu);
  EXPECT_EQ(ran.order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(lanes.Keys(), 0u) << "the lane ends with its last drainer";
}

TEST(KeyedLanesTest, AWorkThatThrowsAnythingLeavesTheLaneGoing) {
  Starter starter;
  KeyedLanes lanes(starter.Start());
  Ran ran;
  struct NotStandard {};
  // A lane of one: both drainers that meet a throwing work must come back for more.
  lanes.Run(3, 1, [] { throw NotStandard{}; });
  lanes.Run(3, 1, [] { throw 42; });
  lanes.Run(3, 1, [] { throw std::runtime_error("standard"); });
  starter.JoinAll();
  lanes.Run(3, 1, ran.Note(1));
  EXPECT_TRUE(ran.WaitFor(1)) << "the lane stalled after a work threw";
  starter.JoinAll();
  EXPECT_EQ(lanes.Keys(), 0u);
}

TEST(KeyedLanesTest, CloseDropsWhatWaitsAndRefusesMore) {
  Starter starter;
  starter.refuse = 1;  // the work waits with no drainer
  KeyedLanes lanes(starter.Start());
  auto owned = std::make_shared<int>(0);
  std::weak_ptr<int> watch = owned;
  EXPECT_TRUE(lanes.Run(1, 1, [owned] { ++*owned; }));
  owned.reset();
  EXPECT_FALSE(watch.expired());
  lanes.Close();
  EXPECT_TRUE(watch.expired()) << "the waiting work is let go";
  bool ran = false;
  EXPECT_FALSE(lanes.Run(1, 1, [&] { ran = true; }));
  starter.JoinAll();
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace kez
