// The delayed tasks of the mailbox operations (one waiting task per key) and the folder reload
// they run: which accounts and folders it reaches, and what it pushes when the account can no
// longer log in.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "db/database.h"
#include "mailbox/operation_frame.h"
#include "mailbox/operations.h"
#include "store/email_settings.h"
#include "support/mail_store_fixture.h"
#include "support/push_recorder.h"
#include "support/loaded_wait.h"

namespace kez::mailbox {
namespace {

using namespace std::chrono_literals;

bool WaitFor(const std::function<bool()>& done) { return testing::WaitForSignal(done, testing::kLoadedWait, 10ms); }

TEST(DelayedTasksTest, OneWaitingTaskPerKey) {
  DelayedTasks tasks;
  std::atomic<int> a{0}, b{0};
  // "a" waits longer than the test runs, so it is still waiting at the second change however
  // slow the machine. What each task holds shows which one the key kept.
  auto first = std::make_shared<int>(1), second = std::make_shared<int>(2);
  const std::weak_ptr<int> first_held = first, second_held = second;
  EXPECT_TRUE(tasks.Schedule("a", 1h, [&a, first = std::move(first)] { a += *first; }));
  EXPECT_FALSE(tasks.Schedule("a", 0ms, [&a, second = std::move(second)] { a += 100 * *second; }))
      << "a second change of the same folder waits with the first";
  EXPECT_FALSE(first_held.expired()) << "the first change no longer waits";
  EXPECT_TRUE(second_held.expired()) << "the second change was kept";
  EXPECT_EQ(tasks.Pending(), 1u);
  EXPECT_TRUE(tasks.Schedule("b", 10ms, [&] { ++b; }));
  ASSERT_TRUE(WaitFor([&] { return b == 1; }));
  EXPECT_EQ(tasks.Pending(), 1u) << "only the first change of \"a\" waits";
  // Once run, the key takes a new task.
  EXPECT_TRUE(tasks.Schedule("b", 10ms, [&] { ++b; }));
  ASSERT_TRUE(WaitFor([&] { return b == 2; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 2);
}

TEST(DelayedTasksTest, AccountsDoNotWaitOnEachOtherAndOneAccountRunsInOrder) {
  DelayedTasks tasks;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<std::string> order;
  auto note = [&](const std::string& what) {
    std::lock_guard lk(mu);
    order.push_back(what);
  };
  auto noted = [&](const std::string& what) {
    std::lock_guard lk(mu);
    return std::find(order.begin(), order.end(), what) != order.end();
  };
  // Account 1's reload hangs on its server; account 2's, due later, still runs.
  tasks.Schedule("slow", 0ms, [&] {
    note("slow started");
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return release; });
  }, 1);
  ASSERT_TRUE(WaitFor([&] { return noted("slow started"); }));
  tasks.Schedule("after slow", 5ms, [&] { note("after slow"); }, 1);
  tasks.Schedule("other account", 10ms, [&] { note("other account"); }, 2);
  EXPECT_TRUE(WaitFor([&] { return noted("other account"); })) << "another account waited on the slow one";
  EXPECT_FALSE(noted("after slow"));
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(WaitFor([&] { return noted("after slow"); }));
  std::lock_guard lk(mu);
  EXPECT_EQ(order, (std::vector<std::string>{"slow started", "other account", "after slow"}));
}

TEST(DelayedTasksTest, ATaskDueSoonerIsNotHeldBehindALaterOne) {
  DelayedTasks tasks;
  std::atomic<int> soon{0};
  tasks.Schedule("later", 30s, [] {});
  tasks.Schedule("soon", 10ms, [&] { ++soon; });
  EXPECT_TRUE(WaitFor([&] { return soon == 1; }));
  EXPECT_EQ(tasks.Pending(), 1u);
}

// A lane lives while it has a task due or running: the lane of an account that is gone (no
// task of it is scheduled any more) leaves no thread behind, and a later task of the same
// account gets a lane again.
TEST(DelayedTasksTest, ALaneEndsWithItsLastTask) {
  DelayedTasks tasks;
  std::atomic<int> ran{0};
  tasks.Schedule("a", 0ms, [&] { ++ran; }, 7);
  tasks.Schedule("b", 0ms, [&] { ++ran; }, 8);
  ASSERT_TRUE(WaitFor([&] { return ran == 2; }));
  EXPECT_TRUE(WaitFor([&] { return tasks.Lanes() == 0; })) << "an idle lane kept its thread";
  tasks.Schedule("c", 0ms, [&] { ++ran; }, 7);
  EXPECT_TRUE(WaitFor([&] { return ran == 3; }));
}

TEST(DelayedTasksTest, StopDropsWhatIsWaiting) {
  std::atomic<int> ran{0};
  {
    DelayedTasks tasks;
    tasks.Schedule("later", 10s, [&] { ++ran; });
    tasks.Stop();
    EXPECT_EQ(tasks.Pending(), 0u);
  }
  EXPECT_EQ(ran, 0);
}

class ReloadTest : public store::testing::MailStoreTest {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    account = Account("me@x.org", kUser);
    ASSERT_TRUE(db::Exec("UPDATE email_account SET email_account_enabled = 1"));
    Folder(account, "INBOX", "inbox", kUser);
    store::EmailSettings s;
    s.EmailAccountId = account;
    s.IsAuthenticated = 1;
    s.UseOauth = 1;
    ASSERT_TRUE(store::AddEmailSettings(s));
    store::OauthAccessToken token;
    token.ResourceOwnerId = kUser;
    store::SetCurrentOauthAccessToken(token);
    synced.clear();
    ctx = std::make_unique<Context>(push.hub());
    ctx->reload_delay = 20ms;
    ctx->sync_folder = [this](const store::EmailAccount& a, const store::EmailSettings&, const store::EmailFolder& f) {
      std::lock_guard lk(mu);
      synced.push_back(a.EmailAccountEmail + " " + f.FullName);
      return Ok();
    };
  }
  void TearDown() override {
    ctx.reset();
    MailStoreTest::TearDown();
  }
  std::vector<std::string> Synced() {
    std::lock_guard lk(mu);
    return synced;
  }

  static constexpr int kUser = 7;
  kez::testing::PushRecorder push;
  std::unique_ptr<Context> ctx;
  int64_t account = 0;
  std::mutex mu;
  std::vector<std::string> synced;
};

TEST_F(ReloadTest, ReachesOnlyTheCurrentUsersEnabledAccountAndStoredFolder) {
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string folder;
    bool synced;
  } cases[] = {
      {"enabled account, stored folder", [] {}, "INBOX", true},
      {"folder renamed meanwhile", [] {}, "Old", false},
      {"account disabled", [] { ASSERT_TRUE(db::Exec("UPDATE email_account SET email_account_enabled = 0")); }, "INBOX", false},
      {"another user's account",
       [] {
         store::OauthAccessToken other;
         other.ResourceOwnerId = 8;
         store::SetCurrentOauthAccessToken(other);
       },
       "INBOX", false},
      {"nobody logged in", [] { store::ClearOauthAccessToken(); }, "INBOX", false},
      {"settings gone", [] { ASSERT_TRUE(db::Exec("DELETE FROM email_settings")); }, "INBOX", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.change();
    ReloadEmailbox(*ctx, account, c.folder);
    EXPECT_EQ(Synced().size(), c.synced ? 1u : 0u);
    if (c.synced) {
      EXPECT_EQ(Synced().front(), "me@x.org INBOX");
    }
    EXPECT_TRUE(push.Delivered().empty());
  }
}

TEST_F(ReloadTest, SettingsNoLongerAuthenticatedAreAnnounced) {
  ASSERT_TRUE(db::Exec("UPDATE email_settings SET is_authenticated = 0"));
  ReloadEmailbox(*ctx, account, "INBOX");
  EXPECT_TRUE(Synced().empty());
  auto events = push.Delivered();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "EMAIL_AUTHENTICATION_FAILED");
  // An OAuth account is announced the same way: the web application asks for a password.
  EXPECT_EQ(events[0].second, nlohmann::json({{"success", false},
                                              {"email_account_id", account},
                                              {"email_address", "me@x.org"},
                                              {"use_oauth", false}}));
}

TEST_F(ReloadTest, ChangesInQuickSuccessionGiveOneReload) {
  // A reload that was due runs; the next change gets a reload of its own.
  ScheduleReload(*ctx, account, "INBOX");
  ASSERT_TRUE(WaitFor([&] { return Synced().size() == 1; }));
  ScheduleReload(*ctx, account, "INBOX");
  ASSERT_TRUE(WaitFor([&] { return Synced().size() == 2; }));
  // Changes that come while a reload waits join it, whatever the machine's speed: the wait is
  // longer than the test.
  ctx->reload_delay = 1h;
  for (int i = 0; i < 5; ++i) ScheduleReload(*ctx, account, "INBOX");
  EXPECT_EQ(ctx->delayed.Pending(), 1u);
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(Synced().size(), 2u);
}

template <class T>
Status StatusOf(const Result<T>& r) {
  if (!r) return Fail(r.error());
  return Ok();
}

// Without authenticated settings no operation borrows a connection or changes anything.
TEST_F(ReloadTest, EveryOperationNeedsAuthenticatedSettings) {
  std::atomic<int> borrows{0};
  ctx->borrow = [&](int64_t, const std::string&) -> Result<accounts::ImapPool::PooledConnection> {
    ++borrows;
    return Fail(ErrorKind::Generic, "no server in this test");
  };
  auto acc = *store::GetEmailAccountById(account);
  auto inbox = *store::GetEmailFolderById(Folder(account, "Work", "unknown", kUser));
  auto e = Email(account, inbox.Id, Conversation(account, "s"), "m@x", 1);
  const std::vector<std::string> ids{e.Identifier};
  using Op = std::function<Status()>;
  const std::vector<std::pair<std::string, Op>> ops = {
      {"move", [&] { return MoveEmails(*ctx, acc, ids, inbox, inbox); }},
      {"move conversations", [&] { return MoveConversations(*ctx, acc, {"conv-s"}, inbox, inbox); }},
      {"read", [&] { return ReadUnreadEmails(*ctx, acc, ids, "read"); }},
      {"read conversations", [&] { return ReadUnreadConversations(*ctx, acc, {"conv-s"}, "read"); }},
      {"flag", [&] { return FlagUnflagEmails(*ctx, acc, ids, "add"); }},
      {"flag conversations", [&] { return FlagUnflagConversations(*ctx, acc, {"conv-s"}, "add"); }},
      {"remove", [&] { return StatusOf(RemoveEmails(*ctx, acc, ids)); }},
      {"remove conversations", [&] { return RemoveConversations(*ctx, acc, inbox.Identifier, {"conv-s"}); }},
      {"remove one", [&] { return RemoveEmail(*ctx, acc, e); }},
      {"archive", [&] { return ArchiveEmails(*ctx, acc, ids); }},
      {"archive conversations", [&] { return ArchiveConversations(*ctx, acc, {"conv-s"}); }},
      {"empty trash", [&] { return EmptyTrashFolder(*ctx, acc, inbox, {}); }},
      {"create", [&] { return StatusOf(CreateFolder(*ctx, acc, "New", std::nullopt)); }},
      {"remove folder", [&] { return RemoveFolder(*ctx, acc, inbox); }},
      {"rename folder", [&] { return RenameFolder(*ctx, acc, inbox, "Other", std::nullopt); }},
  };
  for (const char* settings : {"UPDATE email_settings SET is_authenticated = 0", "DELETE FROM email_settings"}) {
    ASSERT_TRUE(db::Exec(settings));
    for (auto& [name, op] : ops) {
      auto st = op();
      ASSERT_FALSE(st) << name;
      EXPECT_EQ(st.error().message, accounts::kInvalidEmailSettings) << name << " / " << settings;
    }
  }
  EXPECT_EQ(borrows, 0);
  EXPECT_TRUE(store::GetKezEmailByIdentifier(e.Identifier));
  EXPECT_EQ(store::GetEmailFolderById(inbox.Id)->FullName, "Work");
}

}  // namespace
}  // namespace kez::mailbox
