// The delayed works of the contacts context: one worker runs them in the order they fall due,
// an earlier work overtakes a later one queued before it, and the context's end drops what waits.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "contacts/context.h"
#include "support/finishes_within.h"
#include "support/loaded_wait.h"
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
  auto ctx = std::make_unique<Context>(push.hub());
  // The later work falls due long after any wait below gives up.
  ctx->Later(1h, [&] { ++late; });
  // Time for the worker to start waiting for the later work, so that the earlier one must end
  // that wait (were it not waiting yet, it would simply find the earlier first).
  std::this_thread::sleep_for(50ms);
  ctx->Later(10ms, [&] { ++soon; });
  EXPECT_TRUE(kez::testing::WaitForSignal([&] { return soon != 0; })) << "the earlier work waited for the later one";
  EXPECT_EQ(soon, 1);
  kez::testing::FinishesWithin(kez::testing::kLoadedWait, "the end of a context with a work waiting",
                               [&] { ctx.reset(); });
  EXPECT_EQ(late, 0) << "the end ran a dropped work";
}

}  // namespace
}  // namespace kez::contacts
