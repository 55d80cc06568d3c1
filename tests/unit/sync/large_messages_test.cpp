// A large message fetched into its file from a scripted server: what the download takes for the
// message, and what it leaves for the next pass.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_clock.h"
#include "support/scripted_imap_server.h"
#include "sync/body_store.h"
#include "sync/large_messages.h"
#include "util/files.h"
#include "util/runtime_settings.h"

namespace kez::sync {
namespace {

using kez::testing::Expected;
using kez::testing::ScriptedServer;
using kez::testing::Step;

class SpooledFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kez-spool-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = std::make_unique<TempPath>(tmpl);
    runtime::Set("kez_mail_dir", tmpl);
    saved_ = GetLargeMessageOptions();
    LargeMessageOptions small = saved_;
    small.piece = 16;
    SetLargeMessageOptions(small);
  }
  void TearDown() override {
    SetLargeMessageOptions(saved_);
    runtime::Set("kez_mail_dir", "");
    dir_.reset();
  }
  std::unique_ptr<TempPath> dir_;
  LargeMessageOptions saved_;
};

// A whole answer to a partial FETCH is the message, asked for once; a piece answered NIL in the
// middle of a message that is still there is no answer: nothing is handed on as the message, and
// the failure is the one the download pass leaves pending for its next pass.
TEST_F(SpooledFetchTest, AWholeAnswerIsTheMessageAndAnEmptyMiddleIsNoAnswer) {
  const std::string msg = "Subject: large\r\n\r\n" + std::string(30, 'x') + "\r\n";
  const std::string size = std::to_string(msg.size());
  const Step head = {"K1 UID FETCH 7 (UID FLAGS RFC822.SIZE ENVELOPE)\r\n",
                     "* 1 FETCH (UID 7 FLAGS (\\Seen) RFC822.SIZE " + size + ")\r\nK1 OK done\r\n"};
  auto ask = [](int tag, int at) {
    return "K" + std::to_string(tag) + " UID FETCH 7 (UID BODY.PEEK[]<" + std::to_string(at) + ".16>)\r\n";
  };
  auto done = [](int tag) { return "K" + std::to_string(tag) + " OK done\r\n"; };
  // The look whether the message is still there.
  auto still_there = [&](int tag) {
    return std::vector<Step>{{"K" + std::to_string(tag) + " NOOP\r\n", done(tag)},
                             {"K" + std::to_string(tag + 1) + " UID FETCH 7 UID\r\n", "* 1 FETCH (UID 7)\r\n" + done(tag + 1)}};
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool whole;
  };
  std::vector<Step> whole = {head, {ask(2, 0), "* 1 FETCH (UID 7 BODY[] {" + size + "}\r\n" + msg + ")\r\n" + done(2)}};
  for (auto& s : still_there(3)) whole.push_back(s);
  std::vector<Step> nil = {head,
                           {ask(2, 0), "* 1 FETCH (UID 7 BODY[]<0> {16}\r\n" + msg.substr(0, 16) + ")\r\n" + done(2)},
                           {ask(3, 16), "* 1 FETCH (UID 7 BODY[]<16> NIL)\r\n" + done(3)},
                           {ask(4, 15), "* 1 FETCH (UID 7 BODY[]<15> NIL)\r\n" + done(4)}};
  for (auto& s : still_there(5)) nil.push_back(s);
  const Case cases[] = {
      {"the partial request ignored", whole, true},
      {"NIL in the middle, the message still there", nil, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server("* PREAUTH ready\r\n", c.steps);
    auto client = server.Open();
    ASSERT_TRUE(client);
    auto spooled = FetchIntoFile(*client, 7);
    EXPECT_EQ(server.Finish(), Expected(c.steps));
    if (c.whole) {
      ASSERT_TRUE(spooled) << spooled.error().message;
      std::string got(msg.size() + 1, '\0');
      EXPECT_EQ(::pread(spooled->file.fd(), got.data(), got.size(), 0), static_cast<ssize_t>(msg.size()));
      got.resize(msg.size());
      EXPECT_EQ(got, msg);
    } else {
      ASSERT_FALSE(spooled) << "a prefix was handed on as the message";
      EXPECT_TRUE(IsNoBody(spooled.error())) << spooled.error().message;
    }
  }
}

// A message whose fetch failed waits before a pass asks for it again, twice as long after each
// further failure up to the cap; fetched, it waits no more. The same UID under another
// UIDVALIDITY is another message.
TEST_F(SpooledFetchTest, AFailedFetchWaitsLongerAfterEachFailure) {
  using std::chrono::seconds;
  auto clock = std::make_shared<FakeClock>();
  LargeMessageOptions o = GetLargeMessageOptions();
  o.retry_first = seconds(60);
  o.retry_cap = seconds(200);
  o.clock = clock;
  SetLargeMessageOptions(o);
  const LargeMessageKey key{1, 2, 3, 4}, renumbered{1, 2, 5, 4};
  EXPECT_FALSE(LargeMessagePauseLeft(key));
  for (int pause : {60, 120, 200, 200}) {
    SCOPED_TRACE(pause);
    NoteLargeMessageFailed(key);
    EXPECT_EQ(LargeMessagePauseLeft(key), seconds(pause));
    EXPECT_FALSE(LargeMessagePauseLeft(renumbered));
    clock->Advance(seconds(pause - 1));
    EXPECT_EQ(LargeMessagePauseLeft(key), seconds(1));
    clock->Advance(seconds(1));
    EXPECT_FALSE(LargeMessagePauseLeft(key));
  }
  NoteLargeMessageFailed(key);
  NoteLargeMessageFetched(key);
  EXPECT_FALSE(LargeMessagePauseLeft(key));
  NoteLargeMessageFailed(key);
  EXPECT_EQ(LargeMessagePauseLeft(key), seconds(60)) << "a fetch that came starts the pauses afresh";
  NoteLargeMessageFetched(key);
}

}  // namespace
}  // namespace kez::sync
