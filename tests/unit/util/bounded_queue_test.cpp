// Several items put in at once: a taker finds all that fit together, in order; the rest follow
// as room is made; a close ends a put still waiting for room.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "util/bounded_queue.h"

namespace kez {
namespace {

TEST(BoundedQueue, PushAllPutsInWhatFitsAtOnceAndWaitsForRoomForTheRest) {
  BoundedQueue<int> q(3);
  ASSERT_TRUE(q.Push(1));
  bool all_in = false;
  std::thread putter([&] { all_in = q.PushAll({2, 3, 4, 5, 6}); });
  // Two fit beside the first; the taker finds them in order, and the rest as it makes room.
  std::vector<int> taken;
  while (taken.size() < 6) {
    auto v = q.Pop();
    ASSERT_TRUE(v);
    taken.push_back(*v);
  }
  putter.join();
  EXPECT_TRUE(all_in);
  EXPECT_EQ(taken, (std::vector<int>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(q.Size(), 0u);
}

TEST(BoundedQueue, PushAllGivesUpWhenClosedWhileWaiting) {
  BoundedQueue<int> q(2);
  bool all_in = true;
  std::thread putter([&] { all_in = q.PushAll({1, 2, 3}); });
  // The first two go in; the third waits for room that never comes.
  while (q.Size() < 2) std::this_thread::yield();
  q.Close();
  putter.join();
  EXPECT_FALSE(all_in);
  EXPECT_FALSE(q.PushAll({4}));
}

}  // namespace
}  // namespace kez
