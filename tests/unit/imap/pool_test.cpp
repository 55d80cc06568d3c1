// The connection pool with a fake client and a fake clock.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "imap/pool.h"
#include "support/fake_clock.h"
#include "support/finishes_within.h"

namespace kez::imap {
namespace {

using namespace std::chrono_literals;

// The two logs, closed and logged_out, tell a test how the pool let the client go, while the two
// fail flags are set by a test to make the harness callbacks refuse this client. Nothing real is
// torn down, so a closed client can still be inspected as long as a reference is held.
struct FakeClient {
  int id = 0;
  bool closed = false;
  bool logged_out = false;
  bool fail_borrow = false;
  bool fail_state = false;
  std::function<void()> on_gone;  // runs in the destructor
  ~FakeClient() {
    if (on_gone) on_gone();
  }
  void Close() { closed = true; }
  // Sets closed as well, so logged_out is what tells a drop after a failed state check from a
  // plain Close.
  Status Logout() {
    logged_out = true;
    closed = true;
    return Ok();
  }
};

using FakePool = Pool<FakeClient>;

// Dial captures this harness by address, so it has to stay in place and outlive every call into
// the pool that may dial. The dialled list holds a second reference to each client, which keeps it
// alive after the pool drops it until a test clears the list.
struct Harness {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(std::chrono::system_clock::time_point{1000000s});
  std::shared_ptr<FakePool> pool = std::make_shared<FakePool>();
  std::vector<std::shared_ptr<FakeClient>> dialled;
  std::mutex mu;
  bool fail_dial = false;

  // A max_active of 0 means no limit, and an idle_timeout of 0 means idle clients don't go stale.
  explicit Harness(int64_t max_idle = 5, int64_t max_active = 5, bool wait = true, std::chrono::seconds idle_timeout = 3600s) {
    pool->MaxIdle = max_idle;
    pool->MaxActive = max_active;
    pool->Wait = wait;
    pool->IdleTimeout = idle_timeout;
    pool->EmailAddress = "user@example.org";
    pool->clock = clock;
    pool->Dial = [this]() -> Result<std::shared_ptr<FakeClient>> {
      // Waiter threads can reach Dial through Get, so the list is guarded here and in Dials().
      std::lock_guard lk(mu);
      if (fail_dial) return Fail(ErrorKind::Network, "dial tcp: connection refused");
      auto c = std::make_shared<FakeClient>();
      c->id = static_cast<int>(dialled.size()) + 1;
      dialled.push_back(c);
      return c;
    };
    pool->TestOnBorrow = [](FakeClient& c, std::chrono::system_clock::time_point) -> Status {
      if (c.fail_borrow) return Fail("Idle connection Not logged in.");
      return Ok();
    };
    pool->TestState = [](FakeClient& c) -> Status {
      if (c.fail_state) return Fail("Not logged in");
      return Ok();
    };
  }
  size_t Dials() {
    std::lock_guard lk(mu);
    return dialled.size();
  }
  // Records a failure and hands back an empty connection. Tests that expect Get to fail call
  // pool->Get() directly, because this wrapper would mark them as failed.
  FakePool::PooledConnection Get() {
    auto c = pool->Get();
    EXPECT_TRUE(c) << (c ? "" : c.error().message);
    return c ? std::move(*c) : FakePool::PooledConnection{};
  }
};

// All twelve connections stay held, so none can be reused. MaxIdle is 5 here and must not limit
// how many are out at once.
TEST(Pool, WithoutMaxActiveDialsWithoutLimit) {
  Harness h(5, 0, false);
  std::vector<FakePool::PooledConnection> held;
  for (int i = 0; i < 12; ++i) held.push_back(h.Get());
  EXPECT_EQ(h.Dials(), 12u);
  EXPECT_EQ(h.pool->ActiveCount(), 12);
}

// Idle clients are taken newest first: b goes back after a, so b comes out. ActiveCount includes
// idle clients, hence 2 at the end, one borrowed and one idle.
TEST(Pool, ReusesTheMostRecentlyGivenBack) {
  Harness h;
  auto a = h.Get();
  auto b = h.Get();
  FakeClient* pb = b.C.get();
  a.Close();
  b.Close();
  EXPECT_EQ(h.pool->IdleCount(), 2);
  auto again = h.Get();
  EXPECT_EQ(again.C.get(), pb);
  EXPECT_EQ(h.Dials(), 2u);
  EXPECT_EQ(h.pool->ActiveCount(), 2);
}

TEST(Pool, IdleTimeoutPrunesStaleClientsOnly) {
  struct Case {
    std::chrono::seconds timeout;
    std::chrono::seconds advance;
    bool reused;
  };
  // The limit is inclusive: with 3600s, a client idle for 3599s is reused and one idle for exactly
  // 3600s is pruned.
  const Case cases[] = {
      {3600s, 3599s, true},
      {3600s, 3600s, false},
      {3600s, 7200s, false},
      {0s, 1000000s, true},  // 0 never prunes
  };
  for (const auto& c : cases) {
    Harness h(5, 5, true, c.timeout);
    auto first = h.Get();
    auto client = first.C;
    first.Close();
    h.clock->Advance(c.advance);
    auto next = h.Get();
    EXPECT_EQ(next.C == client, c.reused) << c.timeout.count() << " " << c.advance.count();
    EXPECT_EQ(client->closed, !c.reused);
    // Both outcomes end at 1: reuse leaves the count alone, while pruning takes it to 0 and the
    // new dial brings it back.
    EXPECT_EQ(h.pool->ActiveCount(), 1);
  }
}

TEST(Pool, PruningStopsAtTheFirstFreshEntry) {
  Harness h;
  auto a = h.Get();
  auto b = h.Get();
  auto ca = a.C, cb = b.C;
  a.Close();  // older
  h.clock->Advance(3000s);
  b.Close();  // newer
  h.clock->Advance(1000s);  // a is stale, b is not
  // At this point a has been idle for 4000s and b for 1000s against a limit of 3600s, so a is
  // closed and b is handed out, leaving nothing idle.
  auto got = h.Get();
  EXPECT_EQ(got.C, cb);
  EXPECT_TRUE(ca->closed);
  EXPECT_EQ(h.pool->ActiveCount(), 1);
  EXPECT_EQ(h.pool->IdleCount(), 0);
}

// MaxActive is 0 so that six can be out together. They go back in order 0 to 5, and the sixth
// return exceeds MaxIdle, which pushes out client 0 and lowers the active count from 6 to 5.
TEST(Pool, OverMaxIdleClosesTheOldestIdle) {
  Harness h(5, 0, false);
  std::vector<FakePool::PooledConnection> held;
  for (int i = 0; i < 6; ++i) held.push_back(h.Get());
  std::vector<std::shared_ptr<FakeClient>> clients;
  for (auto& c : held) clients.push_back(c.C);
  for (auto& c : held) c.Close();
  EXPECT_EQ(h.pool->IdleCount(), 5);
  EXPECT_EQ(h.pool->ActiveCount(), 5);
  EXPECT_TRUE(clients[0]->closed);
  for (int i = 1; i < 6; ++i) EXPECT_FALSE(clients[i]->closed) << i;
}

TEST(Pool, BorrowTestFailuresFallBackToOlderThenToDial) {
  struct Case {
    std::vector<bool> fail;  // per idle client, oldest first
    bool expect_dial;
    int expect_index;        // which idle client is handed out when not dialling
  };
  // Candidates are tried newest first. In the second row client 2 is refused and closed, client 1
  // passes, and client 0 is not reached.
  const Case cases[] = {
      {{false, true, true}, false, 0},
      {{true, false, true}, false, 1},
      {{true, true, true}, true, -1},
  };
  for (const auto& c : cases) {
    Harness h;
    std::vector<FakePool::PooledConnection> held;
    for (size_t i = 0; i < c.fail.size(); ++i) held.push_back(h.Get());
    std::vector<std::shared_ptr<FakeClient>> clients;
    for (size_t i = 0; i < held.size(); ++i) {
      clients.push_back(held[i].C);
      clients[i]->fail_borrow = c.fail[i];
      held[i].Close();
    }
    auto got = h.Get();
    EXPECT_EQ(h.Dials(), c.fail.size() + (c.expect_dial ? 1 : 0));
    if (!c.expect_dial) {
      EXPECT_EQ(got.C, clients[c.expect_index]);
    }
    for (size_t i = 0; i < clients.size(); ++i) {
      // Clients newer than the one handed out were tried, and all were if the pool had to dial. An
      // untried client stays open even if its flag would fail it.
      bool tried = static_cast<int>(i) > c.expect_index || c.expect_dial;
      EXPECT_EQ(clients[i]->closed, tried && c.fail[i]) << i;
    }
    // Refused clients must leave the active count; what remains is the one borrowed now plus those
    // still idle.
    EXPECT_EQ(h.pool->ActiveCount(), 1 + h.pool->IdleCount());
  }
}

// Whatever the pool counts for a dial attempt has to be undone when the dial fails, or each
// failure would use up one place under MaxActive for good.
TEST(Pool, FailedDialLeavesTheCountAsItWas) {
  Harness h;
  auto a = h.Get();
  h.fail_dial = true;
  auto b = h.pool->Get();
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message, "dial tcp: connection refused");
  EXPECT_EQ(h.pool->ActiveCount(), 1);
}

TEST(Pool, FullPoolFailsOrWaits) {
  {
    Harness h(5, 2, false);
    auto a = h.Get();
    auto b = h.Get();
    auto c = h.pool->Get();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message, "imapPool: connection pool exhausted");
  }
  {
    Harness h(5, 5, true);
    std::vector<FakePool::PooledConnection> held;
    for (int i = 0; i < 5; ++i) held.push_back(h.Get());
    std::shared_ptr<FakeClient> got;
    std::thread waiter([&] {
      auto c = h.pool->Get();
      ASSERT_TRUE(c);
      got = c->C;
    });
    // Nothing makes sure the waiter is already blocked here. If it arrives late it finds the same
    // client idle, so the result doesn't depend on timing.
    auto returned = held[2].C;
    held[2].Close();
    waiter.join();
    EXPECT_EQ(got, returned);  // the waiter took the given-back client from the idle list
    EXPECT_EQ(h.Dials(), 5u);
    EXPECT_EQ(h.pool->ActiveCount(), 5);
  }
}

// A borrower of a full pool with a bounded wait gives up with a clear error after about that
// long, leaves the counts as they were, and one that is served in time gets the client.
TEST(Pool, BoundedWaitGivesUpOrIsServed) {
  Harness h(5, 2, true);
  // The fake clock isn't advanced in this test, so the wait has to run on real time.
  h.pool->WaitTimeout = 300ms;
  auto a = h.Get();
  auto b = h.Get();
  const auto start = std::chrono::steady_clock::now();
  auto late = h.pool->Get();
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, kErrPoolWaitTimeout);
  EXPECT_EQ(late.error().kind, ErrorKind::Timeout);
  // The lower bound leaves 50ms of slack below the 300ms limit, and the upper one is wide enough
  // for a loaded machine.
  EXPECT_GE(waited, 250ms);
  EXPECT_LT(waited, 5s);
  EXPECT_EQ(h.pool->ActiveCount(), 2);

  std::shared_ptr<FakeClient> got;
  std::thread waiter([&] {
    auto c = h.pool->Get();
    ASSERT_TRUE(c) << c.error().message;
    got = c->C;
  });
  // Gives the waiter time to block, well inside its 300ms. If it starts late it simply finds the
  // client idle.
  std::this_thread::sleep_for(50ms);
  auto returned = a.C;
  a.Close();
  waiter.join();
  EXPECT_EQ(got, returned);
  EXPECT_EQ(h.Dials(), 2u);
}

TEST(Pool, FailedStateCheckLogsOutAndDrops) {
  Harness h;
  auto a = h.Get();
  auto client = a.C;
  client->fail_state = true;
  a.Close();
  EXPECT_TRUE(client->logged_out);
  EXPECT_EQ(h.pool->ActiveCount(), 0);
  EXPECT_EQ(h.pool->IdleCount(), 0);
}

// The count goes 2, 1, 0 and stays there: a leaves through the failed state check, b because the
// pool is closed, and the second Close has nothing left to subtract.
TEST(Pool, ActiveNeverDropsBelowZero) {
  Harness h;
  auto a = h.Get();
  auto b = h.Get();
  h.pool->Close();  // nothing idle yet: active stays 2
  EXPECT_EQ(h.pool->ActiveCount(), 2);
  a.C->fail_state = true;
  a.Close();
  b.Close();
  EXPECT_EQ(h.pool->ActiveCount(), 0);
  h.pool->Close();
  EXPECT_EQ(h.pool->ActiveCount(), 0);
}

TEST(Pool, ClosedPoolClosesGivenBackClientsAndFailsWaiters) {
  Harness h(5, 1, true);
  auto a = h.Get();
  auto client = a.C;
  std::atomic<bool> failed{false};
  std::string message;
  std::thread waiter([&] {
    auto c = h.pool->Get();
    failed = !c;
    if (!c) message = c.error().message;
  });
  // The waiter may be blocked in Get or may not have called it yet; both ways must end in the same
  // error.
  h.pool->Close();
  waiter.join();
  EXPECT_TRUE(failed);
  EXPECT_EQ(message, "imapPool: get on closed pool");
  a.Close();
  EXPECT_TRUE(client->closed);
  EXPECT_EQ(h.pool->IdleCount(), 0);
  EXPECT_EQ(h.pool->ActiveCount(), 0);
}

// Two explicit closes and the destructor make three attempts to give back one client. A second
// idle entry for it would let two borrowers share one connection.
TEST(Pool, ClosingTwiceOrByScopeGivesBackOnce) {
  Harness h;
  {
    auto a = h.Get();
    a.Close();
    a.Close();
  }
  EXPECT_EQ(h.pool->IdleCount(), 1);
  {
    auto b = h.Get();  // reuses, then goes back when it leaves the scope
  }
  EXPECT_EQ(h.pool->IdleCount(), 1);
  EXPECT_EQ(h.pool->ActiveCount(), 1);
  EXPECT_EQ(h.Dials(), 1u);
}

// A client the pool lets go of on its own (stale past the idle time-out, or refused by the
// borrow check) may be held by nothing else: its destructor must not run under the pool's lock,
// or a client that reaches into the pool as it goes stalls every borrower.
TEST(Pool, ClientLetGoByThePoolIsDestroyedOutsideItsLock) {
  struct Case {
    const char* name;
    bool stale;
  };
  for (const auto& c : {Case{"stale idle client", true}, Case{"client refused on borrow", false}}) {
    Harness h;
    std::atomic<int> gone{0};
    {
      auto conn = h.Get();
      conn->fail_borrow = !c.stale;
      // A weak pointer is used because the pool holds the client, and a strong one inside the
      // client would form a cycle that keeps both alive.
      conn->on_gone = [pool = std::weak_ptr<FakePool>(h.pool), &gone] {
        if (auto p = pool.lock()) (void)p->IdleCount();
        ++gone;
      };
    }  // given back
    {
      std::lock_guard lk(h.mu);
      h.dialled.clear();  // the pool's reference is the last one
    }
    if (c.stale) h.clock->Advance(3601s);
    // The new connection goes back when the lambda ends, which is why one client is idle
    // afterwards. The replacement client has no on_gone hook, so gone counts the old one alone.
    testing::FinishesWithin(testing::kLoadedWait, c.name, [&] { auto next = h.Get(); });
    EXPECT_EQ(gone.load(), 1) << c.name;
    EXPECT_EQ(h.pool->ActiveCount(), 1) << c.name;
    EXPECT_EQ(h.pool->IdleCount(), 1) << c.name;
  }
}

}  // namespace
}  // namespace kez::imap
