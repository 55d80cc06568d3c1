// The cron scheduler driven by a fake clock: named entries, replacement and removal while it
// runs, firings that overlap on their own threads, and their joining when they end and at stop.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "jobs/scheduler.h"
#include "util/log.h"
#include "support/fake_clock.h"
#include "support/finishes_within.h"
#include "support/loaded_wait.h"

namespace kez::jobs {
namespace {

using namespace std::chrono_literals;

// Firings run on threads of their own, so a counter can't be read right after a step. The tests
// wait here for the condition instead, and a false result means it did not come true within the
// limit.
bool WaitFor(const std::function<bool()>& cond) { return testing::WaitForSignal(cond, testing::kLoadedWait, 2ms); }

class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetConsole(false);
    // Half a second past a whole second keeps each due time well clear of the clock. A step of 1s
    // goes from .5 to 1.5 and crosses one whole second, so an every-second entry comes due once
    // per step.
    clock_ = std::make_shared<FakeClock>(std::chrono::system_clock::time_point{std::chrono::seconds(1700000000)} + 500ms);
    sched_ = std::make_unique<Scheduler>(clock_);
  }
  void TearDown() override {
    // The test's locals are already destroyed here, while the entries still capture them by
    // reference. The clock moves only in Step, so no new firing comes due between the end of the
    // test and this stop.
    sched_->Stop();
    log::SetConsole(true);
  }
  // The advance comes before the wake. A loop woken first would look at the old time, find nothing
  // due and have no reason to look again.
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
  // Waiting for each count before the next step shows a missed second as a timeout at that i. The
  // fifth step puts the clock at 1700000005.5, the first time past the other entry's due second.
  for (int i = 1; i <= 5; ++i) {
    Step(1s);
    ASSERT_TRUE(WaitFor([&] { return every == i; })) << i;
  }
  // Both entries come due in the fifth step but fire on separate threads, so the count of one says
  // nothing about the other yet.
  ASSERT_TRUE(WaitFor([&] { return fifth == 1; }));
  EXPECT_EQ(every.load(), 5);
}

TEST_F(SchedulerTest, EntriesAreReplacedAndRemovedWhileRunning) {
  std::atomic<int> old_body{0}, new_body{0};
  sched_->Start();
  ASSERT_TRUE(sched_->Set("job", "* * * * * *", [&] { ++old_body; }));
  Step(1s);
  ASSERT_TRUE(WaitFor([&] { return old_body == 1; }));
  // Setting an existing name replaces its body and leaves one entry, so the next step may raise
  // new_body only.
  ASSERT_TRUE(sched_->Set("job", "* * * * * *", [&] { ++new_body; }));
  EXPECT_EQ(sched_->Names(), std::vector<std::string>{"job"});
  Step(1s);
  ASSERT_TRUE(WaitFor([&] { return new_body == 1; }));
  sched_->Remove("job");
  EXPECT_FALSE(sched_->Has("job"));
  Step(1s);
  // A firing counts as active while its body runs, so the counters are read once none is in
  // progress.
  ASSERT_TRUE(WaitFor([&] { return sched_->ActiveFirings() == 0; }));
  EXPECT_EQ(old_body.load(), 1);
  EXPECT_EQ(new_body.load(), 1);
}

// Something a body captured whose destructor asks the scheduler a question (as a job kind may
// when it goes).
struct AsksAsItGoes {
  Scheduler* sched;
  std::atomic<int>* gone;
  ~AsksAsItGoes() {
    if (!sched) return;
    (void)sched->Has("job");
    // Counted after Has returned, so the count also shows that the question was answered and did
    // not block.
    ++*gone;
  }
};

// A replaced or removed body may hold the last reference to what it captured: letting it go
// under the scheduler's lock would take that lock a second time on the same thread.
TEST_F(SchedulerTest, AReplacedOrRemovedBodyIsLetGoOutsideTheLock) {
  std::atomic<int> gone{0};
  // The local pointer goes when this returns, which leaves the returned body with the only
  // reference. The clock is not moved in this test, so no firing holds a copy either.
  auto body = [this, &gone] {
    auto keep = std::make_shared<AsksAsItGoes>(sched_.get(), &gone);
    return [keep] {};
  };
  sched_->Start();
  ASSERT_TRUE(sched_->Set("job", "* * * * * *", body()));
  // A lock taken twice on one thread would hang the test for good; the time limit turns that into
  // a failure that names the step.
  testing::FinishesWithin(testing::kLoadedWait, "replacing the entry",
                          [&] { ASSERT_TRUE(sched_->Set("job", "* * * * * *", body())); });
  // The first body's capture has gone, and the second's is still held by the entry until the
  // removal below.
  EXPECT_EQ(gone.load(), 1);
  testing::FinishesWithin(testing::kLoadedWait, "removing the entry", [&] { sched_->Remove("job"); });
  EXPECT_EQ(gone.load(), 2);
  EXPECT_FALSE(sched_->Has("job"));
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
  // Both bodies are still blocked on the latch, so the second firing started without waiting for
  // the first.
  EXPECT_EQ(sched_->ActiveFirings(), 2);
  release.count_down();
  // The bodies use the latch and the counter of this test, so they must have ended before those go
  // out of scope.
  ASSERT_TRUE(WaitFor([&] { return sched_->ActiveFirings() == 0; }));
}

TEST_F(SchedulerTest, EndedFiringsAreJoinedAndDoNotPileUp) {
  std::atomic<int> fired{0};
  ASSERT_TRUE(sched_->Set("quick", "* * * * * *", [&] { ++fired; }));
  sched_->Start();
  for (int i = 1; i <= 20; ++i) {
    Step(1s);
    ASSERT_TRUE(WaitFor([&] { return fired == i; })) << i;
  }
  ASSERT_TRUE(WaitFor([&] { return sched_->ActiveFirings() == 0; }));
  // The clock stays where it is, so this wake fires nothing; it gives the loop another pass in
  // which to join the last ended threads.
  sched_->Wake();
  EXPECT_TRUE(WaitFor([&] { return sched_->FiringThreads() == 0; })) << sched_->FiringThreads() << " threads held";
}

TEST_F(SchedulerTest, StopWaitsForRunningFiringsAndABoundedStopGivesUp) {
  std::latch entered(1), release(1);
  std::atomic<bool> body_done{false};
  ASSERT_TRUE(sched_->Set("slow", "* * * * * *", [&] {
    // A latch may not be counted below zero, so this body must run once only. The step taken after
    // the bounded stop relies on nothing firing.
    entered.count_down();
    release.wait();
    body_done = true;
  }));
  sched_->Start();
  Step(1s);
  entered.wait();
  EXPECT_FALSE(sched_->StopWithin(30ms));
  EXPECT_FALSE(sched_->Running());
  Step(1s);  // the loop has ended: nothing fires any more
  std::atomic<bool> stopped{false};
  // The unbounded stop blocks until the body is released, and the release comes from the test's
  // thread, so the stop needs a thread of its own.
  std::jthread stopper([&] {
    sched_->Stop();
    stopped = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(stopped.load());
  release.count_down();
  // Joined before the checks, so that they read the state Stop left behind: the body had run to
  // its last line and its thread was joined.
  stopper.join();
  EXPECT_TRUE(body_done.load());
  EXPECT_EQ(sched_->ActiveFirings(), 0);
  EXPECT_EQ(sched_->FiringThreads(), 0u);
}

TEST_F(SchedulerTest, StopFromInsideAFiringWaitsForTheOthersOnly) {
  std::latch other_entered(1);
  std::atomic<bool> other_release{false}, stop_returned{false};
  ASSERT_TRUE(sched_->Set("other", "* * * * * *", [&] {
    other_entered.count_down();
    while (!other_release) std::this_thread::sleep_for(1ms);
  }));
  sched_->Start();
  Step(1s);
  other_entered.wait();
  // Removing the entry leaves its running firing alone. It keeps the next step from firing this
  // body again, which would count the latch below zero.
  sched_->Remove("other");
  ASSERT_TRUE(sched_->Set("stopper", "* * * * * *", [&] {
    // This call runs on a firing's own thread; waiting for that firing as well would never end.
    sched_->Stop();
    stop_returned = true;
  }));
  Step(1s);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(stop_returned.load()) << "the other firing still runs";
  other_release = true;
  EXPECT_TRUE(WaitFor([&] { return stop_returned.load(); }));
  EXPECT_FALSE(sched_->Running());
}

TEST_F(SchedulerTest, SpecMatchingNoDayNeverFires) {
  std::atomic<int> never{0}, every{0};
  // The fields run from second to weekday, so this asks for midnight on 31 February. The entry
  // beside it shows that one without a next time does not hold up the loop.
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
  // A step of zero in the minute field is refused by Set itself, and no entry is left under the
  // name.
  auto st = sched_->Set("bad", "0 */0 * * * *", [] {});
  EXPECT_FALSE(st);
  EXPECT_FALSE(sched_->Has("bad"));
}

}  // namespace
}  // namespace kez::jobs
