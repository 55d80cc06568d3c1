// The owner of the background machinery: the job queue, the scheduler, the request channels and
// their workers, the kinds it schedules and the start-up helper threads, with start and stop.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "jobs/channels.h"
#include "jobs/kinds.h"
#include "jobs/operations.h"
#include "jobs/scheduler.h"
#include "jobs/task.h"
#include "util/clock.h"
#include "util/result.h"

namespace kez::jobs {

struct BackgroundOptions {
  // The first mail fetch waits this long, so the request workers have started.
  std::chrono::milliseconds startup_fetch_delay{5000};
  bool start_scheduler = true;
  // Interval (minutes) of the user's mail check from the account settings; none when the user
  // has no settings row.
  std::function<std::optional<int64_t>(int64_t kez_user_id)> mail_check_interval;
};

class Background {
 public:
  Background(JobSettings settings, Operations ops, std::shared_ptr<Clock> clock = Clock::System());
  // Stops (and waits for) everything still running.
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // A kind of another module (the outgoing mail's) that start-up gives a blank first row and
  // schedules when a user is logged in. Add before StartJobs.
  void AddKind(std::shared_ptr<MsgQ> zero_record);

  // Sets up the background work once: clean-up of earlier rows, the login, first rows, cron
  // entries, the delayed first fetch and device registration, and the scheduler. Fails when
  // called twice or after Stop.
  kez::Status StartJobs(const BackgroundOptions& options = {});
  // Starts the ten request workers, each on its own thread; a second call does nothing.
  void StartRequestWorkers(std::chrono::milliseconds pause = kWorkerPause);

  // Ends everything and waits for it; idempotent. No new firing starts; the channels close, so
  // senders waiting on a full channel get false and workers take nothing more (a request still
  // queued is dropped); the delayed first fetch ends its wait at once. What is running at that
  // moment is waited for: a job body (see TaskQueue::Consume) or a request being handled ends
  // when the operation it is in returns, and the kinds of this module block nowhere else.
  void Stop();
  // As Stop, but waits at most `limit`; true when everything has ended. What is still running
  // is waited for by a later Stop or the destructor (quit does not wait for it).
  bool StopWithin(std::chrono::milliseconds limit);

  TaskQueue& Queue() { return queue_; }
  Scheduler& Cron() { return scheduler_; }
  RequestChannels& Requests() { return requests_; }
  const Operations& Ops() const { return ops_; }
  // What the kinds of this owner run with; make a kind with &Context() to run it here.
  const JobContext& Context() const { return ctx_; }

  // The job wiring of a login or a token renewal: the periodic mail jobs follow the user's
  // mail-check interval (none, or 0 or less: removed), and every kind the start-up schedules
  // for a logged-in user gets its scheduler entry again. A kind that already has a pending or
  // running row gets no second first row, so renewals never start a second periodic chain.
  // Starts the scheduler when it is not running.
  void RecreateLoginJobs(std::optional<int64_t> mail_check_interval);
  // Runs `body` on an owned thread (post-login work); nothing once stopping. The body ends
  // its waits when the stop token fires.
  void RunTask(std::function<void(std::stop_token)> body);
  // Starts the user's IDLE watchers, at every login and renewal: the watchers keep those that
  // already run (one per folder), so a renewal starts what is missing and doubles nothing.
  // False once stopping.
  bool StartImapIdle(int64_t user);

  // A changed mail-check interval: the entries and rows of the two periodic mail kinds go, and
  // come back (a first row and an entry each, on the new schedule) when the interval is above
  // 0; then a running scheduler is stopped (waiting for its firings) and started again.
  void ResetMailCheckJobs(int64_t interval);
  // A logout: the IDLE watchers stop and every user's are forgotten, the entries of the periodic
  // kinds of a logged-in user go, the scheduler stops (waiting for its running firings, so none
  // leaves a row behind) and stays stopped, every job row goes, and post-login tasks still
  // waiting end. The request workers keep running; the next login re-creates the rest.
  void EndLoginWork();

  // Registers (or replaces) the cron entry named after the kind's topic, whose firings run
  // consume passes of that kind. A kind whose work is unbound is not scheduled: it is logged
  // and listed by UnscheduledKinds.
  void MsgQInitTask(std::shared_ptr<MsgQ> kind);
  std::vector<std::string> UnscheduledKinds() const;

  // Publishes a check of one folder unless the same one is waiting or running.
  kez::Status ScheduleCheckEmailTask(int64_t user_id, int64_t account_id, const std::string& folder_identifier);
  // Publishes the first fetch after an account was authenticated unless the same one is
  // waiting or running.
  kez::Status ScheduleAfterEmailAuthenticationTask(int64_t user_id, int64_t account_id,
                                                   const std::string& folder_identifier, bool only_fetch_inbox,
                                                   bool prefetch_next_emails, bool fetch_only_email_header,
                                                   bool start_imap_idle, bool only_fetch_folders,
                                                   bool skip_broadcast_authentication_failure,
                                                   const std::string& triggered_by);

 private:
  void PublishAndRegister(std::shared_ptr<MsgQ> first_row, std::shared_ptr<MsgQ> registered);
  // As PublishAndRegister, without a first row when the topic has a pending or running row.
  void PublishOnceAndRegister(std::shared_ptr<MsgQ> first_row, std::shared_ptr<MsgQ> registered);
  // Runs `body` on an owned thread (a request worker or a start-up helper); nothing once stopping.
  // A post-login task's stop source is kept too, so a logout can end its wait.
  void StartThread(std::function<void(std::stop_token)> body, bool login_task = false);
  // The part of stopping that takes no waiting: no new firing, stop requests, closed channels.
  void Halt();

  const Operations ops_;
  RequestChannels requests_;
  TaskQueue queue_;
  Scheduler scheduler_;
  const JobContext ctx_;

  std::mutex stop_mu_;  // one Stop at a time
  mutable std::mutex mu_;
  std::condition_variable threads_cv_;
  std::vector<std::shared_ptr<MsgQ>> added_kinds_;
  std::vector<std::string> unscheduled_;
  bool jobs_started_ = false;
  bool workers_started_ = false;
  bool stopping_ = false;
  int running_threads_ = 0;  // threads of threads_ whose body has not ended
  std::vector<std::jthread> threads_;
  std::vector<std::stop_source> login_tasks_;  // stop sources of the post-login tasks
};

}  // namespace kez::jobs
