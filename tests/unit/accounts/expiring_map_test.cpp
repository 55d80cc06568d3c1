// The expiring map behind the OAuth states and request-token secrets.
#include "accounts/expiring_map.h"

#include <gtest/gtest.h>

namespace kez::accounts {
namespace {

TEST(ExpiringMap, KeysServeOnceAndTheMapStaysBounded) {
  ExpiringMap<std::string> live(600, 3);
  live.Put("a", "1");
  EXPECT_EQ(live.Peek("a"), std::optional<std::string>("1"));
  EXPECT_EQ(live.Peek("a"), std::optional<std::string>("1")) << "peeking leaves the entry";
  EXPECT_EQ(live.Take("a"), std::optional<std::string>("1"));
  EXPECT_EQ(live.Take("a"), std::nullopt) << "a taken entry is gone";
  EXPECT_EQ(live.Peek("never"), std::nullopt);

  for (const char* k : {"k1", "k2", "k3", "k4", "k5"}) live.Put(k, k);
  int kept = 0;
  for (const char* k : {"k1", "k2", "k3", "k4", "k5"}) kept += live.Peek(k).has_value();
  EXPECT_EQ(kept, 3);
  EXPECT_TRUE(live.Peek("k5")) << "the newest entry is always kept";

  // Entries whose lifetime is over are never handed out.
  ExpiringMap<int> dead(0, 10);
  dead.Put("x", 1);
  EXPECT_EQ(dead.Peek("x"), std::nullopt);
  EXPECT_EQ(dead.Take("x"), std::nullopt);
}

}  // namespace
}  // namespace kez::accounts
