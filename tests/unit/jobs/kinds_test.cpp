// Job kinds on a real database, run in a context of the test's own operations, channels and
// queue: specs and time-outs, what periodic runs put on the channels and publish next, and
// which operation an on-demand row reaches.
#include <gtest/gtest.h>

#include "jobs/channels.h"
#include "jobs/kinds.h"
#include "jobs_database_test.h"
#include "util/cron.h"
#include "util/text.h"

namespace kez::jobs {
namespace {

using namespace std::chrono_literals;

// Takes requests until TryTake returns nothing and hands them back in the order they were taken.
// The channel is empty afterwards, so a second Drain in the same test sees just what was put there
// since the first.
template <class T>
std::vector<T> Drain(RequestChannel<T>& ch) {
  std::vector<T> out;
  while (auto r = ch.TryTake()) out.push_back(*r);
  return out;
}

// A kind built with &ctx_ works on the operations, channels and queue of this fixture. A test
// assigns the functions of ops_ it wants to watch, runs a kind through Exec or a consume pass, and
// then compares the recorded calls, the drained channels and the rows of the task table.
class KindsTest : public JobsDatabaseTest {
 protected:
  Operations ops_;
  RequestChannels requests_;
  TaskQueue queue_;
  // Holds pointers to the three members declared before it, so they outlive it. The empty braces
  // leave the settings at their defaults; a test that needs other settings builds its own context
  // over the same three members.
  JobContext ctx_{&ops_, &requests_, &queue_, {}};
};

// Kinds built without a context give the default specs of the table. The second half builds
// contexts with settings and checks how each setting changes a spec.
TEST_F(KindsTest, SpecsAndTimeouts) {
  EmailsTask emails;
  emails.FetchInterval = 7;
  EncryptedEmailsTask encrypted;
  encrypted.FetchInterval = 15;
  struct Case {
    MsgQ* kind;
    std::string topic, spec;
    // In milliseconds, as the row stores it: 900000 is 15 minutes, 30000 is half a minute.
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
    // Equal text is not enough: the spec must also be one that CronSchedule can read, with six
    // fields and the seconds first.
    EXPECT_TRUE(CronSchedule::Parse(c.kind->TaskSpec())) << c.topic;
  }

  // The owner's settings make the specs.
  JobContext configured{&ops_, &requests_, &queue_, {.CheckEmailTaskInterval = "*/3 * * * * *", .ContactFetchingInterval = 20}};
  EXPECT_EQ(CheckEmailTask(&configured).TaskSpec(), "*/3 * * * * *");
  EXPECT_EQ(ContactsTask(&configured).TaskSpec(), "0 */20 * * * *");
  JobContext seconds{&ops_, &requests_, &queue_, {.StepsInSeconds = true}};
  EmailsTask fast(&seconds);
  fast.FetchInterval = 1;
  EXPECT_EQ(fast.TaskSpec(), "*/1 * * * * *");
  EXPECT_EQ(NotificationsTask(&seconds).TaskSpec(), "*/2 * * * * *");
  EXPECT_EQ(CheckEmailTask(&seconds).TaskSpec(), "0/5 * * * * *") << "the on-demand spec is not a step";
  // A fixed time of day, 01:00:00, has no step to move, so the setting leaves it alone.
  EXPECT_EQ(CheckVersionUpdateTask(&seconds).TaskSpec(), "0 0 1 * * *");
}

// A kind without a context can still give its topic, spec and row form, but it has nothing to run
// with: BodyBound() is false and Exec fails with a message that names the topic.
TEST_F(KindsTest, AKindRunsOnlyInItsOwnerAndPassesItOn) {
  EmailsTask orphan;
  EXPECT_FALSE(orphan.BodyBound());
  auto st = orphan.Exec(1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "EmailsTask has no owner to run in");
  // A normal run of EmailsTask leaves the row of its next run. The refused one must stop before
  // that step, so the table stays empty.
  EXPECT_TRUE(Rows("EmailsTask").empty());

  // A row decoded for a consume pass is made by New() of the registered kind, so it runs with
  // that kind's owner.
  EmailsTask owned(&ctx_);
  auto fresh = owned.New();
  // New() returns a MsgQ pointer and ctx belongs to Kind, hence the downcast. The new object must
  // point at the very same context, not at a copy of it.
  EXPECT_EQ(static_cast<const Kind&>(*fresh).ctx, &ctx_);
  AfterEmailAuthenticationTask after(&ctx_);
  EXPECT_EQ(static_cast<const Kind&>(*after.New()).ctx, &ctx_);
}

TEST_F(KindsTest, SharedRequestFieldsKeepTheirRowForm) {
  // The first fetch after authentication is a mail-fetch request; its row lists the request's
  // fields in their order, and a row of an earlier run decodes into them.
  AfterEmailAuthenticationTask job;
  // Bound by reference, so the assignments below write into job itself. A copy of the base would
  // leave job blank and the encoded row full of defaults.
  EmailRequestEvent& request = job;
  request.UserId = 7;
  request.EmailAccountId = 3;
  request.FolderIdentifier = "INBOX";
  request.StartImaplIdle = true;
  request.TriggeredBy = "setup";
  auto input = EncodeJob(job);
  ASSERT_TRUE(input);
  // Fields left at their defaults are written too: OnlyFetchInbox and the other flags not set
  // above appear as false instead of being left out.
  const std::string stored =
      R"({"UserId":7,"EmailAccountId":3,"FolderIdentifier":"INBOX","OnlyFetchInbox":false,"PrefetchNextEmails":false,)"
      R"("FetchOnlyEmailHeader":false,"StartImaplIdle":true,"OnlyFetchFolders":false,)"
      R"("SkipBroadcastAuthenticationFailure":false,"TriggeredBy":"setup"})";
  // Compared as text and not as parsed JSON, because the queue looks for duplicates by the stored
  // text: a row that differs by one space counts as another job.
  EXPECT_EQ(*input, stored);
  AfterEmailAuthenticationTask decoded;
  ASSERT_TRUE(DecodeJob(stored, decoded));
  EXPECT_EQ(decoded.EmailAccountId, 3);
  EXPECT_EQ(decoded.FolderIdentifier, "INBOX");
  EXPECT_TRUE(decoded.StartImaplIdle);
  EXPECT_EQ(decoded.TriggeredBy, "setup");

  // Kinds that share their first fields keep each kind's own order.
  struct Case {
    std::shared_ptr<MsgQ> kind;
    std::string row;
  };
  auto check_email = std::make_shared<CheckEmailTask>();
  check_email->Name = "n";
  check_email->FetchInterval = 4;
  check_email->UserId = 2;
  auto check_contacts = std::make_shared<CheckContactsTask>();
  check_contacts->Name = "c";
  check_contacts->UserId = 9;
  auto emails = std::make_shared<EmailsTask>();
  emails->Name = "Emails Task";
  emails->FetchInterval = 15;
  auto contacts = std::make_shared<ContactsTask>();
  contacts->Name = "Contacts Task";
  // Name and FetchInterval lead where a kind has both, and its own fields follow. CheckEmailTask
  // puts EmailAccountId before UserId, CheckContactsTask goes straight to UserId, and ContactsTask
  // has Name alone.
  const std::vector<Case> cases = {
      {check_email, R"({"Name":"n","FetchInterval":4,"EmailAccountId":0,"UserId":2,"FolderIdentifier":""})"},
      {check_contacts, R"({"Name":"c","FetchInterval":0,"UserId":9})"},
      {emails, R"({"Name":"Emails Task","FetchInterval":15,"SkipBroadcastAuthenticationFailure":false,"TriggeredBy":""})"},
      {std::make_shared<EncryptedEmailsTask>(), R"({"Name":"","FetchInterval":0})"},
      {contacts, R"({"Name":"Contacts Task"})"},
  };
  for (const auto& c : cases) {
    auto text = EncodeJob(*c.kind);
    ASSERT_TRUE(text) << c.kind->Topic();
    EXPECT_EQ(*text, c.row);
    // Starts from a blank object, as a consume pass does. A value lost in decoding would come back
    // as its default and change the text encoded two lines below.
    auto back = c.kind->New();
    ASSERT_TRUE(DecodeJob(c.row, *back));
    EXPECT_EQ(EncodeJob(*back).value_or(""), c.row) << c.kind->Topic();
  }
}

// A periodic run does two separate things: it puts one request on its channel if somebody is
// logged in, and it publishes the row of its next run in either case. If the second depended on
// the login, the chain of runs would end at the first firing without one.
TEST_F(KindsTest, PeriodicRunsPutTheirRequestAndPublishTheNextRow) {
  struct Case {
    bool logged_in;
    size_t requests;
  };
  // The logged-out case has to come first: the fixture starts with nobody logged in, and the login
  // of the second case is not undone inside the loop.
  for (const Case c : {Case{false, 0}, Case{true, 1}}) {
    SCOPED_TRACE(c.logged_in);
    // Drops the rows the previous case left, so that one row for each topic speaks for this pass
    // alone.
    queue_.RemoveAllBackgroundTasks();
    if (c.logged_in) LogIn(42);
    EmailsTask emails(&ctx_);
    emails.SkipBroadcastAuthenticationFailure = true;
    emails.TriggeredBy = "App Start Task";
    ASSERT_TRUE(emails.Exec(1));
    auto requests = Drain(requests_.PublishEmailRequest);
    ASSERT_EQ(requests.size(), c.requests);
    if (c.requests) {
      EXPECT_EQ(requests[0].UserId, 42);
      EXPECT_TRUE(requests[0].FetchOnlyEmailHeader);
      EXPECT_TRUE(requests[0].SkipBroadcastAuthenticationFailure);
      EXPECT_EQ(requests[0].TriggeredBy, "App Start Task");
      // The periodic request names the user but no account, so the field keeps its 0.
      EXPECT_EQ(requests[0].EmailAccountId, 0);
    }
    auto rows = Rows("EmailsTask");
    ASSERT_EQ(rows.size(), 1u);
    // The next row is built from blank fields and not from this run's:
    // SkipBroadcastAuthenticationFailure was true above and is false here, and "App Start Task"
    // has given way to "Periodical event."
    EXPECT_EQ(rows[0].Input,
              R"({"Name":"","FetchInterval":0,"SkipBroadcastAuthenticationFailure":false,"TriggeredBy":"Periodical event."})");
    EXPECT_EQ(rows[0].Timeout, 30000);
    EXPECT_EQ(rows[0].Retry, 0);

    ASSERT_TRUE(EncryptedEmailsTask(&ctx_).Exec(1));
    // No operation is assigned in this test, so this run must also succeed with
    // TriggerContactPermission unset.
    ASSERT_TRUE(ContactsTask(&ctx_).Exec(1));
    ASSERT_TRUE(CheckNewPrivateKeyTask(&ctx_).Exec(1));
    ASSERT_TRUE(NotificationsTask(&ctx_).Exec(1));
    ASSERT_TRUE(DeviceNotificationsTask(&ctx_).Exec(1));
    // Five runs must give one request on each of these five channels when logged in, which shows
    // that no kind used the channel of another, and none when logged out.
    EXPECT_EQ(Drain(requests_.PublishEncryptedEmailRequest).size(), c.requests);
    EXPECT_EQ(Drain(requests_.PublishContactRequest).size(), c.requests);
    EXPECT_EQ(Drain(requests_.PublishPrivateKeyCheckRequest).size(), c.requests);
    EXPECT_EQ(Drain(requests_.PublishNotificationRequest).size(), c.requests);
    EXPECT_EQ(Drain(requests_.PublishPnedingNotificationsRequest).size(), c.requests);
    for (const char* topic :
         {"EncryptedEmailsTask", "ContactsTask", "CheckNewPrivateKeyTask", "NotificationsTask", "DeviceNotificationsTask"}) {
      EXPECT_EQ(Rows(topic).size(), 1u) << topic;
    }
    EXPECT_EQ(Rows("EncryptedEmailsTask")[0].Timeout, 60000);
    EXPECT_EQ(Rows("ContactsTask")[0].Timeout, 30000);
  }
}

TEST_F(KindsTest, CheckEmailTaskWithoutAccountOnlyLogs) {
  // With a login in place, it is the missing account and not a missing user that keeps the first
  // run from fetching.
  LogIn(42);
  // Both operations raise the same counter: it stays 0 for the blank job and reaches 2 for the
  // filled one, one status call and one fetch.
  int fetched = 0;
  ops_.FetchAllEmails = [&](int64_t, int64_t, const std::string&) { ++fetched; };
  ops_.FetchAllEmailFoldersStatus = [&](int64_t, int64_t, const std::string&) { ++fetched; };
  ASSERT_TRUE(CheckEmailTask(&ctx_).Exec(1));
  EXPECT_EQ(fetched, 0);
  EXPECT_TRUE(Drain(requests_.PublishEncryptedEmailRequest).empty());

  CheckEmailTask job(&ctx_);
  job.UserId = 42;
  job.EmailAccountId = 3;
  job.FolderIdentifier = "f";
  ASSERT_TRUE(job.Exec(1));
  EXPECT_EQ(fetched, 2);
  auto enc = Drain(requests_.PublishEncryptedEmailRequest);
  ASSERT_EQ(enc.size(), 1u);
  EXPECT_EQ(enc[0].TriggeredBy, "CheckEmailTask");
}

TEST_F(KindsTest, OnDemandRowsReachTheWorkWithTheirFields) {
  LogIn(42);
  std::vector<std::string> calls;
  ops_.FetchAllEmailFoldersStatus = [&](int64_t u, int64_t a, const std::string& f) {
    calls.push_back(Sprintf("status %d %d %s", u, a, f));
  };
  ops_.FetchAllEmails = [&](int64_t u, int64_t a, const std::string& f) {
    calls.push_back(Sprintf("fetch %d %d %s", u, a, f));
  };
  // Publishing needs just the fields, topic and time-out, so this job has no context. The kind
  // handed to MsgQConsume has one, and the object that runs is made from that kind and filled from
  // the row.
  CheckEmailTask job;
  job.Name = "CheckEmail Task";
  job.UserId = 42;
  job.EmailAccountId = 3;
  job.FolderIdentifier = "5f2b";
  ASSERT_TRUE(queue_.MsgQPublishWithRetry(job, 30s, 5));
  auto n = queue_.MsgQConsume(CheckEmailTask(&ctx_));
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, 1);
  // The order counts as well as the arguments: the folder status is asked for before the mail is
  // fetched.
  EXPECT_EQ(calls, (std::vector<std::string>{"status 42 3 5f2b", "fetch 42 3 5f2b"}));
  auto rows = Rows("CheckEmailTask");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Status, "success");
  // A success uses up no attempt: the row was published with 5 and still has 5.
  EXPECT_EQ(rows[0].Retry, 5);
  EXPECT_EQ(Drain(requests_.PublishEncryptedEmailRequest).size(), 1u);
}

TEST_F(KindsTest, FirstFetchAfterAuthenticationFollowsTheFirstMatchingRule) {
  std::vector<std::string> calls;
  ops_.FetchAllEmails = [&](int64_t u, int64_t a, const std::string& f) {
    calls.push_back(Sprintf("one folder %d %d %s", u, a, f));
  };
  ops_.FetchAllEmailFoldersForEmailAccount = [&](int64_t u, int64_t a, bool fetch, bool prefetch, bool idle) {
    calls.push_back(Sprintf("account %d %d %v %v %v", u, a, fetch, prefetch, idle));
  };
  ops_.FetchAllEmailFolders = [&](int64_t u, bool fetch, bool headers, bool skip) {
    calls.push_back(Sprintf("all %d %v %v %v", u, fetch, headers, skip));
  };
  struct Case {
    int64_t user, account;
    std::string folder;
    bool inbox, folders;
    std::string expected;  // empty: nothing fetched
  };
  // An account with a folder gets that one folder. An account without a folder but with
  // OnlyFetchInbox or OnlyFetchFolders gets the per-account call. Any other row with a user gets
  // all folders, so in the fifth case the folder "abc" and both flags are ignored because the
  // account is 0.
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
    AfterEmailAuthenticationTask job(&ctx_);
    if (c.user || c.account) {
      job.UserId = c.user;
      job.EmailAccountId = c.account;
      job.FolderIdentifier = c.folder;
      job.OnlyFetchInbox = c.inbox;
      job.OnlyFetchFolders = c.folders;
      // These flags are all on, so a false in a recorded call comes from the rule and not from the
      // job: in the third case just the folders are wanted, and all three arguments arrive as
      // false.
      job.PrefetchNextEmails = job.StartImaplIdle = job.FetchOnlyEmailHeader = true;
      job.SkipBroadcastAuthenticationFailure = true;
    }
    ASSERT_TRUE(job.Exec(1));
    // An empty expectation must become an empty list; a list holding one empty string would not
    // equal the calls of a run that did nothing.
    std::vector<std::string> want;
    if (!c.expected.empty()) want.push_back(c.expected);
    EXPECT_EQ(calls, want) << c.expected;
  }
}

TEST_F(KindsTest, RunsThatNeedNoLogin) {
  std::vector<std::string> calls;
  ops_.CheckForUpdate = [&](bool force) -> kez::Status {
    calls.push_back(Sprintf("update %v", force));
    return Fail(ErrorKind::Timeout, "no answer");  // the run does not look at it
  };
  ops_.SyncPopularEmailProviders = [&] { calls.push_back("providers"); };
  ops_.TriggerContactPermission = [&](bool force) {
    calls.push_back(Sprintf("permission %v", force));
    return 1;
  };
  ops_.ImportAllContacts = [&](int page) { calls.push_back(Sprintf("import %d", page)); };
  ASSERT_TRUE(CheckVersionUpdateTask(&ctx_).Exec(1));
  // The providers are synced although the update check has just failed, and the run as a whole
  // still succeeds.
  EXPECT_EQ(calls, (std::vector<std::string>{"update false", "providers"}));
  auto next = Rows("CheckVersionUpdateTask");
  ASSERT_EQ(next.size(), 1u) << "the daily check leaves the row for its next run";
  EXPECT_EQ(next[0].Timeout, 60000);
  EXPECT_EQ(next[0].Status, "pending");

  // Nobody logged in: the contact permission is still read, but no import is asked for.
  calls.clear();
  ASSERT_TRUE(ContactsTask(&ctx_).Exec(1));
  EXPECT_EQ(calls, (std::vector<std::string>{"permission false"}));
  EXPECT_TRUE(Drain(requests_.PublishContactRequest).empty());

  // The contact sync job imports only for a named user.
  for (int64_t user : {0, 9}) {
    calls.clear();
    CheckContactsTask job(&ctx_);
    job.UserId = user;
    ASSERT_TRUE(job.Exec(1));
    std::vector<std::string> want;
    // With user 0 not even the permission is read. With 9 the permission comes first and the
    // import then starts at page 1.
    if (user > 0) want = {"permission false", "import 1"};
    EXPECT_EQ(calls, want) << user;
  }
}

}  // namespace
}  // namespace kez::jobs
