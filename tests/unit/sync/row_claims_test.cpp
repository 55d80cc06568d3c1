// Claims on rows being moved: a try never waits and takes nothing while any of its rows is held;
// a claim waits until every one of its rows is free.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "sync/row_claims.h"

namespace kez::sync {
namespace {

TEST(RowClaimsTest, ATryTakesNothingWhileAnyRowIsHeld) {
  RowClaims claims;
  auto move = claims.Claim({1, 2});
  ASSERT_TRUE(move);
  EXPECT_FALSE(claims.TryClaim({2, 3})) << "a row the move holds was taken";
  // The failed try took nothing: row 3 is free.
  auto other = claims.TryClaim({3});
  EXPECT_TRUE(other);
  other.Release();
  move.Release();
  auto after = claims.TryClaim({1, 2, 3});
  EXPECT_TRUE(after) << "rows stayed held after their release";
}

TEST(RowClaimsTest, AClaimWaitsForARowATryHolds) {
  RowClaims claims;
  auto tried = claims.TryClaim({7});
  ASSERT_TRUE(tried);
  std::atomic<bool> taken{false};
  std::jthread mover([&] {
    auto held = claims.Claim({7, 8});
    taken = true;
  });
  // The mover cannot take row 7 until the try lets it go, and waits holding none of its rows.
  EXPECT_TRUE(claims.TryClaim({8}));
  EXPECT_FALSE(taken.load());
  tried.Release();
  mover.join();
  EXPECT_TRUE(taken.load());
}

}  // namespace
}  // namespace kez::sync
