// Job kinds on a real database: specs and time-outs, the schedule operations' deduplication,
// what periodic runs put on the channels and publish next, and the start-up wiring.
#include <gtest/gtest.h>

#include <filesystem>

#include "db/database.h"
#include "support/temp_database.h"
#include "db/entity.h"
#include "jobs/channels.h"
#include "jobs/kinds.h"
#include "jobs/scheduler.h"
#include "store/oauth_access_token.h"
#include "store/register.h"
#include "util/log.h"
#include "util/text.h"

namespace kez::jobs {
namespace {

using namespace std::chrono_literals;

template <class T>
std::vector<T> Drain(RequestChannel<T>& ch) {
  std::vector<T> out;
  while (auto r = ch.TryTake()) out.push_back(*r);
  return out;
}

class KindsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetConsole(false);
    temp_db_ = std::make_unique<kez::testing::TempDatabase>("kez-kinds");
    ASSERT_TRUE(temp_db_->opened());
    ASSERT_TRUE(RegisterTables());
    ASSERT_TRUE(store::RegisterTables());
    ASSERT_TRUE(db::SyncSchema());
    store::ClearOauthAccessToken();
    ResetOperations();
    ResetKindsForTests();
    SetJobSettings({});
    DrainAll();
  }
  void TearDown() override {
    ResetKindsForTests();
    ResetOperations();
    store::ClearOauthAccessToken();
    DrainAll();
    temp_db_.reset();
    log::SetConsole(true);
  }
  void DrainAll() {
    Drain(PublishEmailRequest());
    Drain(PublishEncryptedEmailRequest());
    Drain(PublishContactRequest());
    Drain(PublishPrivateKeyCheckRequest());
    Drain(PublishNotificationRequest());
    Drain(PublishPnedingNotificationsRequest());
  }
  void LogIn(int owner) {
    store::OauthAccessToken t;
    t.ResourceOwnerId = owner;
    t.ClientToken = "client";
    t.ServerToken = "server";
    ASSERT_TRUE(store::AddOauthAccessToken(t));
  }
  std::vector<Task> Rows(const std::string& topic) {
    auto rows = db::GetAll<Task>({.filter = {{"Topic", db::V(topic)}}, .sortby = {"Id"}, .order = {"asc"}},
                                 db::LimitMode::Uncapped);
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<Task>{};
  }
  std::unique_ptr<kez::testing::TempDatabase> temp_db_;
};

TEST_F(KindsTest, SpecsAndTimeouts) {
  EmailsTask emails;
  emails.FetchInterval = 7;
  EncryptedEmailsTask encrypted;
  encrypted.FetchInterval = 15;
  struct Case {
    MsgQ* kind;
    std::string topic, spec;
    int64_t timeout;
  };
  AfterEmailAuthenticationTask after;
  CheckContactsTask check_contacts;
  CheckEmailTask check_email;
  CheckNewPrivateKeyTask key;
  CheckVersionUpdateTask version;
  ContactsTask contacts;
  DeviceNotificationsTask device;
  NotificationsTask notifications;
  const std::vector<Case> cases = {
      {&after, "AfterEmailAuthenticationTask", "0/5 * * * * *", 900000},
      {&check_contacts, "CheckContactsTask", "0/5 * * * * *", 300000},
      {&check_email, "CheckEmailTask", "0/5 * * * * *", 120000},
      {&key, "CheckNewPrivateKeyTask", "0 */10 * * * *", 60000},
      {&version, "CheckVersionUpdateTask", "0 0 1 * * *", 60000},
      {&contacts, "ContactsTask", "0 */10 * * * *", 30000},
      {&device, "DeviceNotificationsTask", "0 */1 * * * *", 30000},
      {&emails, "EmailsTask", "0 */7 * * * *", 30000},
      {&encrypted, "EncryptedEmailsTask", "0 */15 * * * *", 60000},
      {&notifications, "NotificationsTask", "0 */2 * * * *", 30000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.kind->Topic(), c.topic);
    EXPECT_EQ(c.kind->TaskSpec(), c.spec) << c.topic;
    EXPECT_EQ(c.kind->Timeout(), c.timeout) << c.topic;
    EXPECT_EQ(c.kind->Concurency(), 1) << c.topic;
    EXPECT_TRUE(CronSchedule::Parse(c.kind->TaskSpec())) << c.topic;
  }
  SetJobSettings({.CheckEmailTaskInterval = "*/3 * * * * *", .ContactFetchingInterval = 20});
  EXPECT_EQ(check_email.TaskSpec(), "*/3 * * * * *");
  EXPECT_EQ(contacts.TaskSpec(), "0 */20 * * * *");
}

TEST_F(KindsTest, ScheduleCheckEmailTaskPublishesOncePerWaitingFolder) {
  ASSERT_TRUE(ScheduleCheckEmailTask(7, 3, "5f2b"));
  ASSERT_TRUE(ScheduleCheckEmailTask(7, 3, "5f2b"));
  auto rows = Rows("CheckEmailTask");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Input,
            R"({"Name":"CheckEmail Task","FetchInterval":0,"EmailAccountId":3,"UserId":7,"FolderIdentifier":"5f2b"})");
  EXPECT_EQ(rows[0].Timeout, 30000);
  EXPECT_EQ(rows[0].Retry, 5);

  ASSERT_TRUE(ScheduleCheckEmailTask(7, 3, "other"));
  EXPECT_EQ(Rows("CheckEmailTask").size(), 2u);

  // A row waiting for its next attempt is not in progress: a new one is published.
  ASSERT_TRUE(db::Exec("UPDATE task SET status = 'retry' WHERE id = ?", {db::V(rows[0].Id)}));
  ASSERT_TRUE(ScheduleCheckEmailTask(7, 3, "5f2b"));
  EXPECT_EQ(Rows("CheckEmailTask").size(), 3u);
}

TEST_F(KindsTest, ScheduleAfterEmailAuthenticationTaskComparesTheTriggerToo) {
  ASSERT_TRUE(ScheduleAfterEmailAuthenticationTask(7, 3, "", true, true, false, true, false, false, "setup"));
  ASSERT_TRUE(ScheduleAfterEmailAuthenticationTask(7, 3, "", true, true, false, true, false, false, "setup"));
  ASSERT_TRUE(ScheduleAfterEmailAuthenticationTask(7, 3, "", true, true, false, true, false, false, "login"));
  auto rows = Rows("AfterEmailAuthenticationTask");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Input,
            R"({"UserId":7,"EmailAccountId":3,"FolderIdentifier":"","OnlyFetchInbox":true,"PrefetchNextEmails":true,)"
            R"("FetchOnlyEmailHeader":false,"StartImaplIdle":true,"OnlyFetchFolders":false,)"
            R"("SkipBroadcastAuthenticationFailure":false,"TriggeredBy":"setup"})");
  EXPECT_EQ(rows[0].Timeout, 900000);
  EXPECT_EQ(rows[0].Retry, 3);
}

TEST_F(KindsTest, PeriodicRunsPutTheirRequestAndPublishTheNextRow) {
  struct Case {
    bool logged_in;
    size_t requests;
  };
  for (const Case c : {Case{false, 0}, Case{true, 1}}) {
    SCOPED_TRACE(c.logged_in);
    RemoveAllBackgroundTasks();
    if (c.logged_in) LogIn(42);
    EmailsTask emails;
    emails.SkipBroadcastAuthenticationFailure = true;
    emails.TriggeredBy = "App Start Task";
    ASSERT_TRUE(emails.Exec(1));
    auto requests = Drain(PublishEmailRequest());
    ASSERT_EQ(requests.size(), c.requests);
    if (c.requests) {
      EXPECT_EQ(requests[0].UserId, 42);
      EXPECT_TRUE(requests[0].FetchOnlyEmailHeader);
      EXPECT_TRUE(requests[0].SkipBroadcastAuthenticationFailure);
      EXPECT_EQ(requests[0].TriggeredBy, "App Start Task");
      EXPECT_EQ(requests[0].EmailAccountId, 0);
    }
    auto rows = Rows("EmailsTask");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Input,
              R"({"Name":"","FetchInterval":0,"SkipBroadcastAuthenticationFailure":false,"TriggeredBy":"Periodical event."})");
    EXPECT_EQ(rows[0].Timeout, 30000);
    EXPECT_EQ(rows[0].Retry, 0);

    ASSERT_TRUE(EncryptedEmailsTask{}.Exec(1));
    ASSERT_TRUE(ContactsTask{}.Exec(1));
    ASSERT_TRUE(CheckNewPrivateKeyTask{}.Exec(1));
    ASSERT_TRUE(NotificationsTask{}.Exec(1));
    ASSERT_TRUE(DeviceNotificationsTask{}.Exec(1));
    EXPECT_EQ(Drain(PublishEncryptedEmailRequest()).size(), c.requests);
    EXPECT_EQ(Drain(PublishContactRequest()).size(), c.requests);
    EXPECT_EQ(Drain(PublishPrivateKeyCheckRequest()).size(), c.requests);
    EXPECT_EQ(Drain(PublishNotificationRequest()).size(), c.requests);
    EXPECT_EQ(Drain(PublishPnedingNotificationsRequest()).size(), c.requests);
    for (const char* topic :
         {"EncryptedEmailsTask", "ContactsTask", "CheckNewPrivateKeyTask", "NotificationsTask", "DeviceNotificationsTask"}) {
      EXPECT_EQ(Rows(topic).size(), 1u) << topic;
    }
    EXPECT_EQ(Rows("EncryptedEmailsTask")[0].Timeout, 60000);
    EXPECT_EQ(Rows("ContactsTask")[0].Timeout, 30000);
  }
}

TEST_F(KindsTest, CheckEmailTaskWithoutAccountOnlyLogs) {
  LogIn(42);
  int fetched = 0;
  BindOperations([&](Operations& ops) {
    ops.FetchAllEmails = [&](int64_t, int64_t, const std::string&) { ++fetched; };
    ops.FetchAllEmailFoldersStatus = [&](int64_t, int64_t, const std::string&) { ++fetched; };
  });
  ASSERT_TRUE(CheckEmailTask{}.Exec(1));
  EXPECT_EQ(fetched, 0);
  EXPECT_TRUE(Drain(PublishEncryptedEmailRequest()).empty());

  CheckEmailTask job;
  job.UserId = 42;
  job.EmailAccountId = 3;
  job.FolderIdentifier = "f";
  ASSERT_TRUE(job.Exec(1));
  EXPECT_EQ(fetched, 2);
  auto enc = Drain(PublishEncryptedEmailRequest());
  ASSERT_EQ(enc.size(), 1u);
  EXPECT_EQ(enc[0].TriggeredBy, "CheckEmailTask");
}

TEST_F(KindsTest, OnDemandRowsReachTheWorkWithTheirFields) {
  LogIn(42);
  std::vector<std::string> calls;
  BindOperations([&](Operations& ops) {
    ops.FetchAllEmailFoldersStatus = [&](int64_t u, int64_t a, const std::string& f) {
      calls.push_back(Sprintf("status %d %d %s", u, a, f));
    };
    ops.FetchAllEmails = [&](int64_t u, int64_t a, const std::string& f) {
      calls.push_back(Sprintf("fetch %d %d %s", u, a, f));
    };
  });
  ASSERT_TRUE(ScheduleCheckEmailTask(42, 3, "5f2b"));
  auto n = Queue().MsgQConsume(CheckEmailTask{});
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(calls, (std::vector<std::string>{"status 42 3 5f2b", "fetch 42 3 5f2b"}));
  auto rows = Rows("CheckEmailTask");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Status, "success");
  EXPECT_EQ(rows[0].Retry, 5);
  EXPECT_EQ(Drain(PublishEncryptedEmailRequest()).size(), 1u);
}

TEST_F(KindsTest, FirstFetchAfterAuthenticationFollowsTheFirstMatchingRule) {
  std::vector<std::string> calls;
  BindOperations([&](Operations& ops) {
    ops.FetchAllEmails = [&](int64_t u, int64_t a, const std::string& f) {
      calls.push_back(Sprintf("one folder %d %d %s", u, a, f));
    };
    ops.FetchAllEmailFoldersForEmailAccount = [&](int64_t u, int64_t a, bool fetch, bool prefetch, bool idle) {
      calls.push_back(Sprintf("account %d %d %v %v %v", u, a, fetch, prefetch, idle));
    };
    ops.FetchAllEmailFolders = [&](int64_t u, bool fetch, bool headers, bool skip) {
      calls.push_back(Sprintf("all %d %v %v %v", u, fetch, headers, skip));
    };
  });
  struct Case {
    int64_t user, account;
    std::string folder;
    bool inbox, folders;
    std::string expected;  // empty: nothing fetched
  };
  const std::vector<Case> cases = {
      {7, 3, "abc", true, true, "one folder 7 3 abc"},
      {7, 3, "", true, true, "account 7 3 true true true"},
      {7, 3, "", false, true, "account 7 3 false false false"},
      {7, 3, "", false, false, "all 7 true true true"},
      {7, 0, "abc", true, true, "all 7 true true true"},
      {0, 0, "", false, false, ""},  // the blank row of the start-up wiring
  };
  for (const auto& c : cases) {
    calls.clear();
    AfterEmailAuthenticationTask job;
    if (c.user || c.account) {
      job.UserId = c.user;
      job.EmailAccountId = c.account;
      job.FolderIdentifier = c.folder;
      job.OnlyFetchInbox = c.inbox;
      job.OnlyFetchFolders = c.folders;
      job.PrefetchNextEmails = job.StartImaplIdle = job.FetchOnlyEmailHeader = true;
      job.SkipBroadcastAuthenticationFailure = true;
    }
    ASSERT_TRUE(job.Exec(1));
    std::vector<std::string> want;
    if (!c.expected.empty()) want.push_back(c.expected);
    EXPECT_EQ(calls, want) << c.expected;
  }
}

TEST_F(KindsTest, RunsThatNeedNoLogin) {
  std::vector<std::string> calls;
  BindOperations([&](Operations& ops) {
    ops.CheckForUpdate = [&](bool force) -> kez::Status {
      calls.push_back(Sprintf("update %v", force));
      return Fail(ErrorKind::Timeout, "no answer");  // the run does not look at it
    };
    ops.SyncPopularEmailProviders = [&] { calls.push_back("providers"); };
    ops.TriggerContactPermission = [&](bool force) {
      calls.push_back(Sprintf("permission %v", force));
      return 1;
    };
    ops.ImportAllContacts = [&](int page) { calls.push_back(Sprintf("import %d", page)); };
  });
  ASSERT_TRUE(CheckVersionUpdateTask{}.Exec(1));
  EXPECT_EQ(calls, (std::vector<std::string>{"update false", "providers"}));
  auto next = Rows("CheckVersionUpdateTask");
  ASSERT_EQ(next.size(), 1u) << "the daily check leaves the row for its next run";
  EXPECT_EQ(next[0].Timeout, 60000);
  EXPECT_EQ(next[0].Status, "pending");

  // Nobody logged in: the contact permission is still read, but no import is asked for.
  calls.clear();
  ASSERT_TRUE(ContactsTask{}.Exec(1));
  EXPECT_EQ(calls, (std::vector<std::string>{"permission false"}));
  EXPECT_TRUE(Drain(PublishContactRequest()).empty());

  // The contact sync job imports only for a named user.
  for (int64_t user : {0, 9}) {
    calls.clear();
    CheckContactsTask job;
    job.UserId = user;
    ASSERT_TRUE(job.Exec(1));
    std::vector<std::string> want;
    if (user > 0) want = {"permission false", "import 1"};
    EXPECT_EQ(calls, want) << user;
  }
}

TEST_F(KindsTest, KindWaitsUntilItsWorkIsBound) {
  RegisterKind(std::make_shared<CheckEmailTask>());
  EXPECT_FALSE(Cron().Has("CheckEmailTask"));
  EXPECT_EQ(KindsWaitingForWork(), std::vector<std::string>{"CheckEmailTask"});
  BindOperations([](Operations& ops) { ops.FetchAllEmails = [](int64_t, int64_t, const std::string&) {}; });
  EXPECT_FALSE(Cron().Has("CheckEmailTask"));
  BindOperations([](Operations& ops) { ops.FetchAllEmailFoldersStatus = [](int64_t, int64_t, const std::string&) {}; });
  EXPECT_TRUE(Cron().Has("CheckEmailTask"));
  EXPECT_TRUE(KindsWaitingForWork().empty());
}

TEST_F(KindsTest, StartUpWiringLoggedOut) {
  BindOperations([](Operations& ops) { ops.CheckForUpdate = [](bool) -> kez::Status { return Ok(); }; });
  // Rows of an earlier run: only the unfinished outgoing-mail row survives.
  Task old;
  old.Topic = "EmailsTask";
  old.Status = "pending";
  ASSERT_TRUE(db::Add(old));
  InitBackgroundTask({.start_scheduler = false});
  EXPECT_EQ(Cron().Names(), std::vector<std::string>{"CheckVersionUpdateTask"});
  auto all = db::GetAll<Task>({}, db::LimitMode::Uncapped);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].Topic, "CheckVersionUpdateTask");
  EXPECT_EQ((*all)[0].Input, R"({"Name":"Check Version Update Task"})");
}

TEST_F(KindsTest, StartUpWiringLoggedIn) {
  LogIn(42);
  for (int64_t interval : {0, 15}) {
    SCOPED_TRACE(interval);
    ResetKindsForTests();
    RemoveAllBackgroundTasks();
    store::ClearOauthAccessToken();  // the first stored token becomes current
    InitBackgroundTask({.startup_fetch_delay = 0ms, .start_scheduler = false,
                        .mail_check_interval = [&](int64_t user) -> std::optional<int64_t> {
                          EXPECT_EQ(user, 42);
                          return interval;
                        }});
    EXPECT_EQ(store::GetCurrentKezUserId(), 42);
    std::vector<std::string> rows;
    auto all = db::GetAll<Task>({.sortby = {"Id"}, .order = {"asc"}}, db::LimitMode::Uncapped);
    ASSERT_TRUE(all);
    for (auto& t : *all) {
      rows.push_back(t.Topic + " " + t.Input);
    }
    std::vector<std::string> expected = {R"(CheckVersionUpdateTask {"Name":"Check Version Update Task"})"};
    if (interval > 0) {
      expected.push_back(
          R"(EmailsTask {"Name":"Emails Task","FetchInterval":15,"SkipBroadcastAuthenticationFailure":false,"TriggeredBy":"App Start Task"})");
      expected.push_back(R"(EncryptedEmailsTask {"Name":"Encrypted Emails Task","FetchInterval":15})");
    }
    for (const char* r : {R"(ContactsTask {"Name":"Contacts Task"})",
                          R"(CheckNewPrivateKeyTask {"Name":"Check New Private Key Task"})",
                          R"(NotificationsTask {"Name":"Notifications Task"})",
                          R"(DeviceNotificationsTask {"Name":"DeviceNotifications Task"})",
                          R"(CheckEmailTask {"Name":"","FetchInterval":0,"EmailAccountId":0,"UserId":0,"FolderIdentifier":""})",
                          R"(CheckContactsTask {"Name":"","FetchInterval":0,"UserId":0})"}) {
      expected.push_back(r);
    }
    expected.push_back(
        R"(AfterEmailAuthenticationTask {"UserId":0,"EmailAccountId":0,"FolderIdentifier":"","OnlyFetchInbox":false,)"
        R"("PrefetchNextEmails":false,"FetchOnlyEmailHeader":false,"StartImaplIdle":false,"OnlyFetchFolders":false,)"
        R"("SkipBroadcastAuthenticationFailure":false,"TriggeredBy":""})");
    EXPECT_EQ(rows, expected);

    // Kinds whose work is not bound here wait; the rest are scheduled.
    std::vector<std::string> scheduled = Cron().Names();
    std::vector<std::string> want = {"CheckNewPrivateKeyTask", "ContactsTask", "DeviceNotificationsTask", "NotificationsTask"};
    if (interval > 0) want = {"CheckNewPrivateKeyTask", "ContactsTask", "DeviceNotificationsTask", "EmailsTask",
                              "EncryptedEmailsTask", "NotificationsTask"};
    EXPECT_EQ(scheduled, want);
    if (interval > 0) {
      EXPECT_EQ(Cron().SpecOf("EmailsTask").value_or(""), "0 */15 * * * *");
      // The start-up fetch arrives after its delay.
      auto r = PublishEmailRequest().Take();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->UserId, 42);
      EXPECT_TRUE(r->SkipBroadcastAuthenticationFailure);
      EXPECT_FALSE(r->FetchOnlyEmailHeader);
      EXPECT_EQ(r->TriggeredBy, "App Start");
    }
  }
}

}  // namespace
}  // namespace kez::jobs
