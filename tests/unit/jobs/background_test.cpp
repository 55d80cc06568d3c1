// The owner of the background machinery on a real database: the start-up wiring, kinds whose
// work is unbound, the schedule operations, owners that share nothing, and stopping while
// workers, firings and the delayed first fetch are blocked or busy.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "jobs/background.h"
#include "jobs_database_test.h"
#include "support/fake_clock.h"
#include "support/loaded_wait.h"

namespace kez::jobs {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// Conditions are called while workers, firings and tasks run on other threads, so they read
// atomics, channels or the database. Callers assert on the returned bool, which turns a condition
// that never holds into a test failure.
bool WaitFor(const std::function<bool()>& cond) { return testing::WaitForSignal(cond, testing::kLoadedWait, 2ms); }

// Milliseconds that `fn` took.
int64_t Took(const std::function<void()>& fn) {
  // The steady clock does not jump when the system time is set, so the bounds that the stop tests
  // place on this number stay meaningful.
  const auto start = Steady::now();
  fn();
  // The cast drops the fraction: 4999.9 ms is returned as 4999.
  return std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start).count();
}

// Shared helpers for tests that inspect what an owner stored and scheduled. The options built here
// leave the scheduler off, so entries can be examined without firing; a test that needs firings
// switches it on itself.
class BackgroundTest : public JobsDatabaseTest {
 protected:
  // Gives each row as its topic, a space and its input. A row without input therefore ends in a
  // space, as "UploadedEmailsTask " does in the logged-out test.
  std::vector<std::string> AllRows() {
    std::vector<std::string> out;
    // Ordering by id lets a test compare the whole list with the order in which the rows were
    // added.
    auto all = db::GetAll<Task>({.sortby = {"Id"}, .order = {"asc"}}, db::LimitMode::Uncapped);
    EXPECT_TRUE(all);
    // A failed read has already been recorded as a failure above; the empty vector then gives an
    // empty list instead of dereferencing a missing result.
    for (auto& t : all ? *all : std::vector<Task>{}) out.push_back(t.Topic + " " + t.Input);
    return out;
  }
  // The interval is captured by value and returned for whatever user is asked about, so the
  // options can outlive this call. A test that must see the user id replaces the callback.
  static BackgroundOptions Options(std::optional<int64_t> interval, std::chrono::milliseconds delay = 0ms) {
    return {.startup_fetch_delay = delay,
            .start_scheduler = false,
            .mail_check_interval = [interval](int64_t) { return interval; }};
  }
  // Every operation that some kind needs, doing nothing.
  static Operations KindsWork() {
    // Operations that no kind needs for scheduling, such as NotifyNewPrivateKey and StartImapIdle,
    // stay empty. Tests that count those calls bind them on the returned value before moving it
    // into the owner.
    Operations ops;
    ops.FetchAllEmails = [](int64_t, int64_t, const std::string&) {};
    ops.FetchAllEmailFolders = [](int64_t, bool, bool, bool) {};
    ops.FetchAllEmailFoldersForEmailAccount = [](int64_t, int64_t, bool, bool, bool) {};
    ops.FetchAllEmailFoldersStatus = [](int64_t, int64_t, const std::string&) {};
    ops.ImportAllContacts = [](int) {};
    ops.TriggerContactPermission = [](bool) { return 0; };
    ops.CheckForUpdate = [](bool) -> kez::Status { return Ok(); };
    return ops;
  }
};

// A kind of another module: start-up gives it a blank first row and schedules it.
struct OutgoingKind : MsgQ {
  // The topic is data rather than part of the type, so this one struct can play three different
  // kinds in the same owner.
  std::string Topic_;
  int64_t MessageId = 0;
  explicit OutgoingKind(std::string topic) : Topic_(std::move(topic)) {}
  kez::Status Exec(uint64_t) override { return Ok(); }
  // The new instance keeps the topic but not the message id, which goes back to 0. That matches
  // the blank rows expected below, with "MessageId":0 as their input.
  std::unique_ptr<MsgQ> New() const override { return std::make_unique<OutgoingKind>(Topic_); }
  // The spec has six fields with seconds first, so this means every five seconds, starting at
  // second 0.
  std::string TaskSpec() const override { return "0/5 * * * * *"; }
  int64_t Timeout() const override { return 1000; }
  std::string Topic() const override { return Topic_; }
  // The list holds a pointer into this object, so it must not be used after the object is gone.
  // The name given here is the key that appears in the row's input.
  std::vector<FieldRef> Fields() override { return {{"MessageId", &MessageId}}; }
};

TEST_F(BackgroundTest, StartUpLoggedOutWiresOnlyTheUpdateCheck) {
  // No LogIn comes before this, and that alone keeps the login-bound kinds out: the operations are
  // bound and the interval of 15 is positive.
  Background bg({}, KindsWork());
  // Rows of an earlier run: only the unfinished outgoing-mail row survives the clean-up.
  Task old;
  // A pending row of a periodic kind is stale after a restart and must go. The row added next has
  // failed, yet it stands for mail still to be sent and must stay.
  old.Topic = "EmailsTask";
  old.Status = "pending";
  ASSERT_TRUE(db::Add(old));
  Task outgoing;
  outgoing.Topic = "UploadedEmailsTask";
  outgoing.Status = "failed";
  ASSERT_TRUE(db::Add(outgoing));
  ASSERT_TRUE(bg.StartJobs(Options(15)));
  EXPECT_EQ(bg.Cron().Names(), std::vector<std::string>{"CheckVersionUpdateTask"});
  // The surviving row comes first because it has the lower id. The EmailsTask row is gone, and
  // start-up added just one row of its own.
  EXPECT_EQ(AllRows(), (std::vector<std::string>{"UploadedEmailsTask ",
                                                 R"(CheckVersionUpdateTask {"Name":"Check Version Update Task"})"}));
  EXPECT_FALSE(bg.StartJobs(Options(15))) << "start-up wiring runs once";
}

// Runs the same start-up with periodic mail checks off (0) and on (15), so that the two mail kinds
// are the one difference in rows and entries.
TEST_F(BackgroundTest, StartUpLoggedIn) {
  LogIn(42);
  for (int64_t interval : {0, 15}) {
    SCOPED_TRACE(interval);
    // Both passes use one database, so rows left by the first would otherwise show up in the
    // second pass's exact comparison.
    ASSERT_TRUE(db::Exec("DELETE FROM task"));
    store::ClearOauthAccessToken();  // the first stored token becomes current
    Background bg({}, KindsWork());
    for (const char* topic : {"UploadedEmailsTask", "CopyToImapFolderTask", "SendKezEncryptedEmailTask"}) {
      // The kinds are added before StartJobs, since start-up is what gives them their first rows
      // and entries.
      bg.AddKind(std::make_shared<OutgoingKind>(topic));
    }
    std::vector<int64_t> asked;
    BackgroundOptions options = Options(interval);
    // Recording the user shows that the interval is looked up once, and for the logged-in user.
    // The callback refers to locals of this loop pass, which are declared after the owner.
    options.mail_check_interval = [&](int64_t user) -> std::optional<int64_t> {
      asked.push_back(user);
      return interval;
    };
    ASSERT_TRUE(bg.StartJobs(options));
    // The current token was cleared above, so seeing user 42 here means that start-up restored the
    // login from the stored token.
    EXPECT_EQ(store::GetCurrentKezUserId(), 42);
    EXPECT_EQ(asked, std::vector<int64_t>{42});

    // The expected list follows the order in which start-up adds rows: the update check, the two
    // mail kinds if enabled, the other kinds, and the after-authentication kind last.
    std::vector<std::string> expected = {R"(CheckVersionUpdateTask {"Name":"Check Version Update Task"})"};
    if (interval > 0) {
      expected.push_back(
          R"(EmailsTask {"Name":"Emails Task","FetchInterval":15,"SkipBroadcastAuthenticationFailure":false,"TriggeredBy":"App Start Task"})");
      expected.push_back(R"(EncryptedEmailsTask {"Name":"Encrypted Emails Task","FetchInterval":15})");
    }
    // Kinds that are normally published for one folder or message get a first row with zero ids
    // and empty strings. The three outgoing kinds come after the built-in check kinds.
    for (const char* r : {R"(ContactsTask {"Name":"Contacts Task"})",
                          R"(CheckNewPrivateKeyTask {"Name":"Check New Private Key Task"})",
                          R"(NotificationsTask {"Name":"Notifications Task"})",
                          R"(DeviceNotificationsTask {"Name":"DeviceNotifications Task"})",
                          R"(CheckEmailTask {"Name":"","FetchInterval":0,"EmailAccountId":0,"UserId":0,"FolderIdentifier":""})",
                          R"(CheckContactsTask {"Name":"","FetchInterval":0,"UserId":0})",
                          R"(UploadedEmailsTask {"MessageId":0})", R"(CopyToImapFolderTask {"MessageId":0})",
                          R"(SendKezEncryptedEmailTask {"MessageId":0})"}) {
      expected.push_back(r);
    }
    expected.push_back(
        R"(AfterEmailAuthenticationTask {"UserId":0,"EmailAccountId":0,"FolderIdentifier":"","OnlyFetchInbox":false,)"
        R"("PrefetchNextEmails":false,"FetchOnlyEmailHeader":false,"StartImaplIdle":false,"OnlyFetchFolders":false,)"
        R"("SkipBroadcastAuthenticationFailure":false,"TriggeredBy":""})");
    EXPECT_EQ(AllRows(), expected);

    // Names are compared in alphabetical order, unlike the rows, which are in the order of
    // creation.
    std::vector<std::string> want = {"AfterEmailAuthenticationTask", "CheckContactsTask", "CheckEmailTask",
                                     "CheckNewPrivateKeyTask", "CheckVersionUpdateTask", "ContactsTask",
                                     "CopyToImapFolderTask", "DeviceNotificationsTask", "NotificationsTask",
                                     "SendKezEncryptedEmailTask", "UploadedEmailsTask"};
    if (interval > 0) {
      // Index 8 is NotificationsTask in the list above, so inserting there puts both mail kinds
      // after DeviceNotificationsTask and keeps the list sorted.
      want.insert(want.begin() + 8, {"EmailsTask", "EncryptedEmailsTask"});
    }
    EXPECT_EQ(bg.Cron().Names(), want);
    EXPECT_TRUE(bg.UnscheduledKinds().empty());
    if (interval > 0) {
      // An interval of 15 becomes second 0 of every fifteenth minute.
      EXPECT_EQ(bg.Cron().SpecOf("EmailsTask").value_or(""), "0 */15 * * * *");
      // The start-up fetch arrives after its delay.
      auto r = bg.Requests().PublishEmailRequest.Take();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->UserId, 42);
      EXPECT_TRUE(r->SkipBroadcastAuthenticationFailure);
      EXPECT_FALSE(r->FetchOnlyEmailHeader);
      // The delayed fetch says "App Start", while the first EmailsTask row says "App Start Task".
      // The scheduler is off, so this request cannot come from that row.
      EXPECT_EQ(r->TriggeredBy, "App Start");
    }
  }
}

// Each case removes some operations before start-up and expects just the kinds depending on them
// to be left out. StartJobs still succeeds, even with nothing bound.
TEST_F(BackgroundTest, KindWhoseWorkIsUnboundIsNotScheduledButListed) {
  LogIn(42);
  struct Case {
    const char* name;
    std::function<void(Operations&)> unbind;
    std::vector<std::string> unscheduled;
  };
  // One operation can serve several kinds: without FetchAllEmails both CheckEmailTask and
  // AfterEmailAuthenticationTask are left out. The expected names are in start-up order, not
  // alphabetical, because the list is compared as a whole.
  const std::vector<Case> cases = {
      {"everything bound", [](Operations&) {}, {}},
      {"no update check", [](Operations& o) { o.CheckForUpdate = nullptr; }, {"CheckVersionUpdateTask"}},
      {"no folder status", [](Operations& o) { o.FetchAllEmailFoldersStatus = nullptr; }, {"CheckEmailTask"}},
      {"no single-folder fetch", [](Operations& o) { o.FetchAllEmails = nullptr; },
       {"CheckEmailTask", "AfterEmailAuthenticationTask"}},
      {"no contact import", [](Operations& o) { o.ImportAllContacts = nullptr; }, {"CheckContactsTask"}},
      {"nothing bound", [](Operations& o) { o = Operations{}; },
       {"CheckVersionUpdateTask", "CheckEmailTask", "CheckContactsTask", "AfterEmailAuthenticationTask"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Operations ops = KindsWork();
    c.unbind(ops);
    // The owner is built after the unbinding because it takes the operations by move. Rows of
    // earlier cases stay in the database, but the checks below look only at the schedule and the
    // list of kinds.
    Background bg({}, std::move(ops));
    ASSERT_TRUE(bg.StartJobs(Options(15)));
    EXPECT_EQ(bg.UnscheduledKinds(), c.unscheduled);
    for (const auto& topic : c.unscheduled) EXPECT_FALSE(bg.Cron().Has(topic)) << topic;
    // The periodic kinds only need their owner's channels and queue.
    for (const char* topic : {"EmailsTask", "ContactsTask", "NotificationsTask"}) EXPECT_TRUE(bg.Cron().Has(topic));
  }
}

TEST_F(BackgroundTest, ScheduleCheckEmailTaskPublishesOncePerWaitingFolder) {
  // No operation is bound: publishing a row does not need the work behind it, only running it
  // does.
  Background bg({}, {});
  ASSERT_TRUE(bg.ScheduleCheckEmailTask(7, 3, "5f2b"));
  // A repeated call reports success although it adds nothing, so callers cannot use the result to
  // learn whether a row was written.
  ASSERT_TRUE(bg.ScheduleCheckEmailTask(7, 3, "5f2b"));
  auto rows = Rows("CheckEmailTask");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Input,
            R"({"Name":"CheckEmail Task","FetchInterval":0,"EmailAccountId":3,"UserId":7,"FolderIdentifier":"5f2b"})");
  EXPECT_EQ(rows[0].Timeout, 30000);
  EXPECT_EQ(rows[0].Retry, 5);

  // The user and account are the same as before; the folder alone makes this a different job,
  // which brings the count to two.
  ASSERT_TRUE(bg.ScheduleCheckEmailTask(7, 3, "other"));
  EXPECT_EQ(Rows("CheckEmailTask").size(), 2u);

  // A row waiting for its next attempt is not in progress: a new one is published.
  ASSERT_TRUE(db::Exec("UPDATE task SET status = 'retry' WHERE id = ?", {db::V(rows[0].Id)}));
  ASSERT_TRUE(bg.ScheduleCheckEmailTask(7, 3, "5f2b"));
  EXPECT_EQ(Rows("CheckEmailTask").size(), 3u);
}

TEST_F(BackgroundTest, ScheduleAfterEmailAuthenticationTaskComparesTheTriggerToo) {
  Background bg({}, {});
  // The six flags are positional and easy to swap. The input checked below shows their order:
  // inbox only, prefetch, header only, IDLE, folders only, skip broadcast.
  ASSERT_TRUE(bg.ScheduleAfterEmailAuthenticationTask(7, 3, "", true, true, false, true, false, false, "setup"));
  ASSERT_TRUE(bg.ScheduleAfterEmailAuthenticationTask(7, 3, "", true, true, false, true, false, false, "setup"));
  ASSERT_TRUE(bg.ScheduleAfterEmailAuthenticationTask(7, 3, "", true, true, false, true, false, false, "login"));
  auto rows = Rows("AfterEmailAuthenticationTask");
  // Three calls leave two rows: the second equals the first in every argument, while the third
  // differs only in "login" against "setup".
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Input,
            R"({"UserId":7,"EmailAccountId":3,"FolderIdentifier":"","OnlyFetchInbox":true,"PrefetchNextEmails":true,)"
            R"("FetchOnlyEmailHeader":false,"StartImaplIdle":true,"OnlyFetchFolders":false,)"
            R"("SkipBroadcastAuthenticationFailure":false,"TriggeredBy":"setup"})");
  EXPECT_EQ(rows[0].Timeout, 900000);
  EXPECT_EQ(rows[0].Retry, 3);
}

TEST_F(BackgroundTest, OwnersShareNoChannelsAndRowsRunInTheOwnerThatConsumesThem) {
  LogIn(42);
  // Both owners work on the same task table, so a row written through one can be run by the other.
  // Their channels are separate objects.
  Background first({}, {}), second({}, {});
  // Running the kind directly, outside a queue pass, both sends a request to the first owner and
  // leaves a row for the next run.
  ASSERT_TRUE(EncryptedEmailsTask(&first.Context()).Exec(1));
  EXPECT_EQ(first.Requests().PublishEncryptedEmailRequest.Size(), 1u);
  EXPECT_EQ(second.Requests().PublishEncryptedEmailRequest.Size(), 0u);

  // The row that run left is consumed by the second owner's pass: its request goes there.
  auto n = second.Queue().MsgQConsume(EncryptedEmailsTask(&second.Context()));
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(first.Requests().PublishEncryptedEmailRequest.Size(), 1u);
  EXPECT_EQ(second.Requests().PublishEncryptedEmailRequest.Size(), 1u);
}

TEST_F(BackgroundTest, StopIsPromptWithWorkersBlockedOrPausing) {
  std::atomic<int> handled{0};
  Operations ops;
  // Counting calls tells the test when the worker has finished its handler and is about to pause.
  ops.NotifyNewPrivateKey = [&](int64_t) { ++handled; };
  Background bg({}, std::move(ops));
  // A pause far longer than the bound below: the worker that handled a request is in it at stop.
  bg.StartRequestWorkers(30s);
  ASSERT_TRUE(bg.Requests().PublishPrivateKeyCheckRequest.Put({5}));
  // Without this wait, stop could come before the request was taken, and no worker would have
  // reached its long pause.
  ASSERT_TRUE(WaitFor([&] { return handled == 1; }));
  const auto took = Took([&] { bg.Stop(); });
  EXPECT_LT(took, 5000) << "nine workers wait on empty channels and one in its pause";
  EXPECT_FALSE(bg.Requests().PublishPrivateKeyCheckRequest.Put({6})) << "closed channels refuse senders";
  bg.Stop();  // a second stop does nothing
  // Had workers started again or the channel reopened, the count checked at the end could grow
  // past one.
  bg.StartRequestWorkers(0ms);  // nor does a start after stop
  EXPECT_FALSE(bg.StartJobs({}));
  EXPECT_EQ(handled.load(), 1);
}

TEST_F(BackgroundTest, StopEndsTheWaitOfTheDelayedFirstFetch) {
  LogIn(42);
  std::atomic<int> idle_started{0};
  Operations ops = KindsWork();
  // The first fetch also starts the IDLE watchers, so a count of zero after stop shows that this
  // second effect was dropped along with the request.
  ops.StartImapIdle = [&](int64_t) { ++idle_started; };
  Background bg({}, std::move(ops));
  // The delay of 30 seconds is far above the bound of 5000 ms, so a stop that sat out the delay
  // would fail the test.
  ASSERT_TRUE(bg.StartJobs(Options(15, 30s)));
  std::this_thread::sleep_for(20ms);  // the fetch is waiting now
  const auto took = Took([&] { bg.Stop(); });
  EXPECT_LT(took, 5000);
  EXPECT_EQ(bg.Requests().PublishEmailRequest.Size(), 0u) << "the fetch that was waiting sends nothing";
  EXPECT_EQ(idle_started.load(), 0);
}

TEST_F(BackgroundTest, NoRequestIsHandledAfterStop) {
  std::vector<int64_t> handled;
  std::mutex mu;
  // The worker counts down entered when it holds request 1, and release keeps it there. This fixes
  // the moment of the stop without relying on timing.
  std::latch entered(1), release(1);
  Operations ops;
  ops.NotifyNewPrivateKey = [&](int64_t user) {
    {
      // The inner block releases the mutex before the handler waits on the latch, so the lock is
      // never held while the worker is blocked.
      std::lock_guard lk(mu);
      handled.push_back(user);
    }
    // Only user 1 blocks. Requests 2 and 3 would be recorded at once if the worker ever reached
    // them, so they would show in the final list.
    if (user == 1) {
      entered.count_down();
      release.wait();
    }
  };
  Background bg({}, std::move(ops));
  bg.StartRequestWorkers(0ms);
  auto& channel = bg.Requests().PublishPrivateKeyCheckRequest;
  ASSERT_TRUE(channel.Put({1}));
  entered.wait();
  // The worker is held in request 1, so this request and the next stay queued until the stop.
  ASSERT_TRUE(channel.Put({2}));
  ASSERT_TRUE(channel.Put({3}));

  std::atomic<bool> stopped{false};
  // Stop needs its own thread: it waits for the worker, and the worker waits for the release that
  // this thread gives later.
  std::jthread stopper([&] {
    bg.Stop();
    stopped = true;
  });
  // Once the channel refuses senders, stop has been asked of the worker.
  ASSERT_TRUE(WaitFor([&] { return !channel.TryPut({4}); }));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(stopped.load()) << "stop waits for the request being handled";
  release.count_down();
  // Joining first guarantees that stop has returned before the flag and the list are read.
  stopper.join();
  EXPECT_TRUE(stopped.load());
  std::lock_guard lk(mu);
  EXPECT_EQ(handled, std::vector<int64_t>{1}) << "requests still queued at stop are dropped";
}

// A new mail-check interval replaces the two periodic mail kinds only: a first row and an
// entry on the new schedule, or none at all for 0; a running scheduler runs again afterwards.
TEST_F(BackgroundTest, MailCheckIntervalReplacesOnlyThePeriodicMailJobs) {
  LogIn(42);
  Background bg({}, KindsWork());
  ASSERT_TRUE(bg.StartJobs(Options(15)));
  // The options left the scheduler off. It is started here so that each reset can be seen to leave
  // it running.
  bg.Cron().Start();
  struct Case {
    int64_t interval;
    std::string spec;  // empty: no entry and no row of either kind
  };
  // The cases run in order on one owner: 5 replaces the 15 of start-up, 0 removes both kinds, -3
  // is treated like 0, and 30 creates them again from nothing.
  for (const Case& c : std::vector<Case>{{5, "0 */5 * * * *"}, {0, ""}, {-3, ""}, {30, "0 */30 * * * *"}}) {
    SCOPED_TRACE(c.interval);
    bg.ResetMailCheckJobs(c.interval);
    for (const char* topic : {"EmailsTask", "EncryptedEmailsTask"}) {
      // A missing entry becomes an empty string, so one comparison covers both the new schedule
      // and no schedule.
      EXPECT_EQ(bg.Cron().SpecOf(topic).value_or(""), c.spec) << topic;
      auto rows = Rows(topic);
      if (c.spec.empty()) {
        EXPECT_TRUE(rows.empty()) << topic;
      } else {
        // Exactly one row means that the row of the previous interval was removed, not joined by a
        // second one.
        ASSERT_EQ(rows.size(), 1u) << topic;
        EXPECT_NE(rows[0].Input.find("\"FetchInterval\":" + std::to_string(c.interval)), std::string::npos)
            << rows[0].Input;
      }
    }
    EXPECT_TRUE(bg.Cron().Has("ContactsTask"));
    // The contacts row from start-up is still there and has not been doubled, so the reset did not
    // touch other kinds.
    EXPECT_EQ(Rows("ContactsTask").size(), 1u);
    EXPECT_TRUE(bg.Cron().Running());
  }
  bg.Cron().Stop();
  bg.ResetMailCheckJobs(10);
  EXPECT_FALSE(bg.Cron().Running()) << "a stopped scheduler is not started by a setting";
}

// A logout ends the user's background work but not the request workers; a login after it
// re-creates the jobs, starts the scheduler and may start the IDLE watchers again.
TEST_F(BackgroundTest, EndLoginWorkStopsTheLoginsWorkAndALoginRecreatesIt) {
  LogIn(42);
  std::atomic<int> idle_started{0}, idle_reset{0}, handled{0};
  Operations ops = KindsWork();
  // These counters are atomic because their callbacks run on the owner's threads while the test
  // thread reads them.
  ops.StartImapIdle = [&](int64_t) { ++idle_started; };
  ops.ResetImapIdleConnections = [&] { ++idle_reset; };
  ops.NotifyNewPrivateKey = [&](int64_t) { ++handled; };
  Background bg({}, std::move(ops));
  BackgroundOptions options = Options(15);
  options.start_scheduler = true;
  ASSERT_TRUE(bg.StartJobs(options));
  bg.StartRequestWorkers(0ms);
  ASSERT_TRUE(bg.Cron().Running());
  // The delayed first fetch starts the watchers; a renewal asks again (the watchers keep those
  // already running, so nothing is doubled).
  ASSERT_TRUE(WaitFor([&] { return idle_started == 1; }));
  EXPECT_TRUE(bg.StartImapIdle(42));
  // Each request to start the watchers reaches the operation, so this counts calls, not watchers:
  // one from the first fetch and one from the renewal.
  EXPECT_EQ(idle_started.load(), 2);
  // The test compares with a value read just before the logout, so it needs no assumption about
  // earlier resets.
  const int resets_before = idle_reset.load();
  std::atomic<bool> task_stopped{false};
  // The task would pause for an hour by itself, so it can end within the test only through its
  // stop token.
  bg.RunTask([&](std::stop_token stop) { task_stopped = PauseUnlessStopped(1h, stop); });

  const auto took = Took([&] { bg.EndLoginWork(); });
  EXPECT_LT(took, 5000);
  EXPECT_EQ(idle_reset.load(), resets_before + 1);
  // Polling allows for the task recording its result a little after EndLoginWork has returned.
  EXPECT_TRUE(WaitFor([&] { return task_stopped.load(); })) << "a waiting post-login task ends";
  EXPECT_FALSE(bg.Cron().Running());
  for (const char* name : {"EmailsTask", "EncryptedEmailsTask", "ContactsTask", "NotificationsTask",
                           "DeviceNotificationsTask"}) {
    EXPECT_FALSE(bg.Cron().Has(name)) << name;
  }
  // The logout clears the whole table, including rows of kinds that are not among the five names
  // checked above.
  EXPECT_TRUE(AllRows().empty());
  // The workers were started before the logout and not again since, so a handled request proves
  // that they kept running and that their channel stayed open.
  ASSERT_TRUE(bg.Requests().PublishPrivateKeyCheckRequest.Put({5}));
  EXPECT_TRUE(WaitFor([&] { return handled == 1; })) << "the request workers still serve";

  bg.RecreateLoginJobs(15);
  EXPECT_TRUE(bg.Cron().Running());
  EXPECT_EQ(bg.Cron().SpecOf("EmailsTask").value_or(""), "0 */15 * * * *");
  EXPECT_EQ(Rows("ContactsTask").size(), 1u);
  EXPECT_TRUE(bg.StartImapIdle(42)) << "the next login starts the watchers again";
  // This third call shows that the logout's block on starting watchers was lifted by recreating
  // the jobs.
  EXPECT_EQ(idle_started.load(), 3);
  std::atomic<bool> ran{false};
  // The logout stopped the earlier task through its token. A new task must run to its end, so that
  // stop must not carry over to the next login.
  bg.RunTask([&](std::stop_token) { ran = true; });
  EXPECT_TRUE(WaitFor([&] { return ran.load(); })) << "tasks of the next login run";
}

// Adds a clock that the test moves by hand, so that a firing happens when the test asks for it and
// not as real time passes.
class BackgroundFiringTest : public BackgroundTest {
 protected:
  void SetUp() override {
    BackgroundTest::SetUp();
    // Starting half a second past a whole second keeps each step clear of the boundary: advancing
    // 1 s goes from .5 to .5 and crosses exactly one whole second.
    clock_ = std::make_shared<FakeClock>(std::chrono::system_clock::time_point{std::chrono::seconds(1700000000)} + 500ms);
  }
  // Moves the clock to the next firing of every-second entries.
  void Tick(Background& bg) {
    // The clock moves first and the scheduler is woken second, so that it sees the new time when
    // it looks for due entries.
    clock_->Advance(1s);
    bg.Cron().Wake();
  }
  // Shared with the owner under test, so the fixture can move the same clock that the owner's
  // scheduler reads.
  std::shared_ptr<FakeClock> clock_;
};

TEST_F(BackgroundFiringTest, StopWaitsForARunningFiring) {
  std::latch entered(1), release(1);
  Operations ops;
  // The operation runs inside the firing and stays there until released, which gives the test a
  // firing of known state to stop against.
  ops.CheckForUpdate = [&](bool) -> kez::Status {
    entered.count_down();
    release.wait();
    return Ok();
  };
  Background bg({}, std::move(ops), clock_);
  CheckVersionUpdateTask first(&bg.Context());
  // The firing consumes rows of this kind, so one must be waiting or the operation would never be
  // reached.
  ASSERT_TRUE(bg.Queue().MsgQPublish(first));
  ASSERT_TRUE(bg.Cron().Set("update", "* * * * * *", [&] {
    (void)bg.Queue().MsgQConsume(CheckVersionUpdateTask(&bg.Context()));
  }));
  bg.Cron().Start();
  // One tick gives one firing. The latches count down from one, so the operation must run only
  // once.
  Tick(bg);
  entered.wait();

  // Giving up leaves the owner in a state where the full stop below can still be called and
  // completes.
  EXPECT_FALSE(bg.StopWithin(50ms)) << "a bounded stop gives up while the firing runs";
  std::atomic<bool> stopped{false};
  // Stop blocks until the operation is released, and this thread releases it, so the call has to
  // be made elsewhere.
  std::jthread stopper([&] {
    bg.Stop();
    stopped = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(stopped.load());
  release.count_down();
  stopper.join();
  EXPECT_EQ(bg.Cron().ActiveFirings(), 0);
  EXPECT_EQ(bg.Cron().FiringThreads(), 0u);
  auto rows = Rows("CheckVersionUpdateTask");
  // The first row is the run that was released, ended as a success; the second is the row for the
  // next run, still pending.
  ASSERT_EQ(rows.size(), 2u) << "the run ended, and left its next row, before stop returned";
  EXPECT_EQ(rows[0].Status, "success");
  EXPECT_EQ(rows[1].Status, "pending");
}

TEST_F(BackgroundFiringTest, StopReleasesARunBlockedOnAFullChannel) {
  LogIn(42);
  // With StepsInSeconds the interval of 1 is counted in seconds, so a single tick of the clock
  // makes the entry due.
  Background bg({.NotificationFetchingInterval = 1, .StepsInSeconds = true}, {}, clock_);
  auto& channel = bg.Requests().PublishNotificationRequest;
  // Fills the channel to its capacity of 100, so that the next put must wait. No workers are
  // started, so nothing empties it.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(channel.TryPut({i}));
  NotificationsTask first(&bg.Context());
  ASSERT_TRUE(bg.Queue().MsgQPublish(first));
  // Only this kind is scheduled, without the full start-up, so no other firing can affect the
  // channel or the rows.
  bg.MsgQInitTask(std::make_shared<NotificationsTask>(&bg.Context()));
  EXPECT_EQ(bg.Cron().SpecOf("NotificationsTask").value_or(""), "*/1 * * * * *");
  bg.Cron().Start();
  Tick(bg);
  ASSERT_TRUE(WaitFor([&] {
    // The status turns to "running" before the run reaches its put, so this alone does not prove
    // that the run is blocked; the short sleep below covers the gap.
    auto rows = Rows("NotificationsTask");
    return !rows.empty() && rows[0].Status == "running";
  }));
  std::this_thread::sleep_for(20ms);  // the run is in its put now

  const auto took = Took([&] { bg.Stop(); });
  EXPECT_LT(took, 5000);
  auto rows = Rows("NotificationsTask");
  ASSERT_EQ(rows.size(), 2u);
  // A refused put does not fail the run: it ends as a success and still leaves its next row.
  EXPECT_EQ(rows[0].Status, "success");
  EXPECT_EQ(channel.Size(), 100u) << "the put that was waiting was refused";
}

TEST_F(BackgroundFiringTest, PeriodicKindFiredByItsEntryLeavesItsNextRow) {
  LogIn(42);
  Background bg({.StepsInSeconds = true}, {}, clock_);
  // The delay of an hour keeps the start-up fetch out of the way, so the request examined below
  // can come only from the periodic run.
  ASSERT_TRUE(bg.StartJobs({.startup_fetch_delay = 1h, .start_scheduler = true,
                            .mail_check_interval = [](int64_t) { return std::optional<int64_t>(1); }}));
  EXPECT_EQ(bg.Cron().SpecOf("EmailsTask").value_or(""), "*/1 * * * * *");
  Tick(bg);
  // Both conditions are needed: the first row must have ended and its successor must exist before
  // the rows are examined.
  ASSERT_TRUE(WaitFor([&] {
    auto rows = Rows("EmailsTask");
    return rows.size() >= 2 && rows[0].Status == "success";
  }));
  auto rows = Rows("EmailsTask");
  // The next row does not copy the first: its name is empty, its interval is 0 and its trigger is
  // the periodic one.
  EXPECT_EQ(rows[1].Input,
            R"({"Name":"","FetchInterval":0,"SkipBroadcastAuthenticationFailure":false,"TriggeredBy":"Periodical event."})");
  auto request = bg.Requests().PublishEmailRequest.TryTake();
  ASSERT_TRUE(request);
  // The request carries the trigger of the row that ran, which start-up wrote, and not that of the
  // row left for the next run.
  EXPECT_EQ(request->TriggeredBy, "App Start Task");
  EXPECT_TRUE(request->FetchOnlyEmailHeader);
}

}  // namespace
}  // namespace kez::jobs
