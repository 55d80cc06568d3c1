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

// A burst per window passes; what is held back is counted into the next line let through.
TEST(RateLimitTest, HoldsBackBeyondTheBurstAndCountsIt) {
  using namespace std::chrono_literals;
  RateLimit limit(2, 10s);
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  size_t held = 99;
  EXPECT_TRUE(limit.Allow(t0, &held));
  EXPECT_EQ(held, 0u);
  EXPECT_TRUE(limit.Allow(t0 + 1s, &held));
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(limit.Allow(t0 + 2s, &held));
  EXPECT_FALSE(limit.Allow(t0 + 9s, &held)) << "still the same window";
  EXPECT_TRUE(limit.Allow(t0 + 10s, &held)) << "a new window";
  EXPECT_EQ(held, 6u);
  EXPECT_TRUE(limit.Allow(t0 + 11s, &held));
  EXPECT_EQ(held, 0u);
}

TEST_F(LogAttachTest, LimitedLinesSayHowManyWereNotLogged) {
  auto out = std::make_shared<CapturedLog>();
  ASSERT_TRUE(Attach("attach-test", out));
  // The lines are written on the clock: the window is long enough that the four lines below
  // fall in one on a machine busy with other work.
  const auto window = std::chrono::seconds(1);
  RateLimit limit(1, window);
  EmitLimited(limit, kInformational, "WebSocket closed: x");
  const auto opened = std::chrono::steady_clock::now();  // the window began before this
  for (int i = 0; i < 3; ++i) EmitLimited(limit, kInformational, "WebSocket closed: x");
  EXPECT_EQ(out->Lines(), std::vector<std::string>{"[I] WebSocket closed: x"});
  std::this_thread::sleep_until(opened + window);
  EmitLimited(limit, kInformational, "WebSocket closed: y");
  EXPECT_EQ(out->Lines(), (std::vector<std::string>{"[I] WebSocket closed: x", "[I] WebSocket closed: y (3 similar lines not logged)"}));
}

}  // namespace
}  // namespace kez::log
