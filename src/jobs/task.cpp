// The job queue on the task table: rows, the JSON form of job records, consume passes,
// attempts under time-outs, deduplication and clean-ups.
#include "jobs/task.h"

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <nlohmann/json.hpp>
#include <thread>

#include "db/database.h"
#include "util/ids.h"
#include "util/log.h"
#include "util/text.h"

namespace kez::jobs {
namespace {

using ordered_json = nlohmann::ordered_json;
using std::chrono::milliseconds;

// Keeps jobs as rows of the task table and runs them. Publishing turns a job record into JSON text
// and inserts a pending row. A consume pass takes a new worker id, frees stale rows, claims due
// ones by writing its id into them, and runs each on its own thread, which writes the outcome
// back. A worker_id of 0 means that nobody holds the row, and claiming depends on it. The set
// live_, guarded by mu_, names the passes still at work in this process, so a pass enters itself
// there before it touches rows. The clean-ups change the table alone and stop no running job.
constexpr int kOutcomeWrites = 3;
// The failures a row retried until done keeps in its log.
constexpr int kLoggedFailures = 16;

// Text form of a row for the error logs when its outcome or release cannot be written. It carries
// the whole input and log but leaves out NotBefore.
std::string TaskText(const Task& t) {
  return Sprintf("{%d %s %s %d %d %s %d %s %s %q}", t.Id, t.Topic, t.Status, t.Timeout, t.Retry, t.Input,
                 t.WorkerId, t.Created, t.Updated, t.Log);
}

// Worker ids are unsigned but are bound as signed 64-bit integers, so an id above 2^63-1 is bound
// as a negative number. Equality still works because the statements here that bind a worker id all
// go through this conversion.
db::Value WorkerValue(uint64_t w) { return db::V(static_cast<int64_t>(w)); }

}  // namespace

// The static is built on the first call, and C++ guarantees a single initialisation even when
// threads race to it. The index on Topic and Status fits the filters of the claim and of the read
// that follows it.
const db::Table<Task>& Task::Table() {
  static const auto t = db::Table<Task>("task")
                            .Col("Id", &Task::Id)
                            .Col("Topic", &Task::Topic)
                            .Col("Status", &Task::Status)
                            .Col("Timeout", &Task::Timeout)
                            .Col("Retry", &Task::Retry)
                            .Col("Input", &Task::Input)
                            .Col("WorkerId", &Task::WorkerId, {.size = 255, .unique = false, .bigint = true, .def = std::nullopt})
                            .Col("Created", &Task::Created)
                            .Col("Updated", &Task::Updated)
                            .Col("Log", &Task::Log)
                            .Col("NotBefore", &Task::NotBefore)
                            .Index({"Topic", "Status"});
  return t;
}

kez::Status RegisterTables() { return db::Register(Task::Table()); }

// Fields() hands out pointers into the job, and the visit copies each value under its field's
// name. The ordered object keeps insertion order, so equal parameters of one kind give identical
// text. CheckTaskInProgress and EndRetryPause need that, since they compare the input as plain
// text.
Result<std::string> EncodeJob(MsgQ& job) {
  ordered_json j = ordered_json::object();
  for (const FieldRef& f : job.Fields()) {
    std::visit([&](auto* p) { j[f.name] = *p; }, f.ptr);
  }
  std::string text;
  try {
    // An indent of -1 gives compact text, and non-ASCII characters are written as they are. With
    // the replace handler, invalid UTF-8 becomes U+FFFD instead of making dump throw.
    text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return Fail(ErrorKind::Invalid, e.what());
  }
  // These characters only occur inside strings, so replacing them everywhere is safe.
  text = ReplaceAll(std::move(text), "<", "\\u003c");
  text = ReplaceAll(std::move(text), ">", "\\u003e");
  text = ReplaceAll(std::move(text), "&", "\\u0026");
  text = ReplaceAll(std::move(text), "\xE2\x80\xA8", "\\u2028");
  text = ReplaceAll(std::move(text), "\xE2\x80\xA9", "\\u2029");
  return text;
}

// Walks the job's own fields rather than the members of the input, which is why unknown members go
// unnoticed. The type of each field pointer decides which JSON type is accepted.
kez::Status DecodeJob(const std::string& input, MsgQ& job) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(input);
  } catch (const std::exception& e) {
    return Fail(ErrorKind::Parse, Sprintf("cannot decode the input of %s: %s", job.Topic(), e.what()));
  }
  if (!j.is_object()) return Fail(ErrorKind::Parse, Sprintf("cannot decode the input of %s: not an object", job.Topic()));
  for (const FieldRef& f : job.Fields()) {
    auto it = j.find(f.name);
    if (it == j.end() || it->is_null()) continue;
    const auto& v = *it;
    bool ok = std::visit(
        [&](auto* p) {
          using T = std::remove_pointer_t<decltype(p)>;
          if constexpr (std::is_same_v<T, bool>) {
            if (!v.is_boolean()) return false;
            *p = v.get<bool>();
          } else if constexpr (std::is_same_v<T, int64_t>) {
            // No conversion between number forms: 5 is accepted, while 5.0 is a floating-point
            // number in JSON terms here and is refused.
            if (!v.is_number_integer()) return false;
            *p = v.get<int64_t>();
          } else {
            if (!v.is_string()) return false;
            *p = v.get<std::string>();
          }
          return true;
        },
        f.ptr);
    // Fields handled before the bad one have already been written, so after an error the job is
    // partly filled and should be dropped, as MsgQConsume does.
    if (!ok) {
      return Fail(ErrorKind::Parse, Sprintf("cannot decode the input of %s: field %s has the wrong type", job.Topic(), f.name));
    }
  }
  return Ok();
}

TaskQueue::TaskQueue(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

std::chrono::milliseconds GrowingPause(int failures, std::chrono::milliseconds first, std::chrono::milliseconds cap) {
  std::chrono::milliseconds p = first;
  // The first failure gets `first` itself. With first 1000 ms, cap 5000 ms and 4 failures, p goes
  // 2000, 4000, 8000 and the result is cut to 5000. Stopping once p reaches the cap also keeps a
  // large failure count from doubling p on and on.
  for (int i = 1; i < failures && p < cap; ++i) p *= 2;
  return std::min(p, cap);
}

std::string TaskQueue::NowText(milliseconds ahead) const {
  std::shared_ptr<Clock> c;
  {
    // The lock covers just the copy of the pointer; the clock itself is asked outside it.
    std::lock_guard lk(mu_);
    c = clock_;
  }
  auto now = c->Now() + ahead;
  auto ms = std::chrono::duration_cast<milliseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  // Division rounds toward zero, so times before 1970 need one second less. For ms = -1, secs
  // becomes -1 and the fraction below becomes 999, giving 23:59:59.999 of the day before the
  // epoch.
  if (ms % 1000 < 0) --secs;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  // The fraction is padded to three digits, so texts have a fixed width and sort in time order.
  // The claim relies on this when it compares not_before with the current time as text.
  return Sprintf("%s.%03d", buf, ((ms % 1000) + 1000) % 1000);
}

kez::Status TaskQueue::Publish(Task& task) {
  task.Created = task.Updated = NowText();
  auto id = db::Add(task);
  if (!id) return Fail(id.error());
  return Ok();
}

kez::Status TaskQueue::MsgQPublish(MsgQ& job) {
  // With 0 attempts the row still runs once: ConsumeRow counts the attempts down after a failure,
  // not before the run. Unless the kind answers a retry pause, that first failure is final.
  return MsgQPublishWithRetry(job, milliseconds(job.Timeout()), 0);
}

kez::Status TaskQueue::MsgQPublishWithRetry(MsgQ& job, milliseconds timeout, int attempts) {
  auto input = EncodeJob(job);
  if (!input) return Fail(input.error());
  Task t;
  t.Topic = job.Topic();
  t.Status = kPending;
  t.Timeout = static_cast<int>(timeout.count());
  t.Retry = attempts;
  t.Input = std::move(*input);
  return Publish(t);
}

Result<int> TaskQueue::Consume(const std::string& topic, const JobFn& fn, int limit, const PauseFn& pause) {
  if (limit < 1) limit = 1;
  const uint64_t worker = NewWorkerId();
  // An id of 0 would make a claimed row look unowned, so the pass cannot go on with it.
  if (worker == 0) return Fail(ErrorKind::Generic, "cannot make a worker id");

  std::set<uint64_t> live;
  {
    // Entering the id and copying the set happen under one lock, so the copy holds this pass and
    // the others active at that moment. The guard below takes the id out again on every return
    // path.
    std::lock_guard lk(mu_);
    live_.insert(worker);
    live = live_;
  }
  struct LiveGuard {
    TaskQueue* q;
    uint64_t w;
    ~LiveGuard() {
      std::lock_guard lk(q->mu_);
      q->live_.erase(w);
    }
  } guard{this, worker};

  // Rows of workers that are gone (a pass of an earlier process) go back to the queue once
  // they were last written more than twice their time-out ago. A worker of this process is
  // still running its attempt, and its rows are left alone whatever their age.
  {
    // A running row goes back to pending. A row in retry that still has an owner is one whose job
    // overran its time-out; it stays in retry and just loses the owner, so its pause still counts.
    // With a time-out of 30000 ms, a row qualifies once more than 60000 ms have passed since
    // `updated`.
    std::string sql =
        "UPDATE task SET status = CASE status WHEN 'running' THEN ? ELSE status END, worker_id = 0 "
        "WHERE topic = ? AND (status = ? OR (status = 'retry' AND worker_id <> 0)) "
        "AND CAST((julianday(?) - julianday(updated)) * 86400000 AS INTEGER) - timeout > timeout";
    db::Params params = {db::V(kPending), db::V(topic), db::V(kRunning), db::V(NowText())};
    if (!live.empty()) {
      sql += " AND worker_id NOT IN (";
      bool first = true;
      // Placeholders and parameters are added in step, after the four fixed ones, because binding
      // goes by position.
      for (uint64_t w : live) {
        sql += first ? "?" : ", ?";
        first = false;
        params.push_back(WorkerValue(w));
      }
      sql += ")";
    }
    // A failure here is just logged: rows that are already free can still be claimed.
    if (auto r = db::Exec(sql, params); !r) {
      log::Error("update dead running task to waiting failed: %s", r.error().message);
    }
  }

  // A row waiting out a retry pause is not due yet.
  const std::string now = NowText();
  // Choosing and marking happen in a single statement, so two passes cannot take the same row. The
  // inner select is there to apply the limit. Requiring worker_id = 0 keeps out rows whose
  // timed-out job is still running.
  auto claimed = db::Exec(
      "UPDATE task SET status = ?, worker_id = ? WHERE topic = ? AND worker_id = 0 AND status IN (?, ?) "
      "AND (not_before = '' OR not_before IS NULL OR not_before <= ?) "
      "AND id IN (SELECT id FROM task WHERE topic = ? AND worker_id = 0 AND status IN (?, ?) "
      "AND (not_before = '' OR not_before IS NULL OR not_before <= ?) LIMIT ?)",
      {db::V(kRunning), WorkerValue(worker), db::V(topic), db::V(kPending), db::V(kRetry), db::V(now), db::V(topic),
       db::V(kPending), db::V(kRetry), db::V(now), db::V(static_cast<int64_t>(limit))});
  if (!claimed) return Fail(claimed.error());
  if (*claimed <= 0) return 0;

  auto rows = db::Query<Task>("SELECT * FROM task WHERE topic = ? AND status = ? AND worker_id = ?",
                              {db::V(topic), db::V(kRunning), WorkerValue(worker)});
  // Rows already claimed stay "running" under this worker's id. Once the pass has left live_, a
  // later pass can free them by age.
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return 0;

  // One char per row lets the threads write their results without a lock; the packed bits of
  // vector<bool> would share bytes and race.
  std::vector<char> results(rows->size(), 0);
  {
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < rows->size(); ++i) {
      // The row is copied into the thread, while fn, pause and results are held by reference. That
      // works because the threads are joined before any of them goes out of scope.
      threads.emplace_back(
          [this, &fn, &pause, &results, i, row = (*rows)[i]] { results[i] = ConsumeRow(row, fn, pause) ? 1 : 0; });
    }
  }  // joins every row's thread
  int ok = 0;
  for (char r : results) ok += r;
  return ok;
}

// Adapts a job kind to Consume. The closures share a prototype of their own instead of referring
// to `kind`. Each attempt decodes into a new job, so rows running side by side share no fields,
// and input that cannot be decoded counts as a failed attempt. The pause is asked of the
// prototype, so it cannot depend on the row's parameters.
Result<int> TaskQueue::MsgQConsume(const MsgQ& kind) {
  std::shared_ptr<MsgQ> proto(kind.New());
  JobFn fn = [proto](const std::string& input, uint64_t worker) -> kez::Status {
    std::unique_ptr<MsgQ> job = proto->New();
    KEZ_CHECK(DecodeJob(input, *job));
    return job->Exec(worker);
  };
  PauseFn pause = [proto](int failures, const std::string& last_error) {
    return proto->RetryPause(failures, last_error);
  };
  return Consume(kind.Topic(), fn, kind.Concurency(), pause);
}

namespace {

// The attempt's result, shared between the waiter and the job's own thread, which may
// outlive the wait.
struct Attempt {
  // Guards done and result. The waiter tests done, so a spurious wake-up is not taken for the end
  // of the job.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  kez::Status result;
};

}  // namespace

// Runs one claimed row: a second thread executes the job while this one waits up to the time-out,
// then settles the row's next state and writes it. Returns whether the job succeeded in time.
bool TaskQueue::ConsumeRow(Task row, const JobFn& fn, const PauseFn& pause) {
  auto attempt = std::make_shared<Attempt>();
  std::jthread runner([attempt, fn, input = row.Input, worker = row.WorkerId] {
    // The job runs without the lock. If it held the lock, wait_for could not take the mutex back
    // at the time-out and would wait for the job to end.
    kez::Status st = fn(input, worker);
    std::lock_guard lk(attempt->mu);
    attempt->result = std::move(st);
    attempt->done = true;
    attempt->cv.notify_all();
  });

  kez::Status result;
  bool timed_out = false;
  {
    std::unique_lock lk(attempt->mu);
    // A negative time-out counts as 0. The condition is tested once more at the deadline, so a
    // result that has just arrived still counts.
    if (attempt->cv.wait_for(lk, milliseconds(std::max(row.Timeout, 0)), [&] { return attempt->done; })) {
      result = attempt->result;
    } else {
      timed_out = true;
      result = Fail(ErrorKind::Timeout, "execute task timeout");
    }
  }
  if (!timed_out) runner.join();

  const uint64_t worker = row.WorkerId;
  if (!result) {
    row.Log += result.error().message + "\n";
    // The log doubles as the failure counter: each failure adds its message and a line end, so
    // three one-line messages mean three failures.
    const int failures = static_cast<int>(std::count(row.Log.begin(), row.Log.end(), '\n'));
    if (auto wait = pause ? pause(failures, result.error().message) : std::nullopt) {
      // Retried until done: the row keeps its attempts, and its log only the latest failures
      // (enough to tell the pause it has grown to).
      row.Status = kRetry;
      row.NotBefore = NowText(*wait);
      if (failures > kLoggedFailures) {
        size_t cut = 0;
        // Each step moves `cut` past one more line. With 18 lines it moves past two and 16 stay.
        // With one-line messages the count therefore settles at 17, so a growing pause has to
        // reach its cap by then.
        for (int i = 0; i < failures - kLoggedFailures; ++i) cut = row.Log.find('\n', cut) + 1;
        row.Log.erase(0, cut);
      }
    } else {
      // Failed unless attempts are left. A row with Retry 3 goes to 2 and 1, both "retry", and
      // then to 0, "failed": three attempts in all.
      row.Status = kFailed;
      row.Retry -= 1;
      if (row.Retry > 0) row.Status = kRetry;
    }
  } else {
    row.Status = kSuccess;
  }

  // A timed-out job still runs: its row keeps the worker id, so no pass hands it out again
  // until the job has ended.
  row.WorkerId = timed_out ? worker : 0;
  row.Updated = NowText();
  // Stops at the first write that succeeds. If none does, the table still shows the row as running
  // under this worker, and freeing by age is what brings it back.
  for (int i = 0; i < kOutcomeWrites; ++i) {
    auto st = db::UpdateById(row);
    if (st) break;
    log::Error("set task state failed: err=%s, task=%s", st.error().message, TaskText(row));
  }

  if (timed_out) {
    runner.join();
    // Changes nothing but the owner, and only while it is still this worker, so the outcome
    // written above stays. Should this fail, a row in retry is freed by age in a later pass.
    if (auto r = db::Exec("UPDATE task SET worker_id = 0 WHERE id = ? AND worker_id = ?",
                          {db::V(row.Id), WorkerValue(worker)});
        !r) {
      log::Error("set task state failed: err=%s, task=%s", r.error().message, TaskText(row));
    }
  }
  // A time-out counts as a failure even if the job finishes well afterwards; its late result is
  // not read.
  return static_cast<bool>(result);
}

// Rows in retry do not count, so a job waiting for its next attempt does not answer true here.
Result<bool> TaskQueue::CheckTaskInProgress(const std::string& topic, const std::string& input) {
  auto n = db::QueryTotal("SELECT COUNT(*) AS total FROM task WHERE topic = ? AND status IN (?, ?) AND input = ?",
                          {db::V(topic), db::V(kRunning), db::V(kPending), db::V(input)});
  if (!n) return Fail(n.error());
  if (*n >= 1) {
    log::Info("Processing the same folder already.");
    return true;
  }
  return false;
}

// Both statements bind the same three topics. Those topics lose just their successful rows, while
// other topics lose their rows in whatever state. An error in the first does not keep the second
// from running.
void TaskQueue::RemoveAllPendingBackgroundTasks() {
  log::Info("Removing pending background tasks");
  const db::Params kinds = {db::V(kCopyToImapFolderTopic), db::V(kSendKezEncryptedEmailTopic),
                            db::V(kUploadedEmailsTopic)};
  if (auto r = db::Exec("DELETE FROM task WHERE topic NOT IN(?, ?, ?)", kinds); !r) {
    log::Error(r.error().message);
  }
  if (auto r = db::Exec("DELETE FROM task WHERE topic IN(?, ?, ?) AND status='success'", kinds); !r) {
    log::Error(r.error().message);
  }
}

// Takes rows in any state. A job already running goes on, since its thread works on its own copy
// of the row.
void TaskQueue::RemoveSpecificBackgroundTasks(const std::string& topic) {
  const std::string sql = "DELETE FROM task WHERE topic = ?";
  log::Info(sql);
  if (auto r = db::Exec(sql, {db::V(topic)}); !r) log::Error(r.error().message);
}

void TaskQueue::RemoveAllBackgroundTasks() {
  const std::string sql = "DELETE FROM task";
  log::Info(sql);
  if (auto r = db::Exec(sql); !r) log::Error(r.error().message);
}

// An empty not_before makes the row due at once. Status and log stay, so the failure count carries
// on. Finding no such row is not an error.
kez::Status EndRetryPause(const std::string& topic, const std::string& input) {
  auto r = db::Exec("UPDATE task SET not_before = '' WHERE topic = ? AND input = ? AND status IN (?, ?) AND not_before <> ''",
                    {db::V(topic), db::V(input), db::V(kPending), db::V(kRetry)});
  if (!r) return Fail(r.error());
  return Ok();
}

kez::Status RemoveEmailAccountTasks(int64_t account_id) {
  // A row whose input is not JSON names nothing, and must not fail the statement for the others.
  const std::string sql =
      "DELETE FROM task WHERE CASE WHEN json_valid(input) THEN "
      "(topic IN (?, ?) AND json_extract(input, '$.EmailAccountId') = ?) OR "
      "(topic IN (?, ?, ?) AND json_extract(input, '$.EmailId') IN (SELECT id FROM email WHERE email_account_id = ?)) "
      "ELSE 0 END";
  // The order follows the placeholders: two topics whose input holds the account id itself, then
  // three whose input holds a message id that is looked up in the email table.
  auto r = db::Exec(sql, {db::V(kCheckEmailTopic), db::V(kAfterEmailAuthenticationTopic), db::V(account_id),
                          db::V(kUploadedEmailsTopic), db::V(kSendKezEncryptedEmailTopic),
                          db::V(kCopyToImapFolderTopic), db::V(account_id)});
  if (!r) return Fail(r.error());
  return Ok();
}

}  // namespace kez::jobs
