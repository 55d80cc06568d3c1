// SASL mechanisms: the exact bytes each sends and how each answers challenges.
#include "smtp/sasl.h"

#include <gtest/gtest.h>

namespace kez::smtp {
namespace {

// Takes the mechanisms through the same two steps: Start names the mechanism and may give an
// initial response, then Next answers a challenge or fails. PLAIN says everything at the start, so
// any challenge is an error; LOGIN waits for prompts; XOAUTH2 reads a challenge as the server's
// error report. The PLAIN strings are built with explicit lengths because a C string would end at
// their first zero byte.
TEST(SaslTest, PlainInitialResponseAndChallenges) {
  auto c = NewPlainClient("", "u", "p");
  auto s = c->Start();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->mechanism, "PLAIN");
  EXPECT_EQ(*s->initial_response, std::string("\0u\0p", 4));
  auto withId = NewPlainClient("admin", "user", "pw")->Start();
  EXPECT_EQ(*withId->initial_response, std::string("admin\0user\0pw", 13));
  auto next = c->Next("anything");
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().message, kErrUnexpectedServerChallenge);
}

TEST(SaslTest, LoginAnswersOnlyItsTwoPrompts) {
  auto c = NewLoginClient("alice", "s3cret");
  auto s = c->Start();
  EXPECT_EQ(s->mechanism, "LOGIN");
  EXPECT_FALSE(s->initial_response.has_value());
  // The repeated "Username:" shows that the answer depends on the prompt alone, not on its turn. A
  // different case or one trailing blank is enough for a refusal.
  struct Case {
    const char* challenge;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"Password:", "s3cret"}, {"Username:", "alice"}, {"Username:", "alice"},
      {"username:", nullptr},  {"Username: ", nullptr}, {"User Name", nullptr}, {"", nullptr},
  };
  for (const auto& k : cases) {
    auto r = c->Next(k.challenge);
    if (k.want) {
      ASSERT_TRUE(r) << k.challenge;
      EXPECT_EQ(**r, k.want);
    } else {
      ASSERT_FALSE(r) << k.challenge;
      EXPECT_EQ(r.error().message, kErrUnexpectedServerChallenge);
    }
  }
}

TEST(SaslTest, Xoauth2InitialResponseAndErrorReport) {
  auto c = NewXoauth2Client("me@example.org", "tok");
  auto s = c->Start();
  EXPECT_EQ(s->mechanism, "XOAUTH2");
  // The literal is split because a hex escape takes in all hex digits that follow it, and would
  // swallow the "a" of "auth".
  EXPECT_EQ(*s->initial_response, "user=me@example.org\x01" "auth=Bearer tok\x01\x01");
  struct Case {
    const char* report;
    const char* want;
  } cases[] = {
      {R"({"status":"401","schemes":"bearer","scope":"https://mail"})", "XOAUTH2 authentication error (401)"},
      {R"({"schemes":"bearer","extra":1})", "XOAUTH2 authentication error ()"},
  };
  for (const auto& k : cases) {
    auto r = c->Next(k.report);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, k.want);
  }
  // A status that is a number counts as malformed, while a missing one, as above, only leaves the
  // parentheses empty.
  for (const char* bad : {"not json", R"({"status":401})", "[1,2]"}) {
    auto r = c->Next(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, ErrorKind::Parse) << bad;
    EXPECT_EQ(r.error().message.rfind("json: ", 0), 0u) << r.error().message;
  }
}

}  // namespace
}  // namespace kez::smtp
