// The outgoing mail's job kinds: each runs the bound operation for its message; a job of
// message 0 (the start-up row) or of a message that is gone succeeds without work.
#include "jobs/outgoing_kinds.h"

#include <chrono>

#include "db/database.h"
#include "store/kez_email.h"
#include "util/ids.h"
#include "util/log.h"
#include "util/text.h"

namespace kez::jobs {

namespace {

// Returns a reference, never a copy: without a context it points into a function-local static,
// which lives as long as the program, so the result stays valid in both cases.
const std::string& Spec(const JobContext* ctx) {
  static const JobSettings defaults;
  return (ctx ? ctx->settings : defaults).CheckEmailTaskInterval;
}

bool Runnable(const JobContext* ctx) { return ctx && ctx->ops; }

// The attempt this run is: the last one when the running row has one attempt left (or when
// it cannot be found, as for a direct call).
bool LastAttempt(MsgQ& job) {
  // The job object carries no row id, so its own row is found again by topic and encoded input.
  // The encoding therefore has to match the stored input exactly, and the newest running row wins
  // if several match.
  auto input = EncodeJob(job);
  if (!input) return true;
  auto rows = db::QueryRaw("SELECT retry FROM task WHERE topic = ? AND input = ? AND status = ? ORDER BY id DESC LIMIT 1",
                           {db::V(job.Topic()), db::V(*input), db::V(std::string(kRunning))});
  if (!rows || rows->rows.empty() || !std::holds_alternative<int64_t>(rows->rows[0][0])) return true;
  // With the 3 attempts Schedule asks for, a stored value of 3 or 2 gives false, and 1 gives true.
  return std::get<int64_t>(rows->rows[0][0]) <= 1;
}

// Runs `body` for the job's message when there is one; logs like every kind.
template <class Body>
kez::Status RunForMessage(MsgQ& job, int64_t email_id, const std::string& what, const std::string& operation,
                          Body body) {
  const std::string label = job.Topic() + "[" + NewUniqueId() + "]";
  log::Info(label, what);
  // The id is tested first, so the start-up row with message 0 returns without a store lookup.
  if (email_id <= 0 || !store::GetKezEmailById(email_id)) {
    log::Info(label, "execution completed");
    return Ok();
  }
  log::Info(label, "Invoking", operation);
  // The steady clock keeps the measured time right when the system time is changed during a long
  // delivery.
  auto start = std::chrono::steady_clock::now();
  kez::Status st = body();
  // A failure is logged here and still returned below, since the status is what tells the caller
  // that the attempt failed.
  if (!st) log::Error(label, job.Topic() + " error for ", email_id, st.error().message);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  log::Info(label, operation, "Completed within", Sprintf("%vms", ms));
  return st;
}

// The pause must end before the duplicate check. A job waiting for its retry counts as queued, so
// the function returns there without publishing, and the ended pause is then the only effect of
// the call.
kez::Status Schedule(TaskQueue& queue, MsgQ& job, const char* busy_text) {
  auto input = EncodeJob(job);
  if (!input) return Fail(input.error());
  log::Info("Schedule" + job.Topic(), *input);
  KEZ_CHECK(EndRetryPause(job.Topic(), *input));
  auto queued = CheckTaskQueued(job.Topic(), *input);
  if (!queued) return Fail(queued.error());
  if (*queued) {
    log::Info(busy_text, *input);
    return Ok();
  }
  // The kind's own time-out is passed on in milliseconds, for example 900000 (15 minutes) for an
  // SMTP delivery.
  return queue.MsgQPublishWithRetry(job, std::chrono::milliseconds(job.Timeout()), 3);
}

}  // namespace

// Inputs are compared as whole text, so two copies of one message that differ in folder or update
// status are different jobs. Finished rows, successful or failed, do not count, which lets the
// same input be queued again later.
Result<bool> CheckTaskQueued(const std::string& topic, const std::string& input) {
  auto n = db::QueryTotal("SELECT COUNT(*) AS total FROM task WHERE topic = ? AND status IN (?, ?, ?) AND input = ?",
                          {db::V(topic), db::V(std::string(kPending)), db::V(std::string(kRunning)),
                           db::V(std::string(kRetry)), db::V(input)});
  if (!n) return Fail(n.error());
  return *n >= 1;
}

Result<bool> OutgoingAttemptsUsedUp(int64_t email_id) {
  // A copy (into Drafts after a failed send, into Sent after a delivery) is no answer to the
  // question: it is tried until done, and a failed one left by an earlier version says nothing
  // about the send. Nor is any job that succeeded. A retry by the user is a newer row.
  auto rows = db::QueryRaw(
      "SELECT status FROM task WHERE topic IN (?, ?) AND status <> ? AND CASE WHEN json_valid(input) THEN "
      "json_extract(input, '$.EmailId') = ? ELSE 0 END ORDER BY id DESC LIMIT 1",
      {db::V(std::string(kUploadedEmailsTopic)), db::V(std::string(kSendKezEncryptedEmailTopic)),
       db::V(std::string(kSuccess)), db::V(email_id)});
  // The CASE in the query keeps json_extract away from rows whose input is not valid JSON, where
  // SQLite would raise an error and fail the whole query.
  if (!rows) return Fail(rows.error());
  // No matching row means that no unsuccessful sending job is recorded, so nothing is used up. If
  // row 10 failed and a newer row 12 is pending, row 12 decides and the answer is false.
  if (rows->rows.empty() || !std::holds_alternative<std::string>(rows->rows[0][0])) return false;
  return std::get<std::string>(rows->rows[0][0]) == kFailed;
}

// Only the context is handed on; the new record starts with message 0, not with this job's
// EmailId.
std::unique_ptr<MsgQ> UploadedEmailsTask::New() const { return std::make_unique<UploadedEmailsTask>(ctx); }
std::string UploadedEmailsTask::TaskSpec() const { return Spec(ctx); }
// Runnable comes first so that a null context or null operations pointer is never dereferenced.
bool UploadedEmailsTask::BodyBound() const { return Runnable(ctx) && ctx->ops->SendEmailFromDraft; }
kez::Status UploadedEmailsTask::Exec(uint64_t) {
  if (!BodyBound()) return Fail(ErrorKind::Invalid, Topic() + " has no bound work");
  // Read before the body starts, because the operation needs the flag as an argument. The lambda
  // below may capture by reference, as RunForMessage calls it before returning.
  const bool last = LastAttempt(*this);
  return RunForMessage(*this, EmailId, "execution started. EmailId " + std::to_string(EmailId), "SendEmailFromDraft",
                       [&] { return ctx->ops->SendEmailFromDraft(EmailId, last); });
}

std::unique_ptr<MsgQ> SendKezEncryptedEmailTask::New() const { return std::make_unique<SendKezEncryptedEmailTask>(ctx); }
std::string SendKezEncryptedEmailTask::TaskSpec() const { return Spec(ctx); }
bool SendKezEncryptedEmailTask::BodyBound() const {
  return Runnable(ctx) && ctx->ops->SendKezApiEncryptedEmailFromDraft;
}
kez::Status SendKezEncryptedEmailTask::Exec(uint64_t) {
  if (!BodyBound()) return Fail(ErrorKind::Invalid, Topic() + " has no bound work");
  const bool last = LastAttempt(*this);
  return RunForMessage(*this, EmailId, "execution started. EmailId " + std::to_string(EmailId),
                       "SendKezApiEncryptedEmailFromDraft",
                       [&] { return ctx->ops->SendKezApiEncryptedEmailFromDraft(EmailId, last); });
}

// The stored input holds only the message id, so the account is matched through the email table.
// Running rows and rows without a pause stay untouched, and matching no row at all is still a
// success.
kez::Status EndCopyPausesOfAccount(int64_t account_id) {
  auto r = db::Exec(
      "UPDATE task SET not_before = '' WHERE topic = ? AND status IN (?, ?) AND not_before <> '' AND CASE WHEN "
      "json_valid(input) THEN json_extract(input, '$.EmailId') IN (SELECT id FROM email WHERE email_account_id = ?) "
      "ELSE 0 END",
      {db::V(std::string(kCopyToImapFolderTopic)), db::V(std::string(kPending)), db::V(std::string(kRetry)),
       db::V(account_id)});
  if (!r) return Fail(r.error());
  return Ok();
}

// The pause depends on the latest error alone: 5 seconds up to 5 minutes normally, 1 minute up to
// 4 hours for a full mailbox. The code must open the text; one appearing later in the message gets
// the normal pause.
std::optional<std::chrono::milliseconds> CopyToImapFolderTask::RetryPause(int failures,
                                                                         const std::string& last_error) const {
  // The copy fails with the server's answer, its response code first.
  if (last_error.starts_with("[OVERQUOTA]")) return GrowingPause(failures, kCopyQuotaFirstPause, kCopyQuotaPauseCap);
  return GrowingPause(failures, kCopyFirstPause, kCopyPauseCap);
}

std::unique_ptr<MsgQ> CopyToImapFolderTask::New() const { return std::make_unique<CopyToImapFolderTask>(ctx); }
std::string CopyToImapFolderTask::TaskSpec() const { return Spec(ctx); }
bool CopyToImapFolderTask::BodyBound() const { return Runnable(ctx) && ctx->ops->CopyToImapFromDraft; }
// Unlike the two sending kinds, this one does not ask for the last attempt, as its operation takes
// no such flag. UpdateStatus is stored as an integer, and only the value 1 becomes true.
kez::Status CopyToImapFolderTask::Exec(uint64_t) {
  if (!BodyBound()) return Fail(ErrorKind::Invalid, Topic() + " has no bound work");
  return RunForMessage(*this, EmailId,
                       "execution started. folder " + Folder + " UpdateStatus " + std::to_string(UpdateStatus),
                       "CopyToImapFromDraft",
                       [&] { return ctx->ops->CopyToImapFromDraft(EmailId, Folder, UpdateStatus == 1); });
}

// The local job has no context, which is enough here: Schedule uses its topic, fields and time-out
// and does not run it.
kez::Status ScheduleUploadedEmailsTask(TaskQueue& queue, int64_t email_id) {
  UploadedEmailsTask job;
  job.EmailId = email_id;
  return Schedule(queue, job, "Processing the same uploaded email already.");
}

kez::Status ScheduleSendKezEncryptedEmailTask(TaskQueue& queue, int64_t email_id) {
  SendKezEncryptedEmailTask job;
  job.EmailId = email_id;
  return Schedule(queue, job, "Processing the same uploaded email already.");
}

// Folder and update status become part of the encoded input, and so of the duplicate check.
kez::Status ScheduleCopyToImapFolderTask(TaskQueue& queue, int64_t email_id, const std::string& folder,
                                         int update_status) {
  CopyToImapFolderTask job;
  job.EmailId = email_id;
  job.Folder = folder;
  job.UpdateStatus = update_status;
  return Schedule(queue, job, "Processing the same uploaded[smtp] email already.");
}

// The kinds keep the raw pointer, so the context must outlive them and every record their New()
// makes.
std::vector<std::shared_ptr<MsgQ>> OutgoingKinds(const JobContext* ctx) {
  return {std::make_shared<UploadedEmailsTask>(ctx), std::make_shared<CopyToImapFolderTask>(ctx),
          std::make_shared<SendKezEncryptedEmailTask>(ctx)};
}

}  // namespace kez::jobs
