// What each job kind does when it runs, its spec and its fields.
#include "jobs/kinds.h"


#include "store/oauth_access_token.h"
#include "util/ids.h"
#include "util/log.h"
#include "util/text.h"

namespace kez::jobs {

namespace {

using std::chrono::milliseconds;

// Each call makes a new id, so Exec calls this once and reuses the result: all log lines of one
// run then share a label and can be told apart from those of another run of the same topic.
std::string Label(const std::string& topic) { return topic + "[" + NewUniqueId() + "]"; }

// Lets TaskSpec work on a job without a context, which then gets the default settings. The
// reference points into the context or to the static defaults, so it must not outlive the context.
const JobSettings& SettingsOf(const JobContext* ctx) {
  static const JobSettings defaults;
  return ctx ? ctx->settings : defaults;
}

// A kind runs only inside an owner: its operations, channels and queue.
bool HasOwner(const JobContext* ctx) { return ctx && ctx->ops && ctx->requests && ctx->queue; }

// Each Exec returns this before doing any work, and so without queueing a follow-up job either.
kez::Status NoOwner(const MsgQ& kind) { return Fail(ErrorKind::Invalid, kind.Topic() + " has no owner to run in"); }

// A readable elapsed time since `start`.
std::string Since(std::chrono::steady_clock::time_point start) {
  // The steady clock keeps the duration right when the system time is changed during a run.
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
  if (us < 1000) return Sprintf("%dµs", us);
  // The integer division cuts to one decimal instead of rounding: 12345 µs becomes 123, then 12.3
  // ms. So 999999 µs shows as 999.9 and never reaches 1000 ms.
  if (us < 1000000) return Sprintf("%vms", static_cast<double>(us / 100) / 10.0);
  // The same cut for seconds: 2345678 µs becomes 23, then 2.3 s.
  return Sprintf("%vs", static_cast<double>(us / 100000) / 10.0);
}

// The login step: the first stored login token becomes current when none is.
bool LoginStep() { return store::EnsureCurrentOauthAccessToken(); }
// Read anew at each call. The jobs below ask for it only after LoginStep has returned true.
int64_t CurrentUser() { return store::GetCurrentKezUserId(); }

// The outcome of the publish is dropped, so a job whose follow-up could not be queued still
// returns Ok from Exec.
void PublishNext(const JobContext& ctx, MsgQ& next, milliseconds timeout) {
  (void)ctx.queue->MsgQPublishWithRetry(next, timeout, 0);
}

// The entries point into the record itself, so a list of fields can be used only while its record
// is alive and stays in place.
std::vector<FieldRef> NameFields(NamedRecord& r) { return {{"Name", &r.Name}}; }
std::vector<FieldRef> IntervalFields(IntervalRecord& r) { return {{"Name", &r.Name}, {"FetchInterval", &r.FetchInterval}}; }

void Announce(const char* kind) { log::ConsoleLine(log::ConsoleStream::kStdout, std::string(kind) + " New() constructor"); }

}  // namespace

std::string PeriodicSpec(const JobSettings& settings, int64_t step) {
  if (settings.StepsInSeconds) return "*/" + std::to_string(step) + " * * * * *";
  return "0 */" + std::to_string(step) + " * * * *";
}

// ---- AfterEmailAuthenticationTask ----

std::vector<FieldRef> AfterEmailAuthenticationTask::Fields() {
  // These are the fields of EmailRequestEvent, which RunEmailFetchRules reads. A field added there
  // must be listed here as well to be reachable through Fields.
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
// Only the context is handed on. The field values of this job are not copied, so the new one
// starts with what its constructor sets; the same holds for New in the other kinds.
std::unique_ptr<MsgQ> AfterEmailAuthenticationTask::New() const {
  return std::make_unique<AfterEmailAuthenticationTask>(ctx);
}
std::string AfterEmailAuthenticationTask::TaskSpec() const { return SettingsOf(ctx).CheckEmailTaskInterval; }
// Which operation runs depends on the fields, so all three that RunEmailFetchRules can choose from
// must be bound. HasOwner comes first because the rest dereferences ctx and ops.
bool AfterEmailAuthenticationTask::BodyBound() const {
  return HasOwner(ctx) && ctx->ops->FetchAllEmails && ctx->ops->FetchAllEmailFoldersForEmailAccount &&
         ctx->ops->FetchAllEmailFolders;
}

// Fetches within this call instead of sending a request to PublishEmailRequest, so it does not
// wait for the worker or its pause. It has no login step, uses the ids in its own fields and
// queues no follow-up.
kez::Status AfterEmailAuthenticationTask::Exec(uint64_t) {
  if (!HasOwner(ctx)) return NoOwner(*this);
  const std::string label = Label(Topic());
  log::Info(label, "execution started with EmailAccountId", EmailAccountId);
  log::Info("Fetching emails for user ", UserId,
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  // Runs only when the rules reach the all-accounts branch. Capturing by reference works because
  // the callback is used before RunEmailFetchRules returns.
  RunEmailFetchRules(*this, *ctx->ops, [&] {
    log::Info("self.SkipBroadcastAuthenticationFailure", SkipBroadcastAuthenticationFailure);
    log::Info("FetchAllEmailFolders triggered by", TriggeredBy);
  });
  log::Info(label, "execution completed");
  return Ok();
}

// ---- CheckContactsTask ----

std::vector<FieldRef> CheckContactsTask::Fields() {
  auto f = IntervalFields(*this);
  f.push_back({"UserId", &UserId});
  return f;
}
std::unique_ptr<MsgQ> CheckContactsTask::New() const { return std::make_unique<CheckContactsTask>(ctx); }
std::string CheckContactsTask::TaskSpec() const { return SettingsOf(ctx).CheckEmailTaskInterval; }
// Asks for both operations, although Exec tests each one by itself and can run with either
// missing.
bool CheckContactsTask::BodyBound() const {
  return HasOwner(ctx) && ctx->ops->TriggerContactPermission && ctx->ops->ImportAllContacts;
}

kez::Status CheckContactsTask::Exec(uint64_t) {
  if (!HasOwner(ctx)) return NoOwner(*this);
  const std::string label = Label(Topic());
  log::Info(label, "execution started with UserId", UserId);
  // Without a user the job only writes its start and completion lines and still returns Ok.
  if (UserId > 0) {
    const Operations& ops = *ctx->ops;
    log::Info(label, "Invoking TriggerContactPermission");
    auto start = std::chrono::steady_clock::now();
    // Comes before the import and is waited for. An unbound operation is passed over without a
    // warning, and the line below then logs a time near zero.
    if (ops.TriggerContactPermission) ops.TriggerContactPermission(false);
    log::Info(label, "TriggerContactPermission Completed within", Since(start));
    log::Info(label, "Invoking ImportAllContacts");
    start = std::chrono::steady_clock::now();
    // UserId has only opened the branch; it is not passed to the import.
    if (ops.ImportAllContacts) ops.ImportAllContacts(1);
    log::Info(label, "ImportAllContacts Completed within", Since(start));
  }
  log::Info(label, "execution completed");
  return Ok();
}

// ---- CheckEmailTask ----

std::vector<FieldRef> CheckEmailTask::Fields() {
  auto f = IntervalFields(*this);
  f.insert(f.end(), {{"EmailAccountId", &EmailAccountId}, {"UserId", &UserId}, {"FolderIdentifier", &FolderIdentifier}});
  return f;
}
std::unique_ptr<MsgQ> CheckEmailTask::New() const { return std::make_unique<CheckEmailTask>(ctx); }
std::string CheckEmailTask::TaskSpec() const { return SettingsOf(ctx).CheckEmailTaskInterval; }
bool CheckEmailTask::BodyBound() const {
  return HasOwner(ctx) && ctx->ops->FetchAllEmailFoldersStatus && ctx->ops->FetchAllEmails;
}

kez::Status CheckEmailTask::Exec(uint64_t) {
  if (!HasOwner(ctx)) return NoOwner(*this);
  const std::string label = Label(Topic());
  log::Info(label, "execution started", "EmailAccountId", EmailAccountId, "UserId", UserId, "FolderIdentifier",
            FolderIdentifier);
  // Done before the account is checked, so even a job without an account can make a stored login
  // token current.
  const bool logged_in = LoginStep();
  log::Info(label, "hasAccessToken : ", logged_in);
  // Both are needed: with a login but EmailAccountId 0, nothing is fetched or queued.
  if (logged_in && EmailAccountId > 0) {
    const Operations& ops = *ctx->ops;
    log::Info(label, "Invoking FetchAllEmailFoldersStatus");
    auto start = std::chrono::steady_clock::now();
    // The folder status is brought up to date before the mail of the same folder is fetched. Both
    // calls use the job's own UserId, while the request queued below names the current user.
    if (ops.FetchAllEmailFoldersStatus) ops.FetchAllEmailFoldersStatus(UserId, EmailAccountId, FolderIdentifier);
    log::Info(label, "FetchAllEmailFoldersStatus Completed within", Since(start));
    log::Info(label, "Invoking FetchAllEmails");
    start = std::chrono::steady_clock::now();
    if (ops.FetchAllEmails) ops.FetchAllEmails(UserId, EmailAccountId, FolderIdentifier);
    log::Info(label, "FetchAllEmails Completed within", Since(start));
    log::Info(label, "Invoking SynchEncryptedEmailsWithImap using queue");
    start = std::chrono::steady_clock::now();
    // Put returns once the request is in the channel, so the time logged next is the wait for a
    // free place, not the length of the sync. If the channel already holds 100 requests, the job
    // blocks here until the worker takes one. On a closed channel the request is dropped and the
    // job goes on.
    ctx->requests->PublishEncryptedEmailRequest.Put({CurrentUser(), "CheckEmailTask"});
    log::Info(label, "SynchEncryptedEmailsWithImap Completed within", Since(start));
  }
  log::Info(label, "execution completed");
  return Ok();
}

// ---- CheckNewPrivateKeyTask ----

std::vector<FieldRef> CheckNewPrivateKeyTask::Fields() { return NameFields(*this); }
std::unique_ptr<MsgQ> CheckNewPrivateKeyTask::New() const {
  Announce("CheckNewPrivateKeyTask");
  return std::make_unique<CheckNewPrivateKeyTask>(ctx);
}
std::string CheckNewPrivateKeyTask::TaskSpec() const {
  // Shares its interval setting with ContactsTask, so changing it moves both jobs.
  return PeriodicSpec(SettingsOf(ctx), SettingsOf(ctx).ContactFetchingInterval);
}
// No operation is asked for, because Exec only queues a request; HandlePrivateKeyCheckRequest
// deals with an unbound NotifyNewPrivateKey.
bool CheckNewPrivateKeyTask::BodyBound() const { return HasOwner(ctx); }

kez::Status CheckNewPrivateKeyTask::Exec(uint64_t) {
  if (!HasOwner(ctx)) return NoOwner(*this);
  const std::string label = Label(Topic());
  log::Info(label, "execution started");
  // Without a login only the request is left out. The follow-up below is still queued, so the
  // check takes effect again in a later run after the user has logged in.
  if (LoginStep()) ctx->requests->PublishPrivateKeyCheckRequest.Put({CurrentUser()});
  log::Info(label, "execution completed");
  // The job keeps itself going by queueing a new instance at the end of each run. An early return
  // added above this point would break that chain.
  auto next = New();
  PublishNext(*ctx, *next, milliseconds(60000));
  return Ok();
}

// ---- CheckVersionUpdateTask ----

std::vector<FieldRef> CheckVersionUpdateTask::Fields() { return NameFields(*this); }
std::unique_ptr<MsgQ> CheckVersionUpdateTask::New() const {
  Announce("CheckVersionUpdateTask");
  return std::make_unique<CheckVersionUpdateTask>(ctx);
}
// Only CheckForUpdate is required here; Exec simply passes over SyncPopularEmailProviders when it
// is unbound.
bool CheckVersionUpdateTask::BodyBound() const { return HasOwner(ctx) && ctx->ops->CheckForUpdate; }

// There is no login step, so this job does its work whether or not a user is logged in.
kez::Status CheckVersionUpdateTask::Exec(uint64_t) {
  if (!HasOwner(ctx)) return NoOwner(*this);
  const std::string label = Label(Topic());
  const Operations& ops = *ctx->ops;
  log::Info(label, "execution started");
  log::Info(label, "Invoking CheckForUpdate");
  auto start = std::chrono::steady_clock::now();
  // The result is ignored on purpose of the cast: a failed update check stops neither the provider
  // sync nor the follow-up job.
  if (ops.CheckForUpdate) (void)ops.CheckForUpdate(false);
  log::Info(label, "CheckForUpdate Completed within", Since(start));
  log::Info(label, "Invoking SyncPopularEmailProviders");
  start = std::chrono::steady_clock::now();
  if (ops.SyncPopularEmailProviders) ops.SyncPopularEmailProviders();
  log::Info(label, "SyncPopularEmailProviders Completed within", Since(start));
  log::Info(label, "execution completed");
  auto next = New();
  PublishNext(*ctx, *next, milliseconds(60000));
  return Ok();
}

// ---- ContactsTask ----

std::vector<FieldRef> ContactsTask::Fields() { return NameFields(*this); }
std::unique_ptr<MsgQ> ContactsTask::New() const {
  Announce("ContactsTask");
  return std::make_unique<ContactsTask>(ctx);
}
std::string ContactsTask::TaskSpec() const {
  return PeriodicSpec(SettingsOf(ctx), SettingsOf(ctx).ContactFetchingInterval);
}
bool ContactsTask::BodyBound() const { return HasOwner(ctx); }

kez::Status ContactsTask::Exec(uint64_t) {
  if (!HasOwner(ctx)) return NoOwner(*this);
  const std::string label = Label(Topic());
  const bool logged_in = LoginStep();
  log::Info(label, "execution started");
  log::Info(label, "Invoking TriggerContactPermission");
  auto start = std::chrono::steady_clock::now();
  // Not tied to the login: the trigger runs on each pass, and only the import request below needs
  // a user.
  if (ctx->ops->TriggerContactPermission) ctx->ops->TriggerContactPermission(false);
  log::Info(label, "TriggerContactPermission Completed within", Since(start));
  // The import itself is left to HandleContactRequest, so this job does not wait for it, only for
  // a place in the channel if that is full.
  if (logged_in) ctx->requests->PublishContactRequest.Put({CurrentUser()});
  log::Info(label, "execution completed");
  auto next = New();
  PublishNext(*ctx, *next, milliseconds(30000));
  return Ok();
}

// ---- DeviceNotificationsTask ----

std::vector<FieldRef> DeviceNotificationsTask::Fields() { return NameFields(*this); }
std::unique_ptr<MsgQ> DeviceNotificationsTask::New() const { return std::make_unique<DeviceNotificationsTask>(ctx); }
std::string DeviceNotificationsTask::TaskSpec() const {
  return PeriodicSpec(SettingsOf(ctx), SettingsOf(ctx).DeviceNotificationProcessInterval);
}
bool DeviceNotificationsTask::BodyBound() const { return HasOwner(ctx); }

kez::Status DeviceNotificationsTask::Exec(uint64_t) {
  if (!HasOwner(ctx)) return NoOwner(*this);
  // The request carries nothing but the user; HandlePendingNotificationsRequest drops it if that
  // id is not positive.
  if (LoginStep()) ctx->requests->PublishPnedingNotificationsRequest.Put({CurrentUser()});
  auto next = New();
  PublishNext(*ctx, *next, milliseconds(30000));
  return Ok();
}

// ---- EmailsTask ----

std::vector<FieldRef> EmailsTask::Fields() {
  auto f = IntervalFields(*this);
  f.insert(f.end(), {{"SkipBroadcastAuthenticationFailure", &SkipBroadcastAuthenticationFailure},
                     {"TriggeredBy", &TriggeredBy}});
  return f;
}
std::unique_ptr<MsgQ> EmailsTask::New() const {
  Announce("EmailsTask");
  return std::make_unique<EmailsTask>(ctx);
}
std::string EmailsTask::TaskSpec() const { return PeriodicSpec(SettingsOf(ctx), FetchInterval); }
bool EmailsTask::BodyBound() const { return HasOwner(ctx); }

kez::Status EmailsTask::Exec(uint64_t) {
  if (!HasOwner(ctx)) return NoOwner(*this);
  const std::string label = Label(Topic());
  log::Info(label, "execution started with SkipBroadcastAuthenticationFailure: ", SkipBroadcastAuthenticationFailure);
  if (LoginStep()) {
    // EmailAccountId and the folder fields keep their defaults, so RunEmailFetchRules ends in its
    // last branch and covers the user's accounts, with headers only.
    EmailRequestEvent r;
    r.UserId = CurrentUser();
    r.FetchOnlyEmailHeader = true;
    r.SkipBroadcastAuthenticationFailure = SkipBroadcastAuthenticationFailure;
    r.TriggeredBy = TriggeredBy;
    ctx->requests->PublishEmailRequest.Put(std::move(r));
  }
  log::Info(label, "execution completed");
  auto next = New();
  // New does not copy TriggeredBy, so the reason is set here; the first run can log another one.
  // SkipBroadcastAuthenticationFailure is not carried over either and falls back to the
  // constructor's value. The cast relies on New returning an EmailsTask.
  static_cast<EmailsTask&>(*next).TriggeredBy = "Periodical event.";
  PublishNext(*ctx, *next, milliseconds(30000));
  return Ok();
}

// ---- EncryptedEmailsTask ----

std::vector<FieldRef> EncryptedEmailsTask::Fields() { return IntervalFields(*this); }
std::unique_ptr<MsgQ> EncryptedEmailsTask::New() const {
  Announce("EncryptedEmailsTask");
  return std::make_unique<EncryptedEmailsTask>(ctx);
}
std::string EncryptedEmailsTask::TaskSpec() const { return PeriodicSpec(SettingsOf(ctx), FetchInterval); }
bool EncryptedEmailsTask::BodyBound() const { return HasOwner(ctx); }

kez::Status EncryptedEmailsTask::Exec(uint64_t) {
  if (!HasOwner(ctx)) return NoOwner(*this);
  const std::string label = Label(Topic());
  log::Info(label, "execution started");
  // CheckEmailTask feeds the same channel, and the second value, logged by
  // HandleEncryptedEmailRequest, shows which job sent the request.
  if (LoginStep()) ctx->requests->PublishEncryptedEmailRequest.Put({CurrentUser(), "EncryptedEmailsTask"});
  log::Info(label, "execution completed");
  auto next = New();
  PublishNext(*ctx, *next, milliseconds(60000));
  return Ok();
}

// ---- NotificationsTask ----

std::vector<FieldRef> NotificationsTask::Fields() { return NameFields(*this); }
std::unique_ptr<MsgQ> NotificationsTask::New() const { return std::make_unique<NotificationsTask>(ctx); }
std::string NotificationsTask::TaskSpec() const {
  return PeriodicSpec(SettingsOf(ctx), SettingsOf(ctx).NotificationFetchingInterval);
}
bool NotificationsTask::BodyBound() const { return HasOwner(ctx); }

kez::Status NotificationsTask::Exec(uint64_t) {
  if (!HasOwner(ctx)) return NoOwner(*this);
  // As in the other periodic jobs, a missing login skips only the request, and the next run is
  // still queued.
  if (LoginStep()) ctx->requests->PublishNotificationRequest.Put({CurrentUser()});
  auto next = New();
  PublishNext(*ctx, *next, milliseconds(30000));
  return Ok();
}

}  // namespace kez::jobs
