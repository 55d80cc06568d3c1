// The three job kinds of the outgoing mail (service upload, SMTP delivery, copy into Sent or
// Drafts), their schedule functions with deduplication, and the attempt bookkeeping they need.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "jobs/kinds.h"
#include "jobs/task.h"

namespace kez::jobs {

struct OutgoingEmailRecord {
  int64_t EmailId = 0;
};

// Delivery of an outbox record by SMTP.
struct UploadedEmailsTask : Kind, OutgoingEmailRecord {
  using Kind::Kind;
  kez::Status Exec(uint64_t worker_id) override;
  std::unique_ptr<MsgQ> New() const override;
  std::string TaskSpec() const override;
  int64_t Timeout() const override { return 900000; }
  std::string Topic() const override { return kUploadedEmailsTopic; }
  std::vector<FieldRef> Fields() override { return {{"EmailId", &EmailId}}; }
  bool BodyBound() const override;
};

// Upload of a service-protected outbox record to the service.
struct SendKezEncryptedEmailTask : Kind, OutgoingEmailRecord {
  using Kind::Kind;
  kez::Status Exec(uint64_t worker_id) override;
  std::unique_ptr<MsgQ> New() const override;
  std::string TaskSpec() const override;
  int64_t Timeout() const override { return 600000; }
  std::string Topic() const override { return kSendKezEncryptedEmailTopic; }
  std::vector<FieldRef> Fields() override { return {{"EmailId", &EmailId}}; }
  bool BodyBound() const override;
};

// APPEND of an outbox record to the Sent ("sent") or Drafts ("draft") folder.
struct CopyToImapFolderTask : Kind, OutgoingEmailRecord {
  using Kind::Kind;
  std::string Folder;
  int64_t UpdateStatus = 0;
  kez::Status Exec(uint64_t worker_id) override;
  std::unique_ptr<MsgQ> New() const override;
  std::string TaskSpec() const override;
  int64_t Timeout() const override { return 900000; }
  std::string Topic() const override { return kCopyToImapFolderTopic; }
  std::vector<FieldRef> Fields() override {
    return {{"EmailId", &EmailId}, {"Folder", &Folder}, {"UpdateStatus", &UpdateStatus}};
  }
  bool BodyBound() const override;
  // A copy is stored once however often it runs, and the server may be away for long: it is
  // tried until it is done, with a pause that grows while the server stays away, and longer
  // while its mailbox is full (the user frees space when he can).
  std::optional<std::chrono::milliseconds> RetryPause(int failures, const std::string& last_error) const override;
};

// The pause of a copy after its first failure, and the most it grows to.
inline constexpr std::chrono::milliseconds kCopyFirstPause{5000};
inline constexpr std::chrono::milliseconds kCopyPauseCap{300000};
// The same for a copy the server refused because the mailbox is full ([OVERQUOTA]).
inline constexpr std::chrono::milliseconds kCopyQuotaFirstPause{60000};
inline constexpr std::chrono::milliseconds kCopyQuotaPauseCap{4 * 3600 * 1000};

// Each queues one job of its kind (3 attempts, the kind's time-out) unless a job with the same
// input is pending, running or waiting for its retry; one waiting out a pause runs at the next
// firing instead.
kez::Status ScheduleUploadedEmailsTask(TaskQueue& queue, int64_t email_id);
kez::Status ScheduleSendKezEncryptedEmailTask(TaskQueue& queue, int64_t email_id);
kez::Status ScheduleCopyToImapFolderTask(TaskQueue& queue, int64_t email_id, const std::string& folder,
                                         int update_status);

// True when a row of the topic with exactly this input is pending, running or in retry.
Result<bool> CheckTaskQueued(const std::string& topic, const std::string& input);

// True when the message's latest sending job that did not succeed (delivery or upload; no copy
// counts, as copies are tried until done) has used up its attempts: the message waits for its
// user, and nothing queues it again on its own.
Result<bool> OutgoingAttemptsUsedUp(int64_t email_id);

// The copies of the account's messages that wait out a pause run at the next firing (its
// server answers again).
kez::Status EndCopyPausesOfAccount(int64_t account_id);

// The zero records of the three kinds, made to run in `ctx`.
std::vector<std::shared_ptr<MsgQ>> OutgoingKinds(const JobContext* ctx);

}  // namespace kez::jobs
