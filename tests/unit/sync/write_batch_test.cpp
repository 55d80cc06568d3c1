// The write batch of the download pass on a real SQLite file: rows and the work that announces
// them become visible together at the commit, an inner batch leaves the commit to the outer
// one, and a transaction opened by someone else is left to them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "db/database.h"
#include "db/transaction.h"
#include "support/finishes_within.h"
#include "support/mail_store_fixture.h"
#include "sync/sync_services.h"
#include "support/loaded_wait.h"

namespace kez::sync {
namespace {

class WriteBatchTest : public store::testing::MailStoreTest {
 protected:
  // The accounts another thread's connection can read.
  static int64_t Visible() {
    int64_t n = -1;
    std::thread([&] {
      auto total = db::QueryTotal("SELECT COUNT(*) AS total FROM email_account");
      n = total ? *total : -2;
    }).join();
    return n;
  }
  void TearDown() override {
    WaitForBackgroundWork();
    MailStoreTest::TearDown();
  }
};

TEST_F(WriteBatchTest, RowsAndTheWorkThatAnnouncesThemComeTogetherAtTheCommit) {
  std::atomic<int64_t> seen_in_background{-1};
  int64_t seen_after_writes = -1;
  {
    WriteBatch batch;
    ASSERT_TRUE(batch.Open());
    Account("a@example.org");
    Account("b@example.org");
    EXPECT_EQ(Visible(), 0);
    RunInBackground([&] { seen_in_background = Visible(); });
    AfterWrites([&] { seen_after_writes = Visible(); });
    WaitForBackgroundWork();  // the thread is not started yet
    EXPECT_EQ(seen_in_background.load(), -1);
    EXPECT_EQ(seen_after_writes, -1);
  }
  EXPECT_EQ(seen_after_writes, 2);
  WaitForBackgroundWork();
  EXPECT_EQ(seen_in_background.load(), 2);
  EXPECT_FALSE(db::InTransaction());
}

TEST_F(WriteBatchTest, CommitMidwayPublishesAndLaterWritesWaitForBegin) {
  WriteBatch batch;
  Account("a@example.org");
  batch.Commit();
  EXPECT_FALSE(batch.Open());
  EXPECT_EQ(Visible(), 1);
  Account("b@example.org");  // between Commit and Begin: on its own
  EXPECT_EQ(Visible(), 2);
  int ran = 0;
  AfterWrites([&] { ++ran; });
  EXPECT_EQ(ran, 1);
  batch.Begin();
  ASSERT_TRUE(batch.Open());
  Account("c@example.org");
  AfterWrites([&] { ++ran; });
  EXPECT_EQ(Visible(), 2);
  EXPECT_EQ(ran, 1);
  batch.Commit();
  EXPECT_EQ(Visible(), 3);
  EXPECT_EQ(ran, 2);
}

TEST_F(WriteBatchTest, AnInnerBatchLeavesTheCommitToTheOuterOne) {
  int ran = 0;
  WriteBatch outer;
  {
    WriteBatch inner;
    EXPECT_FALSE(inner.Open());
    Account("a@example.org");
    AfterWrites([&] { ++ran; });
  }
  EXPECT_EQ(Visible(), 0);
  EXPECT_EQ(ran, 0);
  outer.Commit();
  EXPECT_EQ(Visible(), 1);
  EXPECT_EQ(ran, 1);
}

TEST_F(WriteBatchTest, ATransactionOpenedByOthersStaysTheirs) {
  ASSERT_TRUE(db::Exec("BEGIN IMMEDIATE"));
  {
    db::WriteTransaction tx;
    ASSERT_TRUE(tx.Begin());
    EXPECT_FALSE(tx.Open());
    WriteBatch batch;
    EXPECT_FALSE(batch.Open());
    Account("a@example.org");
    int ran = 0;
    AfterWrites([&] { ++ran; });  // no batch of ours is open: now
    EXPECT_EQ(ran, 1);
  }
  EXPECT_TRUE(db::InTransaction());
  EXPECT_EQ(Visible(), 0);
  ASSERT_TRUE(db::Exec("ROLLBACK"));
  EXPECT_EQ(Visible(), 0);
}

// Background work of one key runs at most `limit` at a time, in order, all of it; another key's
// work is not held up by it. (The folder downloads of one account share its connection pool.)
TEST(BoundedBackgroundTest, OneKeysWorkRunsAtMostLimitAtATimeAndAllOfItRuns) {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, most = 0, released = 0;
  std::vector<int> order;
  std::atomic<bool> other_ran{false};
  auto held = [&](int n) {
    return [&, n] {
      std::unique_lock lk(mu);
      ++running;
      most = std::max(most, running);
      order.push_back(n);
      cv.notify_all();
      cv.wait(lk, [&] { return released > 0; });
      --released;
      --running;
    };
  };
  for (int n = 0; n < 6; ++n) RunInBackgroundBounded(1, 2, held(n));
  RunInBackgroundBounded(2, 2, [&] { other_ran = true; });
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, kez::testing::kLoadedWait, [&] { return running == 2; }));
  }
  EXPECT_TRUE(kez::testing::WaitForSignal([&] { return other_ran.load(); }))
      << "another key waited for the first one's work";
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(running, 2) << "more than the limit started";
    released = 6;
  }
  cv.notify_all();
  WaitForBackgroundWork();
  EXPECT_EQ(most, 2);
  ASSERT_EQ(order.size(), 6u);
  EXPECT_EQ(std::min(order[0], order[1]), 0) << "the first two submitted start first";
  EXPECT_EQ(std::max(order[0], order[1]), 1) << "the first two submitted start first";
  std::sort(order.begin(), order.end());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5})) << "each work runs once";
}

// Works of one key that throw something other than a standard exception each end a drainer's
// run; the key's later work still finds a thread (a lane of two used to stall for good after
// two of them).
TEST(BoundedBackgroundTest, WorkThatThrowsAnythingLeavesTheKeyGoing) {
  struct NotStandard {};
  RunInBackgroundBounded(11, 2, [] { throw NotStandard{}; });
  RunInBackgroundBounded(11, 2, [] { throw 7; });
  WaitForBackgroundWork();
  std::mutex mu;
  std::condition_variable cv;
  bool ran = false;
  RunInBackgroundBounded(11, 2, [&] {
    std::lock_guard lk(mu);
    ran = true;
    cv.notify_all();
  });
  {
    std::unique_lock lk(mu);
    // Generous: a stalled key never gets there.
    EXPECT_TRUE(cv.wait_for(lk, kez::testing::kLoadedWait, [&] { return ran; }))
        << "the key's later work waited forever";
  }
  WaitForBackgroundWork();
}

// Background work whose capture starts more work as it is destroyed (after the work has ended,
// on the work's own thread): that start neither joins its own thread nor waits for a lock its
// starter holds.
TEST_F(WriteBatchTest, WhatBackgroundWorkCapturedMayStartMoreWorkAsItGoes) {
  struct StartsMoreAsItGoes {
    std::atomic<int>* ran;
    ~StartsMoreAsItGoes() {
      RunInBackground([ran = ran] { ++*ran; });
    }
  };
  std::atomic<int> ran{0};
  testing::FinishesWithin(testing::kLoadedWait, "background work started as a capture goes", [&] {
    auto capture = std::make_shared<StartsMoreAsItGoes>(&ran);
    RunInBackground([capture] { ++*capture->ran; });
    capture.reset();
    // Not waited for: the work's thread must meet its own ended task in the list.
    while (ran.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    RunInBackground([&] { ++ran; });  // finds the ended threads and joins them
    WaitForBackgroundWork();
  });
  EXPECT_EQ(ran.load(), 3);
}

}  // namespace
}  // namespace kez::sync
