// The attachment of a module that start-up binds and the stop lets go: a call under way keeps
// the detach waiting until it ends, and nothing reaches the module after.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "util/attachment.h"

namespace kez {
namespace {

using namespace std::chrono_literals;

TEST(AttachmentTest, ReachesOnlyWhatIsAttached) {
  Attachment<int> a;
  int target = 0;
  EXPECT_FALSE(a.With([](int& t) { ++t; }));
  a.Attach(&target);
  EXPECT_TRUE(a.With([](int& t) { ++t; }));
  a.Detach();
  EXPECT_FALSE(a.With([](int& t) { ++t; }));
  EXPECT_EQ(target, 1);
}

TEST(AttachmentTest, DetachWaitsForTheCallsUnderWay) {
  Attachment<int> a;
  auto target = std::make_unique<int>(0);
  a.Attach(target.get());
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false, release = false;
  std::atomic<bool> detached{false};
  std::thread caller([&] {
    a.With([&](int& t) {
      std::unique_lock lk(mu);
      inside = true;
      cv.notify_all();
      cv.wait(lk, [&] { return release; });
      ++t;  // the target is still there
    });
  });
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return inside; });
  }
  std::thread stopper([&] {
    a.Detach();
    detached = true;
    target.reset();  // the owner lets the module go at once
  });
  // The detach has begun once nothing more is reached.
  while (a.With([](int&) {})) std::this_thread::yield();
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(detached) << "the detach returned while a call was under way";
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  caller.join();
  stopper.join();
  EXPECT_TRUE(detached);
}

}  // namespace
}  // namespace kez
