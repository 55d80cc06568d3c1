// The background machinery's owner: start-up wiring of the job kinds, the request workers, the
// schedule operations and the orderly stop of every thread it started.
#include "jobs/background.h"

#include <algorithm>
#include <iterator>

#include "db/database.h"
#include "store/oauth_access_token.h"
#include "util/log.h"

namespace kez::jobs {

using std::chrono::milliseconds;

// Wires a job queue, a cron scheduler and request channels together and owns the threads that
// serve them. A job kind usually gets a first row in the queue and a scheduler entry whose firings
// consume rows of its topic; requests travel through channels to worker threads instead. The lock
// mu_ guards the flags, lists and threads, while stop_mu_ lets one stop or scheduler restart run
// at a time and is taken before mu_ where both are held. Once stopping_ is set it stays set. ctx_
// holds pointers to ops_, requests_ and queue_, so it must be declared after them.
Background::Background(JobSettings settings, Operations ops, std::shared_ptr<Clock> clock)
    : ops_(std::move(ops)),
      queue_(clock),
      scheduler_(clock),
      ctx_{&ops_, &requests_, &queue_, std::move(settings)} {}

Background::~Background() { Stop(); }

void Background::AddKind(std::shared_ptr<MsgQ> zero_record) {
  std::vector<std::shared_ptr<MsgQ>> replaced;  // let go after the lock
  std::lock_guard lk(mu_);
  auto same = [&](const std::shared_ptr<MsgQ>& k) { return k->Topic() == zero_record->Topic(); };
  // The partition moves records of the same topic to the tail, keeping the order of the others, so
  // a topic occurs at most once in the list and a replacement goes to its end.
  auto kept = std::stable_partition(added_kinds_.begin(), added_kinds_.end(), [&](const auto& k) { return !same(k); });
  std::move(kept, added_kinds_.end(), std::back_inserter(replaced));
  added_kinds_.erase(kept, added_kinds_.end());
  added_kinds_.push_back(std::move(zero_record));
}

void Background::MsgQInitTask(std::shared_ptr<MsgQ> kind) {
  const std::string topic = kind->Topic();
  if (!kind->BodyBound()) {
    log::Warning(topic, "is not scheduled: the work it runs is not bound");
    std::lock_guard lk(mu_);
    // The topic is listed once, however often registration is tried.
    if (std::find(unscheduled_.begin(), unscheduled_.end(), topic) == unscheduled_.end()) unscheduled_.push_back(topic);
    return;
  }
  // The closure holds its own shared_ptr to the kind, so the record lives as long as the scheduler
  // entry does. A failed pass is only logged at debug level and does not remove the entry.
  auto st = scheduler_.Set(topic, kind->TaskSpec(), [this, kind] {
    auto n = queue_.MsgQConsume(*kind);
    if (!n) log::Debug("consume pass of", kind->Topic(), "failed:", n.error().message);
  });
  if (!st) {
    log::Error("cannot schedule", topic, st.error().message);
    return;
  }
  std::lock_guard lk(mu_);
  // A topic that was unbound at an earlier attempt leaves the list once it has an entry.
  unscheduled_.erase(std::remove(unscheduled_.begin(), unscheduled_.end(), topic), unscheduled_.end());
}

std::vector<std::string> Background::UnscheduledKinds() const {
  std::lock_guard lk(mu_);
  return unscheduled_;
}

// A failed publish is logged and the kind is registered all the same. Both arguments may be the
// same object, which then serves as the row and as the scheduled kind.
void Background::PublishAndRegister(std::shared_ptr<MsgQ> first_row, std::shared_ptr<MsgQ> registered) {
  if (auto st = queue_.MsgQPublish(*first_row); !st) {
    log::Error("publish of", first_row->Topic(), "failed:", st.error().message);
  }
  MsgQInitTask(std::move(registered));
}

// With a count of 1 or more, only the scheduler entry is set and `first_row` is dropped. A failed
// count is logged and handled like a count of 0, so a row is still published.
void Background::PublishOnceAndRegister(std::shared_ptr<MsgQ> first_row, std::shared_ptr<MsgQ> registered) {
  auto live = db::QueryTotal("SELECT COUNT(*) AS total FROM task WHERE topic = ? AND status IN ('pending', 'running')",
                             {db::V(first_row->Topic())});
  if (live && *live > 0) {
    MsgQInitTask(std::move(registered));
    return;
  }
  if (!live) log::Error("live rows of", first_row->Topic(), "unknown:", live.error().message);
  PublishAndRegister(std::move(first_row), std::move(registered));
}

void Background::RunTask(std::function<void(std::stop_token)> body) { StartThread(std::move(body), true); }

// mu_ is released before the operation is called, so a slow one does not hold up other users of
// the lock. The result is true even when no operation is bound; it only tells that stopping had
// not begun.
bool Background::StartImapIdle(int64_t user) {
  {
    std::lock_guard lk(mu_);
    if (stopping_) return false;
  }
  log::Info("Starting IMAP IDLE for user", user);
  if (ops_.StartImapIdle) ops_.StartImapIdle(user);
  return true;
}

void Background::ResetMailCheckJobs(int64_t interval) {
  log::Info("ResetMailCheckJobs", interval);
  // The old entries and rows go before new ones are published; in the other order the fresh rows
  // would be deleted as well.
  for (const char* topic : {"EmailsTask", "EncryptedEmailsTask"}) {
    scheduler_.Remove(topic);
    queue_.RemoveSpecificBackgroundTasks(topic);
  }
  if (interval > 0) {
    auto emails = std::make_shared<EmailsTask>(&ctx_);
    emails->Name = "Emails Task";
    emails->FetchInterval = interval;
    // The same object becomes row and scheduled kind, so both carry FetchInterval.
    PublishAndRegister(emails, emails);
    auto encrypted = std::make_shared<EncryptedEmailsTask>(&ctx_);
    encrypted->Name = "Encrypted Emails Task";
    encrypted->FetchInterval = interval;
    PublishAndRegister(encrypted, encrypted);
  }
  // stop_mu_ keeps Stop and StopWithin out until the restart is done. A scheduler that was not
  // running stays that way, for example after a logout.
  std::lock_guard stop_lk(stop_mu_);
  if (!scheduler_.Running()) return;
  scheduler_.Stop();
  // mu_ is taken only after the scheduler has stopped, so waiting for its firings does not block
  // threads that need mu_.
  std::lock_guard lk(mu_);
  if (!stopping_) scheduler_.Start();
}

void Background::EndLoginWork() {
  if (ops_.ResetImapIdleConnections) ops_.ResetImapIdleConnections();
  {
    std::lock_guard lk(mu_);
    // request_stop runs registered stop callbacks on this thread while mu_ is held, so a task's
    // callback must not lock mu_. The spent sources stay in the list until StartThread clears them
    // out.
    for (auto& s : login_tasks_) s.request_stop();
  }
  for (const char* name : {"EmailsTask", "EncryptedEmailsTask", "ContactsTask", "NotificationsTask",
                           "DeviceNotificationsTask"}) {
    scheduler_.Remove(name);
  }
  {
    std::lock_guard stop_lk(stop_mu_);
    if (scheduler_.Running()) scheduler_.Stop();
  }
  // The rows go last: a firing that was still running above could otherwise add one after the
  // clean-up.
  queue_.RemoveAllBackgroundTasks();
}

void Background::RecreateLoginJobs(std::optional<int64_t> mail_check_interval) {
  for (const char* topic : {"EmailsTask", "EncryptedEmailsTask", "ContactsTask"}) scheduler_.Remove(topic);
  if (mail_check_interval && *mail_check_interval > 0) {
    auto emails = std::make_shared<EmailsTask>(&ctx_);
    emails->Name = "Emails Task";
    emails->FetchInterval = *mail_check_interval;
    emails->TriggeredBy = "Login Task";
    // The count of live rows matters here, since a token renewal can find the chain of an earlier
    // login still going.
    PublishOnceAndRegister(emails, emails);
    auto encrypted = std::make_shared<EncryptedEmailsTask>(&ctx_);
    encrypted->Name = "Encrypted Emails Task";
    encrypted->FetchInterval = *mail_check_interval;
    PublishOnceAndRegister(encrypted, encrypted);
  }
  // The first row carries the display name, while the scheduler gets a second record without it.
  // The explicit operator() call is needed because K cannot be deduced from the argument.
  auto named = [this]<class K>(const char* name) {
    auto first = std::make_shared<K>(&ctx_);
    first->Name = name;
    PublishOnceAndRegister(first, std::make_shared<K>(&ctx_));
  };
  named.operator()<ContactsTask>("Contacts Task");
  named.operator()<CheckNewPrivateKeyTask>("Check New Private Key Task");
  named.operator()<NotificationsTask>("Notifications Task");
  named.operator()<DeviceNotificationsTask>("DeviceNotifications Task");
  named.operator()<CheckEmailTask>("CheckEmailTask Task");
  named.operator()<CheckContactsTask>("CheckContactsTask Task");
  // The list is copied under mu_ and walked without it: MsgQInitTask locks mu_ itself, and locking
  // this mutex twice on one thread would deadlock.
  std::vector<std::shared_ptr<MsgQ>> added;
  {
    std::lock_guard lk(mu_);
    added = added_kinds_;
  }
  for (const auto& kind : added) {
    // New supplies a separate record, so the one kept in added_kinds_ remains a template for the
    // next login.
    std::shared_ptr<MsgQ> blank(kind->New());
    PublishOnceAndRegister(blank, blank);
  }
  auto after_auth = std::make_shared<AfterEmailAuthenticationTask>(&ctx_);
  PublishOnceAndRegister(after_auth, after_auth);
  std::lock_guard lk(mu_);
  // Halt sets stopping_ under mu_ before it stops the scheduler. The start is therefore either
  // refused here or comes early enough for Halt to end it.
  if (!stopping_ && !scheduler_.Running()) scheduler_.Start();
}

// mu_ is held from the check of stopping_ until the thread is stored, so Halt either prevents the
// thread or finds it in threads_ and asks it to stop. A finished thread keeps its place in
// threads_ until a stop removes it. Callers must not hold mu_.
void Background::StartThread(std::function<void(std::stop_token)> body, bool login_task) {
  std::lock_guard lk(mu_);
  if (stopping_) return;
  ++running_threads_;
  // Sources a logout has already stopped are of no more use.
  std::erase_if(login_tasks_, [](const std::stop_source& s) { return s.stop_requested(); });
  threads_.emplace_back([this, body = std::move(body)](std::stop_token stop) {
    // An exception leaving a thread function would end the process. Catching it also ensures that
    // the count below is lowered.
    try {
      body(stop);
    } catch (const std::exception& e) {
      log::Error("background thread failed:", e.what());
    } catch (...) {
      log::Error("background thread failed");
    }
    // A body that ends at once waits here until StartThread has released mu_, so its entry is
    // complete by then. Changing the count under the lock keeps StopWithin from missing the
    // wake-up.
    std::lock_guard lk(mu_);
    --running_threads_;
    threads_cv_.notify_all();
  });
  if (login_task) login_tasks_.push_back(threads_.back().get_stop_source());
}

kez::Status Background::StartJobs(const BackgroundOptions& options) {
  {
    std::lock_guard lk(mu_);
    if (stopping_) return Fail(ErrorKind::Invalid, "the background work has stopped");
    if (jobs_started_) return Fail(ErrorKind::Invalid, "the background work has already started");
    // The flag is set before any work is done, so of two concurrent calls only one goes on.
    jobs_started_ = true;
  }
  // Pending rows of an earlier run are removed before the first rows are published, or the new
  // rows would be lost with them.
  queue_.RemoveAllPendingBackgroundTasks();

  const bool logged_in = store::EnsureCurrentOauthAccessToken();
  log::Info(logged_in ? "User is logged in on App start" : "User isn't logged in on App start");

  if (ops_.ResetImapIdleConnections) ops_.ResetImapIdleConnections();

  // The daily check gets its first row too, or it would never run.
  {
    auto version = std::make_shared<CheckVersionUpdateTask>(&ctx_);
    version->Name = "Check Version Update Task";
    PublishAndRegister(version, std::make_shared<CheckVersionUpdateTask>(&ctx_));
  }

  if (logged_in) {
    const int64_t user = store::GetCurrentKezUserId();
    // Without an interval callback or a settings row this stays empty. The mail kinds are then
    // left out, and so are the delayed first fetch and the IDLE start.
    std::optional<int64_t> interval;
    if (options.mail_check_interval) interval = options.mail_check_interval(user);
    if (interval) {
      log::Info("account_settings.CheckForNewEmailInterval", *interval, "currentKezUserId", user);
      if (*interval > 0) {
        auto emails = std::make_shared<EmailsTask>(&ctx_);
        emails->Name = "Emails Task";
        emails->FetchInterval = *interval;
        emails->TriggeredBy = "App Start Task";
        PublishAndRegister(emails, emails);
        auto encrypted = std::make_shared<EncryptedEmailsTask>(&ctx_);
        encrypted->Name = "Encrypted Emails Task";
        encrypted->FetchInterval = *interval;
        PublishAndRegister(encrypted, encrypted);

        // The wait runs on its own thread so that start-up is not held up by the delay.
        StartThread([this, user, delay = options.startup_fetch_delay](std::stop_token stop) {
          if (PauseUnlessStopped(delay, stop)) return;
          EmailRequestEvent r;
          r.UserId = user;
          r.SkipBroadcastAuthenticationFailure = true;
          r.TriggeredBy = "App Start";
          // Put gives false once the channel is closed. The token is checked again because a
          // logout may arrive while Put is waiting, and IDLE must not start after that.
          if (!requests_.PublishEmailRequest.Put(std::move(r)) || stop.stop_requested()) return;
          StartImapIdle(user);
        }, true);  // work of the login found at start: a logout ends its wait
      }
    }
    // This is not marked as login work, so a logout does not stop it; only Halt does. The token is
    // checked between the two operations because a running one is not interrupted.
    StartThread([this](std::stop_token stop) {
      if (ops_.InstallKezUserDevice) ops_.InstallKezUserDevice();
      if (stop.stop_requested()) return;
      if (ops_.SyncPopularEmailProviders) ops_.SyncPopularEmailProviders();
    });

    auto contacts = std::make_shared<ContactsTask>(&ctx_);
    contacts->Name = "Contacts Task";
    PublishAndRegister(contacts, std::make_shared<ContactsTask>(&ctx_));
    auto key = std::make_shared<CheckNewPrivateKeyTask>(&ctx_);
    key->Name = "Check New Private Key Task";
    PublishAndRegister(key, std::make_shared<CheckNewPrivateKeyTask>(&ctx_));
    auto notifications = std::make_shared<NotificationsTask>(&ctx_);
    notifications->Name = "Notifications Task";
    PublishAndRegister(notifications, std::make_shared<NotificationsTask>(&ctx_));
    auto device = std::make_shared<DeviceNotificationsTask>(&ctx_);
    device->Name = "DeviceNotifications Task";
    PublishAndRegister(device, device);
    auto check_email = std::make_shared<CheckEmailTask>(&ctx_);
    PublishAndRegister(check_email, check_email);
    auto check_contacts = std::make_shared<CheckContactsTask>(&ctx_);
    PublishAndRegister(check_contacts, check_contacts);

    std::vector<std::shared_ptr<MsgQ>> added;
    {
      std::lock_guard lk(mu_);
      added = added_kinds_;
    }
    // This loop only logs topics that no module has added; it changes nothing in the list.
    for (const char* topic : {kUploadedEmailsTopic, kCopyToImapFolderTopic, kSendKezEncryptedEmailTopic}) {
      auto same = [&](const std::shared_ptr<MsgQ>& k) { return k->Topic() == topic; };
      if (std::none_of(added.begin(), added.end(), same)) log::Info(topic, "is not defined yet; no first row");
    }
    for (const auto& kind : added) {
      std::shared_ptr<MsgQ> blank(kind->New());
      PublishAndRegister(blank, blank);
    }
    auto after_auth = std::make_shared<AfterEmailAuthenticationTask>(&ctx_);
    PublishAndRegister(after_auth, after_auth);
  } else {
    StartThread([this](std::stop_token) {
      if (ops_.InstallKezUserDevice) ops_.InstallKezUserDevice();
    });
  }

  if (options.start_scheduler) {
    // Under mu_, so a stop that has begun is seen here, or ends the loop started here.
    std::lock_guard lk(mu_);
    if (!stopping_) scheduler_.Start();
  }
  return Ok();
}

void Background::StartRequestWorkers(std::chrono::milliseconds pause) {
  {
    std::lock_guard lk(mu_);
    // The flag is never reset, so the workers are started at most once for each owner.
    if (workers_started_ || stopping_) return;
    workers_started_ = true;
  }
  auto start = [this, pause](auto& channel, auto handle, std::function<void()> after_pause = {}) {
    // The channel is captured by reference and the other values by copy. The reference stays valid
    // because the destructor joins the threads before requests_ is destroyed.
    StartThread([this, &channel, handle, pause, after_pause](std::stop_token stop) {
      RunWorker(channel, handle, ops_, pause, stop, after_pause);
    });
  };
  RequestChannels& c = requests_;
  log::Info("InitEmailFetchChannel invoked");
  start(c.PublishEmailRequest, HandleEmailRequest);
  start(c.PublishContactRequest, HandleContactRequest);
  start(c.PublishPrivateKeyCheckRequest, HandlePrivateKeyCheckRequest);
  start(c.PublishEmailSyncRequest, HandleEmailSyncRequest);
  start(c.PublishEncryptedEmailRequest, HandleEncryptedEmailRequest);
  start(c.PublishNotificationRequest, HandleNotificationRequest);
  start(c.PublishSingleContactRequest, HandleSingleContactRequest);
  start(c.PublishPnedingNotificationsRequest, HandlePendingNotificationsRequest);
  start(c.PublishPendingNotificationProcess, HandlePendingNotificationProcessRequest);
  start(c.PublishPendingEmailHeaderDownloadProcess, HandlePendingEmailHeaderDownloadRequest,
        [] { log::Error("looking for pendingEmailHeaderDownloadProcessRequestEvent"); });
}

// Both callers hold stop_mu_. Repeating the steps is harmless to the flag, so a Stop after a
// timed-out StopWithin can run them again.
void Background::Halt() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    // Setting the flag and asking for stops under one lock leaves no gap in which StartThread
    // could add a thread that is never asked.
    for (auto& t : threads_) t.request_stop();
  }
  // Ends the firing loop only (a zero wait): what is already running is waited for later.
  scheduler_.StopWithin(milliseconds(0));
  // Closing the channels releases workers and senders blocked on them; without it the joins could
  // wait forever.
  requests_.CloseAll();
}

void Background::Stop() {
  // Held until the threads are joined, because `threads` is destroyed before this lock. A body on
  // an owned thread must therefore not call Stop, EndLoginWork or ResetMailCheckJobs while a stop
  // is under way: it would wait for stop_mu_ while being waited for.
  std::lock_guard stop_lk(stop_mu_);
  Halt();
  scheduler_.Stop();
  std::vector<std::jthread> threads;
  {
    std::lock_guard lk(mu_);
    // Swapping empties threads_, so a later Stop finds nothing left to join.
    threads.swap(threads_);
  }
  // Joined here, outside mu_ (each thread takes it once more as it ends).
}

bool Background::StopWithin(milliseconds limit) {
  std::lock_guard stop_lk(stop_mu_);
  // One deadline covers both waits: with a limit of 2000 ms and firings that take 1500 ms, the
  // threads have 500 ms left.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  Halt();
  const bool firings_done =
      scheduler_.StopWithin(std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now()));
  std::vector<std::jthread> threads;
  {
    std::unique_lock lk(mu_);
    // The wait releases mu_, which ending threads need to lower the count. On a timeout threads_
    // is left as it is, so a later Stop can still join them.
    if (!threads_cv_.wait_until(lk, deadline, [&] { return running_threads_ == 0; })) return false;
    threads.swap(threads_);
  }
  // The threads were waited for even if the firings ran out of time, so this can be false although
  // all threads have ended.
  return firings_done;
}

kez::Status Background::ScheduleCheckEmailTask(int64_t user_id, int64_t account_id,
                                               const std::string& folder_identifier) {
  log::Info("ScheduleCheckEmailTask", user_id, account_id, folder_identifier);
  // The fields are filled in before EncodeJob runs, because the encoded record is what is compared
  // with waiting and running jobs.
  CheckEmailTask job(&ctx_);
  job.Name = "CheckEmail Task";
  job.FetchInterval = 0;
  job.UserId = user_id;
  job.EmailAccountId = account_id;
  job.FolderIdentifier = folder_identifier;
  // The expected input is the record's own encoding, so any folder identifier compares
  // exactly as it is stored.
  auto input = EncodeJob(job);
  if (!input) return Fail(input.error());
  auto busy = queue_.CheckTaskInProgress(job.Topic(), *input);
  if (!busy) return Fail(busy.error());
  if (*busy) {
    log::Info("Processing the same folder already.");
    // A duplicate counts as success, so the caller cannot tell it from a newly published job.
    return Ok();
  }
  return queue_.MsgQPublishWithRetry(job, std::chrono::seconds(30), 5);
}

kez::Status Background::ScheduleAfterEmailAuthenticationTask(int64_t user_id, int64_t account_id,
                                                             const std::string& folder_identifier,
                                                             bool only_fetch_inbox, bool prefetch_next_emails,
                                                             bool fetch_only_email_header, bool start_imap_idle,
                                                             bool only_fetch_folders,
                                                             bool skip_broadcast_authentication_failure,
                                                             const std::string& triggered_by) {
  log::Info("ScheduleAfterEmailAuthenticationTask", account_id);
  // The flags are part of the record as well and must be set before it is encoded for the
  // comparison.
  AfterEmailAuthenticationTask job(&ctx_);
  job.UserId = user_id;
  job.EmailAccountId = account_id;
  job.FolderIdentifier = folder_identifier;
  job.OnlyFetchInbox = only_fetch_inbox;
  job.PrefetchNextEmails = prefetch_next_emails;
  job.FetchOnlyEmailHeader = fetch_only_email_header;
  job.StartImaplIdle = start_imap_idle;
  job.OnlyFetchFolders = only_fetch_folders;
  job.SkipBroadcastAuthenticationFailure = skip_broadcast_authentication_failure;
  job.TriggeredBy = triggered_by;
  auto input = EncodeJob(job);
  auto busy = queue_.CheckTaskInProgress(job.Topic(), input ? *input : std::string());
  if (!busy) return Fail(busy.error());
  if (*busy) {
    log::Info("Processing the same email account request already.", account_id);
    // As in ScheduleCheckEmailTask, a job that is already waiting or running gives Ok without a
    // new row.
    return Ok();
  }
  return queue_.MsgQPublishWithRetry(job, milliseconds(900000), 3);
}

}  // namespace kez::jobs
