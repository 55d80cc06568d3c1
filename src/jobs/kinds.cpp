// What each job kind does when it runs, its spec and fields, the schedule operations, the
// cron registration of kinds and the start-up wiring of the background work.
#include "jobs/kinds.h"

#include <iostream>
#include <map>
#include <thread>

#include "jobs/channels.h"
#include "jobs/operations.h"
#include "jobs/scheduler.h"
#include "store/oauth_access_token.h"
#include "util/ids.h"
#include "util/log.h"
#include "util/text.h"

namespace kez::jobs {

void AddBindListener(std::function<void()> fn);  // channels.cpp

namespace {

using std::chrono::milliseconds;

std::mutex g_settings_mu;
JobSettings g_settings;

std::mutex g_kinds_mu;
std::map<std::string, std::shared_ptr<MsgQ>> g_waiting;   // by topic
std::map<std::string, std::shared_ptr<MsgQ>> g_external;  // by topic

std::string Label(const std::string& topic) { return topic + "[" + NewUniqueId() + "]"; }

std::string MinuteSpec(int64_t step) { return "0 */" + std::to_string(step) + " * * * *"; }

// A readable elapsed time since `start`.
std::string Since(std::chrono::steady_clock::time_point start) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
  if (us < 1000) return Sprintf("%dµs", us);
  if (us < 1000000) return Sprintf("%vms", static_cast<double>(us / 100) / 10.0);
  return Sprintf("%vs", static_cast<double>(us / 100000) / 10.0);
}

// The login step: the first stored login token becomes current when none is.
bool LoginStep() { return store::EnsureCurrentOauthAccessToken(); }
int64_t CurrentUser() { return store::GetCurrentKezUserId(); }

void PublishNext(MsgQ& next, milliseconds timeout) { (void)MsgQPublishWithRetry(next, timeout, 0); }

void Announce(const char* kind) { std::cout << kind << " New() constructor\n"; }

// Schedules the waiting kinds whose work a binding has just completed.
void RegisterWaitingKinds() {
  std::vector<std::shared_ptr<MsgQ>> ready;
  {
    std::lock_guard lk(g_kinds_mu);
    for (auto it = g_waiting.begin(); it != g_waiting.end();) {
      if (it->second->BodyBound()) {
        ready.push_back(it->second);
        it = g_waiting.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& k : ready) MsgQInitTask(k);
}

}  // namespace

void SetJobSettings(const JobSettings& settings) {
  std::lock_guard lk(g_settings_mu);
  g_settings = settings;
}

JobSettings CurrentJobSettings() {
  std::lock_guard lk(g_settings_mu);
  return g_settings;
}

// ---- AfterEmailAuthenticationTask ----

std::vector<FieldRef> AfterEmailAuthenticationTask::Fields() {
  return {{"UserId", &UserId},
          {"EmailAccountId", &EmailAccountId},
          {"FolderIdentifier", &FolderIdentifier},
          {"OnlyFetchInbox", &OnlyFetchInbox},
          {"PrefetchNextEmails", &PrefetchNextEmails},
          {"FetchOnlyEmailHeader", &FetchOnlyEmailHeader},
          {"StartImaplIdle", &StartImaplIdle},
          {"OnlyFetchFolders", &OnlyFetchFolders},
          {"SkipBroadcastAuthenticationFailure", &SkipBroadcastAuthenticationFailure},
          {"TriggeredBy", &TriggeredBy}};
}
std::unique_ptr<MsgQ> AfterEmailAuthenticationTask::New() const { return std::make_unique<AfterEmailAuthenticationTask>(); }
std::string AfterEmailAuthenticationTask::TaskSpec() const { return CurrentJobSettings().CheckEmailTaskInterval; }
bool AfterEmailAuthenticationTask::BodyBound() const {
  auto ops = BoundOperations();
  return ops.FetchAllEmails && ops.FetchAllEmailFoldersForEmailAccount && ops.FetchAllEmailFolders;
}

kez::Status AfterEmailAuthenticationTask::Exec(uint64_t) {
  const std::string label = Label(Topic());
  log::Info(label, "execution started with EmailAccountId", EmailAccountId);
  log::Info("Fetching emails for user ", UserId,
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  auto ops = BoundOperations();
  if (EmailAccountId > 0 && !FolderIdentifier.empty()) {
    if (ops.FetchAllEmails) ops.FetchAllEmails(UserId, EmailAccountId, FolderIdentifier);
  } else if (EmailAccountId > 0 && OnlyFetchInbox) {
    if (ops.FetchAllEmailFoldersForEmailAccount)
      ops.FetchAllEmailFoldersForEmailAccount(UserId, EmailAccountId, true, PrefetchNextEmails, StartImaplIdle);
  } else if (EmailAccountId > 0 && OnlyFetchFolders) {
    if (ops.FetchAllEmailFoldersForEmailAccount)
      ops.FetchAllEmailFoldersForEmailAccount(UserId, EmailAccountId, false, false, false);
  } else {
    log::Info("self.SkipBroadcastAuthenticationFailure", SkipBroadcastAuthenticationFailure);
    log::Info("FetchAllEmailFolders triggered by", TriggeredBy);
    if (UserId > 0 && ops.FetchAllEmailFolders)
      ops.FetchAllEmailFolders(UserId, true, FetchOnlyEmailHeader, SkipBroadcastAuthenticationFailure);
  }
  log::Info(label, "execution completed");
  return Ok();
}

// ---- CheckContactsTask ----

std::vector<FieldRef> CheckContactsTask::Fields() {
  return {{"Name", &Name}, {"FetchInterval", &FetchInterval}, {"UserId", &UserId}};
}
std::unique_ptr<MsgQ> CheckContactsTask::New() const { return std::make_unique<CheckContactsTask>(); }
std::string CheckContactsTask::TaskSpec() const { return CurrentJobSettings().CheckEmailTaskInterval; }
bool CheckContactsTask::BodyBound() const {
  auto ops = BoundOperations();
  return ops.TriggerContactPermission && ops.ImportAllContacts;
}

kez::Status CheckContactsTask::Exec(uint64_t) {
  const std::string label = Label(Topic());
  log::Info(label, "execution started with UserId", UserId);
  if (UserId > 0) {
    auto ops = BoundOperations();
    log::Info(label, "Invoking TriggerContactPermission");
    auto start = std::chrono::steady_clock::now();
    if (ops.TriggerContactPermission) ops.TriggerContactPermission(false);
    log::Info(label, "TriggerContactPermission Completed within", Since(start));
    log::Info(label, "Invoking ImportAllContacts");
    start = std::chrono::steady_clock::now();
    if (ops.ImportAllContacts) ops.ImportAllContacts(1);
    log::Info(label, "ImportAllContacts Completed within", Since(start));
  }
  log::Info(label, "execution completed");
  return Ok();
}

// ---- CheckEmailTask ----

std::vector<FieldRef> CheckEmailTask::Fields() {
  return {{"Name", &Name},
          {"FetchInterval", &FetchInterval},
          {"EmailAccountId", &EmailAccountId},
          {"UserId", &UserId},
          {"FolderIdentifier", &FolderIdentifier}};
}
std::unique_ptr<MsgQ> CheckEmailTask::New() const { return std::make_unique<CheckEmailTask>(); }
std::string CheckEmailTask::TaskSpec() const { return CurrentJobSettings().CheckEmailTaskInterval; }
bool CheckEmailTask::BodyBound() const {
  auto ops = BoundOperations();
  return ops.FetchAllEmailFoldersStatus && ops.FetchAllEmails;
}

kez::Status CheckEmailTask::Exec(uint64_t) {
  const std::string label = Label(Topic());
  log::Info(label, "execution started", "EmailAccountId", EmailAccountId, "UserId", UserId, "FolderIdentifier",
            FolderIdentifier);
  const bool logged_in = LoginStep();
  log::Info(label, "hasAccessToken : ", logged_in);
  if (logged_in && EmailAccountId > 0) {
    auto ops = BoundOperations();
    log::Info(label, "Invoking FetchAllEmailFoldersStatus");
    auto start = std::chrono::steady_clock::now();
    if (ops.FetchAllEmailFoldersStatus) ops.FetchAllEmailFoldersStatus(UserId, EmailAccountId, FolderIdentifier);
    log::Info(label, "FetchAllEmailFoldersStatus Completed within", Since(start));
    log::Info(label, "Invoking FetchAllEmails");
    start = std::chrono::steady_clock::now();
    if (ops.FetchAllEmails) ops.FetchAllEmails(UserId, EmailAccountId, FolderIdentifier);
    log::Info(label, "FetchAllEmails Completed within", Since(start));
    log::Info(label, "Invoking SynchEncryptedEmailsWithImap using queue");
    start = std::chrono::steady_clock::now();
    PublishEncryptedEmailRequest().Put({CurrentUser(), "CheckEmailTask"});
    log::Info(label, "SynchEncryptedEmailsWithImap Completed within", Since(start));
  }
  log::Info(label, "execution completed");
  return Ok();
}

// ---- CheckNewPrivateKeyTask ----

std::unique_ptr<MsgQ> CheckNewPrivateKeyTask::New() const {
  Announce("CheckNewPrivateKeyTask");
  return std::make_unique<CheckNewPrivateKeyTask>();
}
std::string CheckNewPrivateKeyTask::TaskSpec() const { return MinuteSpec(CurrentJobSettings().ContactFetchingInterval); }

kez::Status CheckNewPrivateKeyTask::Exec(uint64_t) {
  const std::string label = Label(Topic());
  log::Info(label, "execution started");
  if (LoginStep()) PublishPrivateKeyCheckRequest().Put({CurrentUser()});
  log::Info(label, "execution completed");
  auto next = New();
  PublishNext(*next, milliseconds(60000));
  return Ok();
}

// ---- CheckVersionUpdateTask ----

std::unique_ptr<MsgQ> CheckVersionUpdateTask::New() const {
  Announce("CheckVersionUpdateTask");
  return std::make_unique<CheckVersionUpdateTask>();
}
bool CheckVersionUpdateTask::BodyBound() const { return static_cast<bool>(BoundOperations().CheckForUpdate); }

kez::Status CheckVersionUpdateTask::Exec(uint64_t) {
  const std::string label = Label(Topic());
  auto ops = BoundOperations();
  log::Info(label, "execution started");
  log::Info(label, "Invoking CheckForUpdate");
  auto start = std::chrono::steady_clock::now();
  if (ops.CheckForUpdate) (void)ops.CheckForUpdate(false);
  log::Info(label, "CheckForUpdate Completed within", Since(start));
  log::Info(label, "Invoking SyncPopularEmailProviders");
  start = std::chrono::steady_clock::now();
  if (ops.SyncPopularEmailProviders) ops.SyncPopularEmailProviders();
  log::Info(label, "SyncPopularEmailProviders Completed within", Since(start));
  log::Info(label, "execution completed");
  auto next = New();
  PublishNext(*next, milliseconds(60000));
  return Ok();
}

// ---- ContactsTask ----

std::unique_ptr<MsgQ> ContactsTask::New() const {
  Announce("ContactsTask");
  return std::make_unique<ContactsTask>();
}
std::string ContactsTask::TaskSpec() const { return MinuteSpec(CurrentJobSettings().ContactFetchingInterval); }

kez::Status ContactsTask::Exec(uint64_t) {
  const std::string label = Label(Topic());
  const bool logged_in = LoginStep();
  log::Info(label, "execution started");
  log::Info(label, "Invoking TriggerContactPermission");
  auto start = std::chrono::steady_clock::now();
  auto ops = BoundOperations();
  if (ops.TriggerContactPermission) ops.TriggerContactPermission(false);
  log::Info(label, "TriggerContactPermission Completed within", Since(start));
  if (logged_in) PublishContactRequest().Put({CurrentUser()});
  log::Info(label, "execution completed");
  auto next = New();
  PublishNext(*next, milliseconds(30000));
  return Ok();
}

// ---- DeviceNotificationsTask ----

std::unique_ptr<MsgQ> DeviceNotificationsTask::New() const { return std::make_unique<DeviceNotificationsTask>(); }
std::string DeviceNotificationsTask::TaskSpec() const {
  return MinuteSpec(CurrentJobSettings().DeviceNotificationProcessInterval);
}

kez::Status DeviceNotificationsTask::Exec(uint64_t) {
  if (LoginStep()) PublishPnedingNotificationsRequest().Put({CurrentUser()});
  auto next = New();
  PublishNext(*next, milliseconds(30000));
  return Ok();
}

// ---- EmailsTask ----

std::vector<FieldRef> EmailsTask::Fields() {
  return {{"Name", &Name},
          {"FetchInterval", &FetchInterval},
          {"SkipBroadcastAuthenticationFailure", &SkipBroadcastAuthenticationFailure},
          {"TriggeredBy", &TriggeredBy}};
}
std::unique_ptr<MsgQ> EmailsTask::New() const {
  Announce("EmailsTask");
  return std::make_unique<EmailsTask>();
}
std::string EmailsTask::TaskSpec() const { return MinuteSpec(FetchInterval); }

kez::Status EmailsTask::Exec(uint64_t) {
  const std::string label = Label(Topic());
  log::Info(label, "execution started with SkipBroadcastAuthenticationFailure: ", SkipBroadcastAuthenticationFailure);
  if (LoginStep()) {
    EmailRequestEvent r;
    r.UserId = CurrentUser();
    r.FetchOnlyEmailHeader = true;
    r.SkipBroadcastAuthenticationFailure = SkipBroadcastAuthenticationFailure;
    r.TriggeredBy = TriggeredBy;
    PublishEmailRequest().Put(std::move(r));
  }
  log::Info(label, "execution completed");
  auto next = New();
  static_cast<EmailsTask&>(*next).TriggeredBy = "Periodical event.";
  PublishNext(*next, milliseconds(30000));
  return Ok();
}

// ---- EncryptedEmailsTask ----

std::unique_ptr<MsgQ> EncryptedEmailsTask::New() const {
  Announce("EncryptedEmailsTask");
  return std::make_unique<EncryptedEmailsTask>();
}
std::string EncryptedEmailsTask::TaskSpec() const { return MinuteSpec(FetchInterval); }

kez::Status EncryptedEmailsTask::Exec(uint64_t) {
  const std::string label = Label(Topic());
  log::Info(label, "execution started");
  if (LoginStep()) PublishEncryptedEmailRequest().Put({CurrentUser(), "EncryptedEmailsTask"});
  log::Info(label, "execution completed");
  auto next = New();
  PublishNext(*next, milliseconds(60000));
  return Ok();
}

// ---- NotificationsTask ----

std::unique_ptr<MsgQ> NotificationsTask::New() const { return std::make_unique<NotificationsTask>(); }
std::string NotificationsTask::TaskSpec() const { return MinuteSpec(CurrentJobSettings().NotificationFetchingInterval); }

kez::Status NotificationsTask::Exec(uint64_t) {
  if (LoginStep()) PublishNotificationRequest().Put({CurrentUser()});
  auto next = New();
  PublishNext(*next, milliseconds(30000));
  return Ok();
}

// ---- schedule operations ----

kez::Status ScheduleCheckEmailTask(int64_t user_id, int64_t account_id, const std::string& folder_identifier) {
  log::Info("ScheduleCheckEmailTask", user_id, account_id, folder_identifier);
  CheckEmailTask job;
  job.Name = "CheckEmail Task";
  job.FetchInterval = 0;
  job.UserId = user_id;
  job.EmailAccountId = account_id;
  job.FolderIdentifier = folder_identifier;
  // The expected input is the record's own encoding, so any folder identifier compares
  // exactly as it is stored.
  auto input = EncodeJob(job);
  if (!input) return Fail(input.error());
  auto busy = CheckTaskInProgress(job.Topic(), *input);
  if (!busy) return Fail(busy.error());
  if (*busy) {
    log::Info("Processing the same folder already.");
    return Ok();
  }
  return MsgQPublishWithRetry(job, std::chrono::seconds(30), 5);
}

kez::Status ScheduleAfterEmailAuthenticationTask(int64_t user_id, int64_t account_id,
                                                 const std::string& folder_identifier, bool only_fetch_inbox,
                                                 bool prefetch_next_emails, bool fetch_only_email_header,
                                                 bool start_imap_idle, bool only_fetch_folders,
                                                 bool skip_broadcast_authentication_failure,
                                                 const std::string& triggered_by) {
  log::Info("ScheduleAfterEmailAuthenticationTask", account_id);
  AfterEmailAuthenticationTask job;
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
  auto busy = CheckTaskInProgress(job.Topic(), input ? *input : std::string());
  if (!busy) return Fail(busy.error());
  if (*busy) {
    log::Info("Processing the same email account request already.", account_id);
    return Ok();
  }
  return MsgQPublishWithRetry(job, milliseconds(900000), 3);
}

// ---- registration ----

void MsgQInitTask(std::shared_ptr<MsgQ> kind) {
  const std::string topic = kind->Topic();
  auto st = Cron().Set(topic, kind->TaskSpec(), [kind] {
    auto n = Queue().MsgQConsume(*kind);
    if (!n) log::Debug("consume pass of", kind->Topic(), "failed:", n.error().message);
  });
  if (!st) log::Error("cannot schedule", topic, st.error().message);
}

void RegisterKind(std::shared_ptr<MsgQ> kind) {
  static std::once_flag listening;
  std::call_once(listening, [] { AddBindListener(RegisterWaitingKinds); });
  if (kind->BodyBound()) {
    MsgQInitTask(std::move(kind));
    return;
  }
  log::Info(kind->Topic(), "waits for its work to be bound before it is scheduled");
  std::lock_guard lk(g_kinds_mu);
  g_waiting[kind->Topic()] = std::move(kind);
}

std::vector<std::string> KindsWaitingForWork() {
  std::lock_guard lk(g_kinds_mu);
  std::vector<std::string> out;
  for (auto& [t, k] : g_waiting) out.push_back(t);
  return out;
}

void AddExternalKind(std::shared_ptr<MsgQ> zero_record) {
  std::lock_guard lk(g_kinds_mu);
  g_external[zero_record->Topic()] = std::move(zero_record);
}

std::shared_ptr<MsgQ> ExternalKind(const std::string& topic) {
  std::lock_guard lk(g_kinds_mu);
  auto it = g_external.find(topic);
  return it == g_external.end() ? nullptr : it->second;
}

void ResetKindsForTests() {
  Cron().Stop();
  for (auto& n : Cron().Names()) Cron().Remove(n);
  std::lock_guard lk(g_kinds_mu);
  g_waiting.clear();
  g_external.clear();
}

// ---- start-up wiring ----

namespace {

void PublishAndRegister(std::shared_ptr<MsgQ> first_row, std::shared_ptr<MsgQ> registered) {
  if (auto st = MsgQPublish(*first_row); !st) log::Error("publish of", first_row->Topic(), "failed:", st.error().message);
  RegisterKind(std::move(registered));
}

}  // namespace

void InitBackgroundTask(const BackgroundOptions& options) {
  RemoveAllPendingBackgroundTasks();

  const bool logged_in = LoginStep();
  log::Info(logged_in ? "User is logged in on App start" : "User isn't logged in on App start");

  auto ops = BoundOperations();
  if (ops.ResetImapIdleConnections) ops.ResetImapIdleConnections();

  // The daily check gets its first row too, or it would never run.
  {
    auto version = std::make_shared<CheckVersionUpdateTask>();
    version->Name = "Check Version Update Task";
    PublishAndRegister(version, std::make_shared<CheckVersionUpdateTask>());
  }

  if (logged_in) {
    const int64_t user = CurrentUser();
    std::optional<int64_t> interval;
    if (options.mail_check_interval) interval = options.mail_check_interval(user);
    if (interval) {
      log::Info("account_settings.CheckForNewEmailInterval", *interval, "currentKezUserId", user);
      if (*interval > 0) {
        auto emails = std::make_shared<EmailsTask>();
        emails->Name = "Emails Task";
        emails->FetchInterval = *interval;
        emails->TriggeredBy = "App Start Task";
        PublishAndRegister(emails, emails);
        auto encrypted = std::make_shared<EncryptedEmailsTask>();
        encrypted->Name = "Encrypted Emails Task";
        encrypted->FetchInterval = *interval;
        PublishAndRegister(encrypted, encrypted);

        std::thread([user, delay = options.startup_fetch_delay] {
          std::this_thread::sleep_for(delay);
          EmailRequestEvent r;
          r.UserId = user;
          r.SkipBroadcastAuthenticationFailure = true;
          r.TriggeredBy = "App Start";
          PublishEmailRequest().Put(std::move(r));
          auto ops = BoundOperations();
          if (ops.StartImapIdle) ops.StartImapIdle(user);
        }).detach();
      }
    }
    std::thread([] {
      auto ops = BoundOperations();
      if (ops.InstallKezUserDevice) ops.InstallKezUserDevice();
      if (ops.SyncPopularEmailProviders) ops.SyncPopularEmailProviders();
    }).detach();

    auto contacts = std::make_shared<ContactsTask>();
    contacts->Name = "Contacts Task";
    PublishAndRegister(contacts, std::make_shared<ContactsTask>());
    auto key = std::make_shared<CheckNewPrivateKeyTask>();
    key->Name = "Check New Private Key Task";
    PublishAndRegister(key, std::make_shared<CheckNewPrivateKeyTask>());
    auto notifications = std::make_shared<NotificationsTask>();
    notifications->Name = "Notifications Task";
    PublishAndRegister(notifications, std::make_shared<NotificationsTask>());
    auto device = std::make_shared<DeviceNotificationsTask>();
    device->Name = "DeviceNotifications Task";
    PublishAndRegister(device, device);
    auto check_email = std::make_shared<CheckEmailTask>();
    PublishAndRegister(check_email, check_email);
    auto check_contacts = std::make_shared<CheckContactsTask>();
    PublishAndRegister(check_contacts, check_contacts);
    for (const char* topic : {"UploadedEmailsTask", "CopyToImapFolderTask", "SendKezEncryptedEmailTask"}) {
      if (auto kind = ExternalKind(topic)) {
        std::shared_ptr<MsgQ> blank(kind->New());
        PublishAndRegister(blank, blank);
      } else {
        log::Info(topic, "is not defined yet; no first row");
      }
    }
    auto after_auth = std::make_shared<AfterEmailAuthenticationTask>();
    PublishAndRegister(after_auth, after_auth);
  } else {
    std::thread([] {
      auto ops = BoundOperations();
      if (ops.InstallKezUserDevice) ops.InstallKezUserDevice();
    }).detach();
  }

  if (options.start_scheduler) Cron().Start();
}

}  // namespace kez::jobs
