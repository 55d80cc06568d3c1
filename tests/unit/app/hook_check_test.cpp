// The start-up check of noted hooks: an unbound required hook stops the start, an optional one
// needs its reason and must still be unbound, and a struct noted twice counts a hook as bound
// only when both instances have it.
#include "app/hook_check.h"

#include <gtest/gtest.h>

#include <functional>

namespace kez::app {
namespace {

struct Sample {
  std::function<void()> a, b;
};

class HookCheckTest : public ::testing::Test {
 protected:
  void SetUp() override { ClearHookNotes(); }
  void TearDown() override { ClearHookNotes(); }
};

TEST_F(HookCheckTest, UnboundRequiredHooksAreNamedAndOptionalOnesMustBeCurrent) {
  Sample bound{[] {}, [] {}}, half{[] {}, nullptr};
  struct Case {
    const char* what;
    std::vector<Sample> instances;
    std::map<std::string, std::string> optional;
    std::string error;  // empty: passes
  };
  const std::vector<Case> cases = {
      {"all bound", {bound}, {}, ""},
      {"one unbound", {half}, {}, "missing binding of the hooks test::Sample.b"},
      {"unbound but optional", {half}, {{"test::Sample.b", "the module has its own default"}}, ""},
      {"optional without a reason", {half}, {{"test::Sample.b", ""}}, "test::Sample.b"},
      {"optional but bound", {bound}, {{"test::Sample.b", "reason"}}, "optional but bound"},
      {"optional naming nothing", {bound}, {{"test::Gone.x", "reason"}}, "test::Gone.x"},
      {"second instance lacks it", {bound, half}, {}, "missing binding of the hooks test::Sample.b"},
  };
  for (const auto& c : cases) {
    ClearHookNotes();
    for (const auto& s : c.instances) NoteHooks("test::Sample", {KEZ_HOOK(s, a), KEZ_HOOK(s, b)});
    auto st = CheckHooks(c.optional);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.what << ": " << (st ? "" : st.error().message);
    } else {
      ASSERT_FALSE(st) << c.what;
      EXPECT_NE(st.error().message.find(c.error), std::string::npos) << c.what << ": " << st.error().message;
    }
  }
}

}  // namespace
}  // namespace kez::app
