// The cron scheduler driven by a fake clock: named entries, replacement and removal while it
// runs, and firings that overlap on their own threads.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "jobs/scheduler.h"
#include "util/log.h"

namespace kez::jobs {
namespace {

using namespace std::chrono_literals;

bool WaitFor(const std::function<bool()>& cond) {
  for (int i = 0; i < 4000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetConsole(false);
    clock_ = std::make_shared<FakeClock>(std::chrono::system_clock::time_point{std::chrono::seconds(1700000000)} + 500ms);
    sched_ = std::make_unique<Scheduler>(clock_);
  }
  void TearDown() override {
    sched_->Stop();
    log::SetConsole(true);
  }
  void Step(std::chrono::seconds d) {
    clock_->Advance(d);
    sched_->Wake();
  }
  std::shared_ptr<FakeClock> clock_;
  std::unique_ptr<Scheduler> sched_;
};

TEST_F(SchedulerTest, FiresEntriesByTheirSpecs) {
  std::atomic<int> every{0}, fifth{0};
  ASSERT_TRUE(sched_->Set("every", "* * * * * *", [&] { ++every; }));
  ASSERT_TRUE(sched_->Set("fifth", "0/5 * * * * *", [&] { ++fifth; }));
  EXPECT_FALSE(sched_->NextRun("every").has_value());  // not started yet
  sched_->Start();
  sched_->Start();  // a second start changes nothing
  EXPECT_EQ(sched_->NextRun("every").value(),
            std::chrono::system_clock::time_point{std::chrono::seconds(1700000001)});
  // 1700000000 is a multiple of 5 seconds in every whole-hour time zone.
  EXPECT_EQ(sched_->NextRun("fifth").value(),
            std::chrono::system_clock::time_point{std::chrono::seconds(1700000005)});
  for (int i = 1; i <= 5; ++i) {
    Step(1s);
    ASSERT_TRUE(WaitFor([&] { return every == i; })) << i;
  }
  ASSERT_TRUE(WaitFor([&] { return fifth == 1; }));
  EXPECT_EQ(every.load(), 5);
}

TEST_F(SchedulerTest, EntriesAreReplacedAndRemovedWhileRunning) {
  std::atomic<int> old_body{0}, new_body{0};
  sched_->Start();
  ASSERT_TRUE(sched_->Set("job", "* * * * * *", [&] { ++old_body; }));
  Step(1s);
  ASSERT_TRUE(WaitFor([&] { return old_body == 1; }));
  ASSERT_TRUE(sched_->Set("job", "* * * * * *", [&] { ++new_body; }));
  EXPECT_EQ(sched_->Names(), std::vector<std::string>{"job"});
  Step(1s);
  ASSERT_TRUE(WaitFor([&] { return new_body == 1; }));
  sched_->Remove("job");
  EXPECT_FALSE(sched_->Has("job"));
  Step(1s);
  ASSERT_TRUE(WaitFor([&] { return sched_->ActiveFirings() == 0; }));
  EXPECT_EQ(old_body.load(), 1);
  EXPECT_EQ(new_body.load(), 1);
}

TEST_F(SchedulerTest, FiringsOfOneEntryOverlap) {
  std::atomic<int> started{0};
  std::latch release(1);
  ASSERT_TRUE(sched_->Set("slow", "* * * * * *", [&] {
    ++started;
    release.wait();
  }));
  sched_->Start();
  Step(1s);
  ASSERT_TRUE(WaitFor([&] { return started == 1; }));
  Step(1s);
  ASSERT_TRUE(WaitFor([&] { return started == 2; }));
  EXPECT_EQ(sched_->ActiveFirings(), 2);
  release.count_down();
  ASSERT_TRUE(WaitFor([&] { return sched_->ActiveFirings() == 0; }));
}

TEST_F(SchedulerTest, SpecMatchingNoDayNeverFires) {
  std::atomic<int> never{0}, every{0};
  ASSERT_TRUE(sched_->Set("never", "0 0 0 31 2 *", [&] { ++never; }));
  ASSERT_TRUE(sched_->Set("every", "* * * * * *", [&] { ++every; }));
  sched_->Start();
  for (int i = 1; i <= 3; ++i) {
    Step(1s);
    ASSERT_TRUE(WaitFor([&] { return every == i; })) << i;
  }
  ASSERT_TRUE(WaitFor([&] { return sched_->ActiveFirings() == 0; }));
  EXPECT_EQ(never.load(), 0);
}

TEST_F(SchedulerTest, RefusesABadSpec) {
  auto st = sched_->Set("bad", "0 */0 * * * *", [] {});
  EXPECT_FALSE(st);
  EXPECT_FALSE(sched_->Has("bad"));
}

}  // namespace
}  // namespace kez::jobs
