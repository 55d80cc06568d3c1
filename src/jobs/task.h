// The persistent job queue: job rows of the table task, the job-kind interface MsgQ,
// publishing, consume passes with worker ids and time-outs, deduplication and clean-ups.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "db/entity.h"
#include "util/clock.h"
#include "util/result.h"

namespace kez::jobs {

inline constexpr const char* kPending = "pending";
inline constexpr const char* kRunning = "running";
inline constexpr const char* kSuccess = "success";
inline constexpr const char* kRetry = "retry";
inline constexpr const char* kFailed = "failed";

struct Task {
  int64_t Id = 0;
  std::string Topic;
  std::string Status;
  int Timeout = 0;  // milliseconds of one attempt
  int Retry = 0;    // attempts left
  std::string Input;
  uint64_t WorkerId = 0;
  std::string Created;  // UTC "YYYY-MM-DD HH:MM:SS.SSS", readable by SQLite's date functions
  std::string Updated;
  std::string Log;
  // A row in "retry" is not claimed before this time (same form as Updated); empty: at once.
  std::string NotBefore;

  static const db::Table<Task>& Table();
};

// One field of a job record, for the JSON form of its row.
struct FieldRef {
  const char* name;
  std::variant<int64_t*, bool*, std::string*> ptr;
};

// A job kind. Its fields are the job's parameters; the row's Input is their JSON form.
class MsgQ {
 public:
  virtual ~MsgQ() = default;
  virtual int Concurency() const { return 1; }
  virtual kez::Status Exec(uint64_t worker_id) = 0;
  virtual std::unique_ptr<MsgQ> New() const = 0;
  virtual std::string TaskSpec() const = 0;
  virtual int64_t Timeout() const = 0;
  virtual std::string Topic() const = 0;
  // The record's fields in declaration order.
  virtual std::vector<FieldRef> Fields() = 0;
  // Whether the module that does this kind's work has bound it; unbound kinds are not
  // handed to the scheduler.
  virtual bool BodyBound() const { return true; }
  // A kind that answers a pause for a row's `failures` so far (the latest failing with
  // `last_error`) is retried until an attempt succeeds, each time after that pause, whatever the
  // row's attempts; none: the row's attempts are all it gets.
  virtual std::optional<std::chrono::milliseconds> RetryPause(int failures, const std::string& last_error) const {
    (void)failures;
    (void)last_error;
    return std::nullopt;
  }
};

// The pause of a kind retried until done: doubles from `first` with each failure, up to `cap`.
std::chrono::milliseconds GrowingPause(int failures, std::chrono::milliseconds first, std::chrono::milliseconds cap);

// Topics of the job kinds that name a mail account or one of its outgoing messages.
inline constexpr char kCheckEmailTopic[] = "CheckEmailTask";
inline constexpr char kAfterEmailAuthenticationTopic[] = "AfterEmailAuthenticationTask";
inline constexpr char kUploadedEmailsTopic[] = "UploadedEmailsTask";
inline constexpr char kSendKezEncryptedEmailTopic[] = "SendKezEncryptedEmailTask";
inline constexpr char kCopyToImapFolderTopic[] = "CopyToImapFolderTask";

// Deletes the job rows, in any state, that name the mail account: the fetches of its folders and
// the delivery, service upload and folder copy of its outgoing messages. Run before the account's
// message rows go, since those jobs name a message, not the account.
kez::Status RemoveEmailAccountTasks(int64_t account_id);

// A row of the topic with exactly this input that waits out a retry pause is claimed at the
// kind's next firing instead.
kez::Status EndRetryPause(const std::string& topic, const std::string& input);

// The row's Input: an object of the fields in declaration order, no blanks, "<", ">" and "&"
// written as \u003c, \u003e and \u0026.
Result<std::string> EncodeJob(MsgQ& job);
// Fills the job's fields from a row's Input; absent members keep their value, unknown ones
// are ignored, a member of the wrong type is an error.
kez::Status DecodeJob(const std::string& input, MsgQ& job);

// The job function a pass runs: (input text, worker id) -> error.
using JobFn = std::function<kez::Status(const std::string& input, uint64_t worker_id)>;
// The pause before the next attempt of a row that failed `failures` times, the latest with
// `last_error`; none: the row's attempts count down as usual.
using PauseFn = std::function<std::optional<std::chrono::milliseconds>(int failures, const std::string& last_error)>;

class TaskQueue {
 public:
  explicit TaskQueue(std::shared_ptr<Clock> clock = Clock::System());

  // Inserts the row as it is, stamping Created and Updated.
  kez::Status Publish(Task& task);
  kez::Status MsgQPublish(MsgQ& job);
  kez::Status MsgQPublishWithRetry(MsgQ& job, std::chrono::milliseconds timeout, int attempts);

  // One consume pass: frees rows of dead workers, claims up to `limit` waiting rows, runs each
  // on its own thread under its time-out and records the outcomes. Returns how many succeeded.
  // Every thread it starts ends before it returns: a job that overruns its time-out has its
  // outcome written at the time-out and is then waited for, so the pass (and whoever waits for
  // it, such as Scheduler::Stop) lasts as long as the slowest job body it claimed.
  // With `pause`, a failed row waits in "retry" for the pause it answers (see MsgQ::RetryPause).
  Result<int> Consume(const std::string& topic, const JobFn& fn, int limit = 1, const PauseFn& pause = {});
  Result<int> MsgQConsume(const MsgQ& kind);

  // True when a row of the topic with exactly this input is pending or running.
  Result<bool> CheckTaskInProgress(const std::string& topic, const std::string& input);

  void RemoveAllPendingBackgroundTasks();
  void RemoveSpecificBackgroundTasks(const std::string& topic);
  void RemoveAllBackgroundTasks();

 private:
  bool ConsumeRow(Task row, const JobFn& fn, const PauseFn& pause);
  std::string NowText(std::chrono::milliseconds ahead = std::chrono::milliseconds(0)) const;

  mutable std::mutex mu_;
  std::shared_ptr<Clock> clock_;
  std::set<uint64_t> live_;
};

// Registers the table of this module with the data layer.
kez::Status RegisterTables();

}  // namespace kez::jobs
