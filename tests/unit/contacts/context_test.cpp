// The delayed works of the contacts context: one worker runs them in the order they fall due,
// an earlier work overtakes a later one queued before it, and the context's end drops what waits.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "contacts/context.h"
#include "support/push_recorder.h"

namespace kez::contacts {
namespace {

using namespace std::chrono_literals;

TEST(ContactsContextTest, ManyWorksRunInDueOrderOnOneWorker) {
  testing::PushRecorder push;
  Context ctx(push.hub());
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  // A first import's pushes: thousands at once, each in the order given.
  constexpr int kWorks = 5000;
  for (int i = 0; i < kWorks; ++i) {
    ctx.Later(0ms, [&, i] {
      std::lock_guard lk(mu);
      order.push_back(i);
      if (threads.empty() || threads.back() != std::this_thread::get_id()) threads.push_back(std::this_thread::get_id());
    });
  }
  ctx.Drain();
  std::lock_guard lk(mu);
  ASSERT_EQ(order.size(), static_cast<size_t>(kWorks));
  for (int i = 0; i < kWorks; ++i) ASSERT_EQ(order[i], i);
  EXPECT_EQ(threads.size(), 1u);
}

TEST(ContactsContextTest, AnEarlierWorkOvertakesALaterOneAndTheEndDropsWhatWaits) {
  testing::PushRecorder push;
  std::atomic<int> late{0}, soon{0};
  const auto start = std::chrono::steady_clock::now();
  {
    Context ctx(push.hub());
    ctx.Later(30s, [&] { ++late; });
    ctx.Later(10ms, [&] { ++soon; });
    for (int i = 0; i < 300 && soon == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(soon, 1) << "the earlier work waited for the later one";
  }
  EXPECT_EQ(late, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "the end waited for a dropped work";
}

}  // namespace
}  // namespace kez::contacts
