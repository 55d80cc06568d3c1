// The outgoing-mail job kinds on a real SQLite file: scheduling with deduplication over waiting,
// running and retrying rows, the stored input text, and what a run hands its operation.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "db/database.h"
#include "jobs/outgoing_kinds.h"
#include "store/kez_email.h"
#include "store/register.h"
#include "support/temp_database.h"
#include "util/log.h"

namespace kez::jobs {
namespace {

// Each test gets its own SQLite file with the task and store tables. A test puts rows into any
// state with AddRow, calls a scheduling function, a query or Exec, and reads the table back with
// Rows(). Functions that take no queue, such as OutgoingAttemptsUsedUp, reach the same file
// through the process-wide db functions.
class OutgoingKindsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetConsole(false);
    temp_db_ = std::make_unique<kez::testing::TempDatabase>("kez-outkinds");
    ASSERT_TRUE(temp_db_->opened());
    ASSERT_TRUE(RegisterTables());
    ASSERT_TRUE(store::RegisterTables());
    // Comes after both RegisterTables calls, since the schema has to include the tables of both
    // modules.
    ASSERT_TRUE(db::SyncSchema());
  }
  void TearDown() override {
    temp_db_.reset();
    log::SetConsole(true);
  }
  // Sorted by Id, so an index is the position in queueing order; the tests below rely on rows[1]
  // being the later row.
  static std::vector<Task> Rows() {
    db::ListQuery q;
    q.sortby = {"Id"};
    q.order = {"asc"};
    // Read without a limit, so that a surplus row cannot be cut off and hide a failed
    // deduplication.
    q.limit = -1;
    auto rows = db::GetAll<Task>(q, db::LimitMode::Uncapped);
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<Task>{};
  }
  // Publishes a row that already has the given status, which spares a test from running a job into
  // that state. The default of 3 attempts is what the scheduling functions give. A failed ASSERT
  // leaves this helper, not the test that called it.
  static void AddRow(const std::string& topic, const std::string& input, const std::string& status, int retry = 3) {
    Task t;
    t.Topic = topic;
    t.Input = input;
    t.Status = status;
    t.Retry = retry;
    TaskQueue q;
    ASSERT_TRUE(q.Publish(t));
  }

  std::unique_ptr<kez::testing::TempDatabase> temp_db_;
  TaskQueue queue_;
};

// Scheduling succeeds in all five cases, so the row count is what tells them apart: a pending,
// running or retry row leaves one, a finished row leaves two. A retry row has to count here
// although CheckTaskInProgress does not count it, or a message waiting for its next attempt would
// be queued twice.
TEST_F(OutgoingKindsTest, ScheduleSkipsAJobWaitingRunningOrRetrying) {
  const std::string input = R"({"EmailId":7})";
  struct Case {
    std::string existing;
    bool queued;
  };
  const Case cases[] = {{kPending, false}, {kRunning, false}, {kRetry, false}, {kSuccess, true}, {kFailed, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.existing);
    // Rows of the previous case have the same topic and input and would decide this one.
    ASSERT_TRUE(db::Exec("DELETE FROM task"));
    // The input must be exactly the text the scheduling function encodes, since a duplicate is
    // found by equal text.
    AddRow("UploadedEmailsTask", input, c.existing);
    ASSERT_TRUE(ScheduleUploadedEmailsTask(queue_, 7));
    auto rows = Rows();
    ASSERT_EQ(rows.size(), c.queued ? 2u : 1u);
    if (c.queued) {
      EXPECT_EQ(rows[1].Status, kPending);
      EXPECT_EQ(rows[1].Input, input);
    }
  }
}

TEST_F(OutgoingKindsTest, StoredInputsRetriesAndTimeouts) {
  // Five calls leave four rows: the third repeats the first. The folder is part of the input, so
  // "sent" and "draft" do not match, and jobs of different topics for the same message stand side
  // by side.
  ASSERT_TRUE(ScheduleCopyToImapFolderTask(queue_, 42, "sent", 1));
  ASSERT_TRUE(ScheduleCopyToImapFolderTask(queue_, 42, "draft", 1));
  ASSERT_TRUE(ScheduleCopyToImapFolderTask(queue_, 42, "sent", 1));
  ASSERT_TRUE(ScheduleUploadedEmailsTask(queue_, 42));
  ASSERT_TRUE(ScheduleSendKezEncryptedEmailTask(queue_, 42));
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 4u) << "the same copy twice is one job; sent and draft are two";
  struct Want {
    std::string topic, input;
    int timeout;
  };
  // In queueing order, with time-outs in milliseconds: 900000 is 15 minutes for a copy or a
  // delivery, 600000 is 10 minutes for the encrypted send.
  const Want want[] = {
      {"CopyToImapFolderTask", R"({"EmailId":42,"Folder":"sent","UpdateStatus":1})", 900000},
      {"CopyToImapFolderTask", R"({"EmailId":42,"Folder":"draft","UpdateStatus":1})", 900000},
      {"UploadedEmailsTask", R"({"EmailId":42})", 900000},
      {"SendKezEncryptedEmailTask", R"({"EmailId":42})", 600000},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].Topic, want[i].topic);
    EXPECT_EQ(rows[i].Input, want[i].input);
    EXPECT_EQ(rows[i].Timeout, want[i].timeout);
    EXPECT_EQ(rows[i].Retry, 3);
    EXPECT_EQ(rows[i].Status, kPending);
  }
}

// The answer is true when a sending job of the message has failed and none is still to run. Rows
// of CopyToImapFolderTask change nothing in either direction, and rows of another message are left
// out by their input.
TEST_F(OutgoingKindsTest, AttemptsAreUsedUpByTheSendingJobsNotByACopy) {
  const std::string deliver = R"({"EmailId":7})";
  const std::string drafts_copy = R"({"EmailId":7,"Folder":"draft","UpdateStatus":0})";
  const std::string sent_copy = R"({"EmailId":7,"Folder":"sent","UpdateStatus":1})";
  struct Row {
    std::string topic, input, status;
  };
  struct Case {
    std::string name;
    std::vector<Row> rows;  // in the order they were queued
    bool used_up;
  };
  const Case cases[] = {
      {"no job", {}, false},
      {"delivery failed for good", {{"UploadedEmailsTask", deliver, kFailed}}, true},
      {"delivery waiting for its retry", {{"UploadedEmailsTask", deliver, kRetry}}, false},
      // The send failed for good and its copy into Drafts waits for a server that is down, or
      // has given up too: the send's attempts are what counts.
      {"drafts copy pending after the failed send",
       {{"UploadedEmailsTask", deliver, kFailed}, {"CopyToImapFolderTask", drafts_copy, kPending}},
       true},
      {"drafts copy retrying after the failed send",
       {{"UploadedEmailsTask", deliver, kFailed}, {"CopyToImapFolderTask", drafts_copy, kRetry}},
       true},
      {"upload failed for good, drafts copy running",
       {{"SendKezEncryptedEmailTask", deliver, kFailed}, {"CopyToImapFolderTask", drafts_copy, kRunning}},
       true},
      {"the user's retry after the failed send",
       {{"UploadedEmailsTask", deliver, kFailed},
        {"CopyToImapFolderTask", drafts_copy, kFailed},
        {"UploadedEmailsTask", deliver, kPending}},
       false},
      // Copies are tried until done; a failed one left by an earlier version says nothing of
      // the send either.
      {"copy into Sent failed", {{"CopyToImapFolderTask", sent_copy, kFailed}}, false},
      {"delivered, copy into Sent retrying",
       {{"UploadedEmailsTask", deliver, kSuccess}, {"CopyToImapFolderTask", sent_copy, kRetry}},
       false},
      {"another message's failed send", {{"UploadedEmailsTask", R"({"EmailId":8})", kFailed}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db::Exec("DELETE FROM task"));
    for (const auto& r : c.rows) AddRow(r.topic, r.input, r.status);
    // The result holds either an answer or a database error, so it is checked before it is read; a
    // failed query must not pass for "attempts left".
    auto used_up = OutgoingAttemptsUsedUp(7);
    ASSERT_TRUE(used_up) << used_up.error().message;
    EXPECT_EQ(*used_up, c.used_up);
  }
}

// A copy waiting out its pause goes at the next firing when it is asked for again, or when its
// account's server answers again; no second row is queued, and other accounts' copies wait on.
TEST_F(OutgoingKindsTest, ACopyWaitingOutItsPauseGoesAtOnceWhenAskedAgain) {
  // A copy's input names just the message, so finding the copies of an account needs stored
  // messages that say which account they belong to.
  auto message_of = [](int64_t account) {
    store::KezEmail e;
    e.Identifier = "m" + std::to_string(account);
    e.EmailAccountId = account;
    EXPECT_TRUE(store::AddKezEmail(e));
    return e.Id;
  };
  const int64_t mine = message_of(1), other = message_of(2);
  auto copy_input = [](int64_t id) {
    return R"({"EmailId":)" + std::to_string(id) + R"(,"Folder":"sent","UpdateStatus":1})";
  };
  auto not_before = [](int64_t id, const std::string& input) {
    auto rows = db::QueryRaw("SELECT not_before FROM task WHERE input = ?", {db::V(input)});
    EXPECT_TRUE(rows && rows->rows.size() == 1u) << id;
    // An empty not_before means the row is due. A missing row therefore gives "?" and not an empty
    // text, which would pass for a row whose pause has ended.
    return rows && !rows->rows.empty() ? std::get<std::string>(rows->rows[0][0]) : std::string("?");
  };
  struct Case {
    std::string name;
    std::function<kez::Status()> hurry;
    bool mine_due, other_due;
  };
  const Case cases[] = {
      {"asked again", [&] { return ScheduleCopyToImapFolderTask(queue_, mine, "sent", 1); }, true, false},
      {"the account's server answers again", [&] { return EndCopyPausesOfAccount(1); }, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db::Exec("DELETE FROM task"));
    for (int64_t id : {mine, other}) {
      AddRow("CopyToImapFolderTask", copy_input(id), kRetry);
      // A date no clock will reach in the test, so the row can become due just by having its pause
      // ended.
      ASSERT_TRUE(db::Exec("UPDATE task SET not_before = '2999-01-01 00:00:00.000' WHERE input = ?",
                           {db::V(copy_input(id))}));
    }
    ASSERT_TRUE(c.hurry());
    EXPECT_EQ(Rows().size(), 2u);
    // The copy of account 1 has its pause cleared, while the copy of account 2 keeps its date in
    // 2999.
    EXPECT_EQ(not_before(mine, copy_input(mine)).empty(), c.mine_due);
    EXPECT_EQ(not_before(other, copy_input(other)).empty(), c.other_due);
  }
  // The copy kind's pause grows from its first to its cap; a full mailbox waits longer, for hours.
  CopyToImapFolderTask kind;
  const std::string away = "imap: connection refused", full = "[OVERQUOTA] Quota exceeded (mailbox for user is full)";
  // The first argument is the number of failures so far: 1 gives the first pause, 2 doubles it,
  // and 100 has to stop at the cap without overflowing on the way. The error text picks the scale,
  // so the quota message starts from a first pause of its own.
  EXPECT_EQ(kind.RetryPause(1, away), kCopyFirstPause);
  EXPECT_EQ(kind.RetryPause(2, away), 2 * kCopyFirstPause);
  EXPECT_EQ(kind.RetryPause(100, away), kCopyPauseCap);
  EXPECT_EQ(kind.RetryPause(1, full), kCopyQuotaFirstPause);
  EXPECT_EQ(kind.RetryPause(100, full), kCopyQuotaPauseCap);
  EXPECT_GE(kCopyQuotaPauseCap, std::chrono::hours(1));
  // No value means there is no retrying until done: the row's Retry count ends the job.
  EXPECT_FALSE(UploadedEmailsTask().RetryPause(1, away)) << "a delivery has its attempts";
}

// Before it calls the operation, a run looks up its message and its own running row. The row's
// remaining attempts decide the second argument: 3 gives false, 1 gives true.
TEST_F(OutgoingKindsTest, RunHandsItsMessageAndAttemptToTheOperation) {
  store::KezEmail e;
  e.Identifier = "x";
  ASSERT_TRUE(store::AddKezEmail(e));
  std::vector<std::pair<int64_t, bool>> calls;
  Operations ops;
  ops.SendEmailFromDraft = [&](int64_t id, bool last) {
    calls.emplace_back(id, last);
    // The failure of the operation must come back out of Exec, since the queue decides on a retry
    // by that result.
    return Status(Fail(ErrorKind::Network, "down"));
  };
  JobContext ctx;
  // The operations are enough: a delivery run needs neither the channels nor the queue of the
  // context.
  ctx.ops = &ops;
  struct Case {
    std::string name;
    int64_t email_id;
    int running_retry;  // 0: no running row
    bool called, last, ok;
  };
  // A blank id and an id with no message both end in success without a call. A failure there would
  // spend attempts on something that cannot be sent.
  const Case cases[] = {
      {"start-up row", 0, 0, false, false, true},
      {"message gone", e.Id + 100, 0, false, false, true},
      {"first attempt", e.Id, 3, true, false, false},
      {"final attempt", e.Id, 1, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db::Exec("DELETE FROM task"));
    calls.clear();
    // Exec is called directly, without a consume pass to claim a row, so the running row it looks
    // for is put there by hand.
    if (c.running_retry) AddRow("UploadedEmailsTask", "{\"EmailId\":" + std::to_string(c.email_id) + "}", kRunning, c.running_retry);
    UploadedEmailsTask job(&ctx);
    job.EmailId = c.email_id;
    Status st = job.Exec(1);
    EXPECT_EQ(static_cast<bool>(st), c.ok);
    ASSERT_EQ(calls.size(), c.called ? 1u : 0u);
    if (c.called) {
      EXPECT_EQ(calls[0].first, c.email_id);
      EXPECT_EQ(calls[0].second, c.last);
    }
  }
  UploadedEmailsTask unbound;
  EXPECT_FALSE(unbound.BodyBound());
  // The missing context is noticed before the blank EmailId, which by itself would end in success
  // like the start-up row above.
  EXPECT_FALSE(unbound.Exec(1));
}

}  // namespace
}  // namespace kez::jobs
