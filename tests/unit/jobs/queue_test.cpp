// The job queue on a real SQLite file: the JSON form of rows, claiming by overlapping passes,
// retries, time-outs of still-running jobs, the reset of rows left by a dead process,
// deduplication and the clean-ups.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <latch>
#include <map>
#include <mutex>
#include <thread>

#include "db/database.h"
#include "support/temp_database.h"
#include "db/entity.h"
#include "jobs/task.h"
#include "util/log.h"
#include "util/text.h"
#include "support/fake_clock.h"
#include "support/loaded_wait.h"

namespace kez::jobs {
namespace {

using namespace std::chrono_literals;

// A small job kind with one field of every type.
struct SampleJob : MsgQ {
  // Fields() hands out pointers to these members, so their defaults are what a row leaves in place
  // when it does not mention them.
  std::string Name;
  int64_t Count = 0;
  bool On = false;
  std::string Note;
  // Succeeds without doing anything, so a failed row of this kind can come only from the handling
  // around it, such as decoding.
  kez::Status Exec(uint64_t) override { return Ok(); }
  std::unique_ptr<MsgQ> New() const override { return std::make_unique<SampleJob>(); }
  std::string TaskSpec() const override { return "0/5 * * * * *"; }
  // 45 seconds, stored in the row when publishing gives no time-out of its own.
  int64_t Timeout() const override { return 45000; }
  std::string Topic() const override { return "SampleJob"; }
  // Encoding reads and decoding writes through these pointers, so the list is valid just as long
  // as the job it came from. Its order is the order of the fields in the stored text.
  std::vector<FieldRef> Fields() override { return {{"Name", &Name}, {"Count", &Count}, {"On", &On}, {"Note", &Note}}; }
};

// The queue takes the time for row ages and retry pauses from clock_, so a test moves hours by
// Advance without sleeping. The time-out of a running attempt still passes in real time. A test
// adds rows with AddRow, runs passes with Consume or MsgQConsume, and reads the outcome back with
// Row.
class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetConsole(false);
    temp_db_ = std::make_unique<kez::testing::TempDatabase>("kez-jobs");
    ASSERT_TRUE(temp_db_->opened());
    ASSERT_TRUE(RegisterTables());
    ASSERT_TRUE(db::SyncSchema());
    // A whole second, because UtcText writes ".000" for the milliseconds and the tests compare its
    // text with what the queue stored.
    clock_ = std::make_shared<FakeClock>(std::chrono::system_clock::time_point{std::chrono::seconds(1700000000)});
    queue_ = std::make_unique<TaskQueue>(clock_);
  }
  void TearDown() override {
    // The queue goes before the database it works on.
    queue_.reset();
    temp_db_.reset();
    log::SetConsole(true);
  }

  // Formats a time as the rows store it, in UTC. The milliseconds are a fixed ".000", which holds
  // as long as the fake clock moves in whole seconds.
  static std::string UtcText(std::chrono::system_clock::time_point t) {
    std::time_t s = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&s, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S.000", &tm);
    return buf;
  }

  // Writes the row directly, without Publish, so it can have a worker and a past that published
  // rows do not start with. Returns the new Id, or 0 after recording a failure.
  int64_t AddRow(const std::string& topic, const std::string& status, int timeout, int retry, uint64_t worker = 0,
                 std::string input = "{}", std::chrono::seconds age = 0s) {
    Task t;
    t.Topic = topic;
    t.Status = status;
    t.Timeout = timeout;
    t.Retry = retry;
    t.Input = std::move(input);
    t.WorkerId = worker;
    // With an age of 61s the row looks last touched 61 seconds before the fake clock's present.
    t.Created = t.Updated = UtcText(clock_->Now() - age);
    auto id = db::Add(t);
    EXPECT_TRUE(id);
    return id ? *id : 0;
  }

  // Reads the row anew on each call, so a test sees what a pass on another thread has written. A
  // missing row records a failure and gives a blank Task.
  Task Row(int64_t id) {
    auto t = db::GetById<Task>(id);
    EXPECT_TRUE(t) << id;
    return t ? *t : Task{};
  }

  // Waits (bounded) until the row reaches the status; the queue's threads write it.
  bool WaitForStatus(int64_t id, const std::string& status) {
    // Looks every 5 ms in real time and returns as soon as the status is there, so the generous
    // bound costs time just when the test is about to fail.
    return kez::testing::WaitForSignal([&] { return Row(id).Status == status; }, kez::testing::kLoadedWait, 5ms);
  }

  std::unique_ptr<kez::testing::TempDatabase> temp_db_;
  std::shared_ptr<FakeClock> clock_;
  std::unique_ptr<TaskQueue> queue_;
};

TEST_F(QueueTest, PublishedRowHoldsTheRecordAsCompactJsonInFieldOrder) {
  SampleJob job;
  job.Name = "a<b>&\"c\"";
  job.Count = -3;
  job.On = true;
  job.Note = "line\nnext";
  ASSERT_TRUE(queue_->MsgQPublishWithRetry(job, std::chrono::milliseconds(30500), 5));
  auto rows = db::GetAll<Task>({}, db::LimitMode::Uncapped);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  const Task& t = rows->front();
  EXPECT_EQ(t.Input, R"({"Name":"a\u003cb\u003e\u0026\"c\"","Count":-3,"On":true,"Note":"line\nnext"})");
  EXPECT_EQ(t.Topic, "SampleJob");
  EXPECT_EQ(t.Status, "pending");
  // The explicit 30500 ms wins over the kind's own 45000, and the half second is not rounded away.
  EXPECT_EQ(t.Timeout, 30500);
  EXPECT_EQ(t.Retry, 5);
  EXPECT_EQ(t.WorkerId, 0u);
  EXPECT_EQ(t.Created, UtcText(clock_->Now()));

  SampleJob plain;
  ASSERT_TRUE(queue_->MsgQPublish(plain));
  // The table was empty at the start, so the second row has the Id right after the first.
  auto second = db::GetById<Task>(rows->front().Id + 1);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Input, R"({"Name":"","Count":0,"On":false,"Note":""})");
  EXPECT_EQ(second->Timeout, 45000);
  EXPECT_EQ(second->Retry, 0);
}

TEST_F(QueueTest, DecodingFillsFieldsAndRejectsWrongTypes) {
  struct Case {
    std::string input;
    bool ok;
    std::string name;
    int64_t count;
    bool on;
  };
  // A missing field and a null keep the default, and an unknown field is skipped even when it
  // holds an array. Nothing is converted: "7" is no number, 1 is no bool and 1.5 is no integer.
  // The text must also be one complete object.
  const std::vector<Case> cases = {
      {R"({"Name":"x\u003cy","Count":7,"On":true,"Note":""})", true, "x<y", 7, true},
      {R"({"Count":2,"Other":[1,2]})", true, "", 2, false},
      {R"({"Name":null,"Count":1})", true, "", 1, false},
      {R"({"Count":"7"})", false, "", 0, false},
      {R"({"On":1})", false, "", 0, false},
      {R"({"Count":1.5})", false, "", 0, false},
      {R"([1,2])", false, "", 0, false},
      {R"({"Name":"x")", false, "", 0, false},
  };
  for (const auto& c : cases) {
    SampleJob job;
    auto st = DecodeJob(c.input, job);
    EXPECT_EQ(static_cast<bool>(st), c.ok) << c.input;
    // A refused input gives no promise about fields filled before the error, so they are not
    // compared.
    if (!c.ok) continue;
    EXPECT_EQ(job.Name, c.name) << c.input;
    EXPECT_EQ(job.Count, c.count) << c.input;
    EXPECT_EQ(job.On, c.on) << c.input;
  }
}

TEST_F(QueueTest, OverlappingPassesNeverTakeTheSameRow) {
  constexpr int kRows = 40;
  // A different N makes each input unique, so the map below can count runs row by row.
  for (int i = 0; i < kRows; ++i) AddRow("Busy", "pending", 60000, 0, 0, Sprintf("{\"N\":%d}", i));
  std::mutex mu;
  std::map<std::string, int> runs;
  JobFn fn = [&](const std::string& input, uint64_t) -> kez::Status {
    std::this_thread::sleep_for(1ms);  // keep passes overlapping
    // Taken after the sleep: holding it while sleeping would make the jobs wait for one another
    // and remove the overlap. It is needed because the passes call fn from several threads.
    std::lock_guard lk(mu);
    ++runs[input];
    return Ok();
  };
  std::atomic<int> succeeded{0};
  constexpr int kThreads = 8;
  std::latch go(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // Holds each thread until all eight are there, so the first passes start together.
      go.arrive_and_wait();
      for (int pass = 0; pass < 10; ++pass) {
        auto n = queue_->Consume("Busy", fn, 2);
        ASSERT_TRUE(n) << n.error().message;
        succeeded += *n;
      }
    });
  }
  for (auto& t : threads) t.join();
  // Consume returns how many jobs succeeded in that pass. The sum over 80 passes must be 40, so
  // each row was counted by one pass.
  EXPECT_EQ(succeeded.load(), kRows);
  ASSERT_EQ(runs.size(), static_cast<size_t>(kRows));
  for (auto& [input, n] : runs) EXPECT_EQ(n, 1) << input;
  // A finished row must also have given up its worker, so the count asks for WorkerId 0 together
  // with the status.
  auto left = db::Count<Task>({{"Status", db::V("success")}, {"WorkerId", db::V(int64_t{0})}});
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, kRows);
}

TEST_F(QueueTest, TwoPassesAtOnceWithOneRowRunItOnce) {
  AddRow("Single", "pending", 60000, 0);
  std::atomic<int> calls{0};
  JobFn fn = [&](const std::string&, uint64_t) -> kez::Status {
    ++calls;
    return Ok();
  };
  std::latch go(2);
  int results[2] = {-1, -1};
  // A pass that fails outright gives -1, so the sum checked below is 1 only if one pass ran the
  // row and the other ended normally with 0.
  std::thread a([&] { go.arrive_and_wait(); results[0] = queue_->Consume("Single", fn, 1).value_or(-1); });
  std::thread b([&] { go.arrive_and_wait(); results[1] = queue_->Consume("Single", fn, 1).value_or(-1); });
  a.join();
  b.join();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(results[0] + results[1], 1);
}

TEST_F(QueueTest, AKindWithoutRowsEndsAtTheClaim) {
  SampleJob kind;
  auto n = queue_->MsgQConsume(kind);
  ASSERT_TRUE(n);
  // Finding nothing to claim is a normal end with 0 and not an error.
  EXPECT_EQ(*n, 0);
}

TEST_F(QueueTest, FailedAttemptsRetryUntilNoneAreLeft) {
  struct Case {
    int retry;
    std::vector<std::string> statuses;  // after each pass
  };
  // Each failure takes one from Retry, and the row is failed once nothing is left: 3 goes to 2, 1
  // and 0, giving retry, retry, failed. Both 1 and 0 allow a single run and end at 0 and -1.
  const std::vector<Case> cases = {
      {3, {"retry", "retry", "failed"}},
      {1, {"failed"}},
      {0, {"failed"}},
  };
  JobFn failing = [](const std::string&, uint64_t) -> kez::Status { return Fail("mailbox gone"); };
  for (const auto& c : cases) {
    // A topic for each case keeps a pass from claiming the rows of the others.
    const std::string topic = Sprintf("Failing%d", c.retry);
    int64_t id = AddRow(topic, "pending", 60000, c.retry);
    for (const auto& want : c.statuses) {
      auto n = queue_->Consume(topic, failing);
      ASSERT_TRUE(n);
      // The row was claimed and run, but the count covers successes alone.
      EXPECT_EQ(*n, 0);
      EXPECT_EQ(Row(id).Status, want) << topic;
      EXPECT_EQ(Row(id).WorkerId, 0u);
    }
    // A finished row is never claimed again.
    auto n = queue_->Consume(topic, failing);
    ASSERT_TRUE(n);
    // A failed run gives 0 as well, so this alone does not show that nothing ran. The log and
    // Retry checked below would have changed with another run.
    EXPECT_EQ(*n, 0);
    Task t = Row(id);
    std::string log;
    for (size_t i = 0; i < c.statuses.size(); ++i) log += "mailbox gone\n";
    EXPECT_EQ(t.Log, log) << topic;
    EXPECT_EQ(t.Retry, c.retry - static_cast<int>(c.statuses.size())) << topic;
  }
}

// A kind that is retried until done: past its row's attempts, each retry after a pause that
// doubles up to its cap, and not claimed before the pause is over.
TEST_F(QueueTest, ARowRetriedUntilDoneWaitsAGrowingPauseAndIsNeverFailed) {
  const std::string topic = "UntilDone";
  int64_t id = AddRow(topic, "pending", 60000, 3);
  int runs = 0;
  bool succeed = false;
  JobFn job = [&](const std::string&, uint64_t) -> kez::Status {
    ++runs;
    if (succeed) return Ok();
    return Fail("server away");
  };
  // A pause returned from here sends the row back to wait and leaves its attempts alone, unlike a
  // pass without a PauseFn.
  PauseFn pause = [](int failures, const std::string& last_error) -> std::optional<std::chrono::milliseconds> {
    EXPECT_EQ(last_error, "server away");
    return GrowingPause(failures, 5s, 40s);
  };
  // GrowingPause starts at 5s and doubles to 10s, 20s and 40s, where the cap holds it. Six
  // failures are twice the three attempts of the row, so the count plainly does not end it.
  const std::chrono::seconds want[] = {5s, 10s, 20s, 40s, 40s, 40s};
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(queue_->Consume(topic, job, 1, pause));
    EXPECT_EQ(runs, static_cast<int>(i) + 1);
    Task t = Row(id);
    EXPECT_EQ(t.Status, "retry");
    EXPECT_EQ(t.Retry, 3) << "its attempts are not what ends it";
    EXPECT_EQ(t.NotBefore, UtcText(clock_->Now() + want[i]));
    // Not yet due: a firing just before the pause ends leaves it waiting.
    clock_->Advance(want[i] - 1s);
    ASSERT_TRUE(queue_->Consume(topic, job, 1, pause));
    EXPECT_EQ(runs, static_cast<int>(i) + 1);
    // Together with the step above this adds up to the full pause, so the next round starts
    // exactly at NotBefore, and the row must be due at that moment.
    clock_->Advance(1s);
  }
  // Ending the pause makes it due at once.
  clock_->Advance(-1s);
  // The clock has just been set one second back into the last pause, so the success below can come
  // only from this call. The row is found by topic and input; "{}" is what AddRow stores by
  // default.
  ASSERT_TRUE(EndRetryPause(topic, "{}"));
  succeed = true;
  auto n = queue_->Consume(topic, job, 1, pause);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(Row(id).Status, "success");
  std::string log;
  for (size_t i = 0; i < std::size(want); ++i) log += "server away\n";
  // Six failures leave six lines, and the success adds none.
  EXPECT_EQ(Row(id).Log, log);
}

TEST_F(QueueTest, UndecodableInputIsAFailedAttempt) {
  // "many" cannot be read into Count. With Retry 0 this first failed attempt is also the last.
  int64_t id = AddRow("SampleJob", "pending", 60000, 0, 0, R"({"Count":"many"})");
  SampleJob kind;
  auto n = queue_->MsgQConsume(kind);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
  Task t = Row(id);
  EXPECT_EQ(t.Status, "failed");
  // The log names the field that could not be read, which is what a maintainer needs to find the
  // bad row.
  EXPECT_NE(t.Log.find("Count"), std::string::npos) << t.Log;
}

TEST_F(QueueTest, TimedOutJobIsRecordedButNotHandedOutWhileItRuns) {
  // 20 ms is short enough to run out while the first call is held at the latch, and 3 attempts
  // leave room for the later pass.
  int64_t id = AddRow("Slow", "pending", 20, 3);
  std::atomic<int> calls{0};
  std::latch release(1);
  JobFn fn = [&](const std::string&, uint64_t) -> kez::Status {
    // Just the first call waits; the one made after the release returns at once.
    if (++calls == 1) release.wait();
    return Ok();
  };
  Result<int> first = 0;
  std::thread a([&] { first = queue_->Consume("Slow", fn); });
  ASSERT_TRUE(WaitForStatus(id, "retry"));
  Task t = Row(id);
  EXPECT_EQ(t.Log, "execute task timeout\n");
  // The time-out costs one attempt, 3 to 2, just as a returned failure does.
  EXPECT_EQ(t.Retry, 2);
  // The status already says retry, but the worker id stays on the row while the job runs, and it
  // marks the row as still taken.
  EXPECT_NE(t.WorkerId, 0u);
  // The 20 ms can run out before a loaded machine has started the attempt at all: the check below
  // counts calls only once the held attempt is under way.
  ASSERT_TRUE(kez::testing::WaitForSignal([&] { return calls.load() == 1; }, kez::testing::kLoadedWait, 5ms));

  // However late it is, another pass neither claims nor frees the row of a job still running.
  clock_->Advance(std::chrono::hours(2));
  // Two hours is far beyond the 40 ms, twice the time-out, after which the row of a dead worker is
  // put back.
  auto second = queue_->Consume("Slow", fn);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, 0);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(Row(id).Status, "retry");

  release.count_down();
  a.join();
  ASSERT_TRUE(first);
  // The job did return success in the end, but its attempt had already been recorded as timed out,
  // so the pass does not count it.
  EXPECT_EQ(*first, 0);
  t = Row(id);
  EXPECT_EQ(t.Status, "retry");  // the late success changes nothing
  // With the job over, the worker is cleared, and the next pass can claim the row.
  EXPECT_EQ(t.WorkerId, 0u);

  // The row's 20 ms timed out the held attempt above; the next one returns at once and only has to
  // end within its bound, so it gets a bound a busy machine cannot run into.
  ASSERT_TRUE(db::Exec("UPDATE task SET timeout = ? WHERE id = ?",
                       {db::V(static_cast<int64_t>(
                            std::chrono::duration_cast<std::chrono::milliseconds>(kez::testing::kLoadedWait).count())),
                        db::V(id)}));
  auto third = queue_->Consume("Slow", fn);
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, 1);
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(Row(id).Status, "success");
  EXPECT_EQ(Row(id).Log, "execute task timeout\n");
}

TEST_F(QueueTest, RowsOfADeadWorkerGoBackAfterTwiceTheirTimeout) {
  struct Case {
    std::string status;
    std::chrono::seconds age;
    bool reset;
  };
  // The time-out is 30000 ms, so the limit is 60 seconds since the last update: a row aged 61s
  // goes back, one aged 59s stays. Rows in retry follow the same rule as long as they still carry
  // a worker.
  const std::vector<Case> cases = {
      {"running", 61s, true},
      {"running", 59s, false},
      {"running", 3600s, true},
      {"retry", 61s, true},  // a timed-out row whose process died before the job ended
      {"retry", 59s, false},
  };
  std::atomic<int> calls{0};
  JobFn fn = [&](const std::string&, uint64_t) -> kez::Status {
    ++calls;
    return Ok();
  };
  int k = 0;
  for (const auto& c : cases) {
    const std::string topic = Sprintf("Dead%d", k++);
    // The worker id belongs to no attempt running in this test, as if the process that claimed the
    // row were gone.
    int64_t id = AddRow(topic, c.status, 30000, 2, 987654321, "{}", c.age);
    // The counter runs on over all cases, so each case compares with its value from before the
    // pass.
    int before = calls;
    auto n = queue_->Consume(topic, fn);
    ASSERT_TRUE(n);
    Task t = Row(id);
    if (c.reset) {
      // The same pass frees the row and runs it; no second firing is needed.
      EXPECT_EQ(*n, 1) << topic;
      EXPECT_EQ(calls - before, 1) << topic;
      EXPECT_EQ(t.Status, "success") << topic;
      EXPECT_EQ(t.Retry, 2) << topic;  // the crash costs no attempt
    } else {
      EXPECT_EQ(*n, 0) << topic;
      EXPECT_EQ(t.Status, c.status) << topic;
      // A row that is not yet old enough keeps its owner, so a worker that is merely slow does not
      // lose it.
      EXPECT_EQ(t.WorkerId, 987654321u) << topic;
    }
  }
}

TEST_F(QueueTest, RowOfARunningAttemptIsNotResetHoweverOld) {
  int64_t id = AddRow("Long", "pending", 60000, 0);
  std::latch started(1), release(1);
  std::atomic<int> calls{0};
  JobFn fn = [&](const std::string&, uint64_t) -> kez::Status {
    if (++calls == 1) {
      started.count_down();
      release.wait();
    }
    return Ok();
  };
  Result<int> first = 0;
  std::thread a([&] { first = queue_->Consume("Long", fn); });
  // Until the job has started, the row could still be pending with worker 0, and the checks below
  // would say nothing about a running attempt.
  started.wait();
  uint64_t worker = Row(id).WorkerId;
  EXPECT_NE(worker, 0u);

  // Ten minutes against a limit of two, twice the 60-second time-out: age alone would put this row
  // back. The attempt itself does not time out, because its 60 seconds pass in real time.
  clock_->Advance(std::chrono::minutes(10));
  auto second = queue_->Consume("Long", fn);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, 0);
  EXPECT_EQ(Row(id).Status, "running");
  EXPECT_EQ(Row(id).WorkerId, worker);

  release.count_down();
  a.join();
  // Unlike a timed-out attempt, this one ended within its bound, so its success counts and is
  // written to the row.
  EXPECT_EQ(*first, 1);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(Row(id).Status, "success");
}

TEST_F(QueueTest, CheckTaskInProgressCountsPendingAndRunningRowsOfEqualInput) {
  const std::string input = R"({"Name":"CheckEmail Task","FetchInterval":0})";
  struct Case {
    std::vector<std::pair<std::string, std::string>> rows;  // status, input
    bool expected;
  };
  // A single pending or running row is enough, and two give the same answer. Retry, success and
  // failed rows do not count. In the last case the JSON means the same, but the space after the
  // comma makes it another text and so another job.
  const std::vector<Case> cases = {
      {{}, false},
      {{{"pending", input}}, true},
      {{{"running", input}}, true},
      {{{"running", input}, {"running", input}}, true},
      {{{"retry", input}}, false},
      {{{"success", input}, {"failed", input}}, false},
      {{{"pending", R"({"Name":"CheckEmail Task", "FetchInterval":0})"}}, false},
  };
  int k = 0;
  for (const auto& c : cases) {
    const std::string topic = Sprintf("Dedupe%d", k++);
    for (auto& [status, in] : c.rows) AddRow(topic, status, 1000, 0, 0, in);
    // Equal input under another topic is present in each case; the cases that expect false show
    // that it is not counted.
    AddRow("Other" + topic, "pending", 1000, 0, 0, input);
    auto r = queue_->CheckTaskInProgress(topic, input);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.expected) << topic;
  }
}

TEST_F(QueueTest, StartUpCleanUpKeepsUnfinishedOutgoingMailRows) {
  struct Case {
    std::string topic, status;
    bool kept;
  };
  // Outgoing mail rows stay in every listed status except success, even failed ones. Rows of the
  // other topics go whether pending, running or failed.
  const std::vector<Case> cases = {
      {"UploadedEmailsTask", "failed", true},      {"UploadedEmailsTask", "pending", true},
      {"SendKezEncryptedEmailTask", "running", true}, {"CopyToImapFolderTask", "retry", true},
      {"CopyToImapFolderTask", "success", false},  {"EmailsTask", "pending", false},
      {"CheckEmailTask", "running", false},        {"ContactsTask", "failed", false},
  };
  std::vector<int64_t> ids;
  for (const auto& c : cases) ids.push_back(AddRow(c.topic, c.status, 1000, 0));
  queue_->RemoveAllPendingBackgroundTasks();
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(static_cast<bool>(db::GetById<Task>(ids[i])), cases[i].kept) << cases[i].topic << " " << cases[i].status;
  }

  // Four rows outlived the clean-up, and two of them are of this topic, so two remain.
  queue_->RemoveSpecificBackgroundTasks("UploadedEmailsTask");
  // A failed count gives -1, which cannot be mistaken for the 0 expected after the last clean-up.
  EXPECT_EQ(db::Count<Task>({}).value_or(-1), 2);
  queue_->RemoveAllBackgroundTasks();
  EXPECT_EQ(db::Count<Task>({}).value_or(-1), 0);
}

}  // namespace
}  // namespace kez::jobs
