// Attaching logger outputs: a taken name is refused before the new output is made, and two
// attaches under one name cannot both make theirs.
#include "util/log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "support/captured_log.h"

namespace kez::log {
namespace {

using kez::testing::CapturedLog;

class LogAttachTest : public ::testing::Test {
 protected:
  void SetUp() override { SetConsole(false); }
  void TearDown() override {
    Detach("attach-test");
    SetConsole(true);
  }
};

TEST_F(LogAttachTest, TakenNameMakesNothingAndKeepsTheFirstOutput) {
  auto first = std::make_shared<CapturedLog>();
  ASSERT_TRUE(Attach("attach-test", first));

  int made = 0;
  auto second = std::make_shared<CapturedLog>();
  auto st = AttachNew("attach-test", [&]() -> Result<std::shared_ptr<Writer>> {
    ++made;
    return second;
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "logs: duplicate adaptername \"attach-test\" (you have set this logger before)");
  EXPECT_EQ(made, 0);
  EXPECT_FALSE(Attach("attach-test", second));

  Info("still", "here");
  EXPECT_TRUE(first->Has("[I] still here"));
  EXPECT_TRUE(second->Lines().empty());
}

TEST_F(LogAttachTest, FailedMakeAttachesNothing) {
  auto st = AttachNew("attach-test", []() -> Result<std::shared_ptr<Writer>> {
    return Fail(ErrorKind::Io, "cannot open");
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "cannot open");
  // The name is still free.
  auto out = std::make_shared<CapturedLog>();
  ASSERT_TRUE(Attach("attach-test", out));
  Warning("after");
  EXPECT_TRUE(out->Has("[W] after"));
}

TEST_F(LogAttachTest, ConcurrentAttachesUnderOneNameMakeOnce) {
  std::atomic<int> made{0};
  std::promise<void> entered, release;
  auto release_f = release.get_future().share();
  auto slow = [&]() -> Result<std::shared_ptr<Writer>> {
    if (made.fetch_add(1) == 0) {
      entered.set_value();
      release_f.wait();
    }
    return std::make_shared<CapturedLog>();
  };
  Status a, b;
  std::thread ta([&] { a = AttachNew("attach-test", slow); });
  entered.get_future().wait();
  std::thread tb([&] { b = AttachNew("attach-test", slow); });
  // Give the second attach time to run its maker if it were not held back.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  release.set_value();
  ta.join();
  tb.join();
  EXPECT_EQ(made.load(), 1);
  EXPECT_TRUE(a);
  ASSERT_FALSE(b);
  EXPECT_NE(b.error().message.find("duplicate adaptername"), std::string::npos);
}

}  // namespace
}  // namespace kez::log
