// The job kinds of the background work (periodic and on-demand), their schedule operations,
// the registry of kinds defined by other modules, and the wiring of the background work at start.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "jobs/task.h"

namespace kez::jobs {

// The configuration values the kinds' specs are made of (set by start-up from the program's
// configuration; these are its compiled-in values).
struct JobSettings {
  std::string CheckEmailTaskInterval = "0/5 * * * * *";
  int64_t ContactFetchingInterval = 10;
  int64_t NotificationFetchingInterval = 2;
  int64_t DeviceNotificationProcessInterval = 1;
};
void SetJobSettings(const JobSettings& settings);
JobSettings CurrentJobSettings();

// Base of the kinds below: every kind claims one row per pass.
struct Kind : MsgQ {
  int Concurency() const override { return 1; }
};

struct AfterEmailAuthenticationTask : Kind {
  int64_t UserId = 0;
  int64_t EmailAccountId = 0;
  std::string FolderIdentifier;
  bool OnlyFetchInbox = false;
  bool PrefetchNextEmails = false;
  bool FetchOnlyEmailHeader = false;
  bool StartImaplIdle = false;
  bool OnlyFetchFolders = false;
  bool SkipBroadcastAuthenticationFailure = false;
  std::string TriggeredBy;
  kez::Status Exec(uint64_t worker_id) override;
  std::unique_ptr<MsgQ> New() const override;
  std::string TaskSpec() const override;
  int64_t Timeout() const override { return 900000; }
  std::string Topic() const override { return "AfterEmailAuthenticationTask"; }
  std::vector<FieldRef> Fields() override;
  bool BodyBound() const override;
};

struct CheckContactsTask : Kind {
  std::string Name;
  int64_t FetchInterval = 0;
  int64_t UserId = 0;
  kez::Status Exec(uint64_t worker_id) override;
  std::unique_ptr<MsgQ> New() const override;
  std::string TaskSpec() const override;
  int64_t Timeout() const override { return 300000; }
  std::string Topic() const override { return "CheckContactsTask"; }
  std::vector<FieldRef> Fields() override;
  bool BodyBound() const override;
};

struct CheckEmailTask : Kind {
  std::string Name;
  int64_t FetchInterval = 0;
  int64_t EmailAccountId = 0;
  int64_t UserId = 0;
  std::string FolderIdentifier;
  kez::Status Exec(uint64_t worker_id) override;
  std::unique_ptr<MsgQ> New() const override;
  std::string TaskSpec() const override;
  int64_t Timeout() const override { return 120000; }
  std::string Topic() const override { return "CheckEmailTask"; }
  std::vector<FieldRef> Fields() override;
  bool BodyBound() const override;
};

struct CheckNewPrivateKeyTask : Kind {
  std::string Name;
  kez::Status Exec(uint64_t worker_id) override;
  std::unique_ptr<MsgQ> New() const override;
  std::string TaskSpec() const override;
  int64_t Timeout() const override { return 60000; }
  std::string Topic() const override { return "CheckNewPrivateKeyTask"; }
  std::vector<FieldRef> Fields() override { return {{"Name", &Name}}; }
};

struct CheckVersionUpdateTask : Kind {
  std::string Name;
  kez::Status Exec(uint64_t worker_id) override;
  std::unique_ptr<MsgQ> New() const override;
  std::string TaskSpec() const override { return "0 0 1 * * *"; }
  int64_t Timeout() const override { return 60000; }
  std::string Topic() const override { return "CheckVersionUpdateTask"; }
  std::vector<FieldRef> Fields() override { return {{"Name", &Name}}; }
  bool BodyBound() const override;
};

struct ContactsTask : Kind {
  std::string Name;
  kez::Status Exec(uint64_t worker_id) override;
  std::unique_ptr<MsgQ> New() const override;
  std::string TaskSpec() const override;
  int64_t Timeout() const override { return 30000; }
  std::string Topic() const override { return "ContactsTask"; }
  std::vector<FieldRef> Fields() override { return {{"Name", &Name}}; }
};

struct DeviceNotificationsTask : Kind {
  std::string Name;
  kez::Status Exec(uint64_t worker_id) override;
  std::unique_ptr<MsgQ> New() const override;
  std::string TaskSpec() const override;
  int64_t Timeout() const override { return 30000; }
  std::string Topic() const override { return "DeviceNotificationsTask"; }
  std::vector<FieldRef> Fields() override { return {{"Name", &Name}}; }
};

struct EmailsTask : Kind {
  std::string Name;
  int64_t FetchInterval = 0;
  bool SkipBroadcastAuthenticationFailure = false;
  std::string TriggeredBy;
  kez::Status Exec(uint64_t worker_id) override;
  std::unique_ptr<MsgQ> New() const override;
  std::string TaskSpec() const override;
  int64_t Timeout() const override { return 30000; }
  std::string Topic() const override { return "EmailsTask"; }
  std::vector<FieldRef> Fields() override;
};

struct EncryptedEmailsTask : Kind {
  std::string Name;
  int64_t FetchInterval = 0;
  kez::Status Exec(uint64_t worker_id) override;
  std::unique_ptr<MsgQ> New() const override;
  std::string TaskSpec() const override;
  int64_t Timeout() const override { return 60000; }
  std::string Topic() const override { return "EncryptedEmailsTask"; }
  std::vector<FieldRef> Fields() override { return {{"Name", &Name}, {"FetchInterval", &FetchInterval}}; }
};

struct NotificationsTask : Kind {
  std::string Name;
  kez::Status Exec(uint64_t worker_id) override;
  std::unique_ptr<MsgQ> New() const override;
  std::string TaskSpec() const override;
  int64_t Timeout() const override { return 30000; }
  std::string Topic() const override { return "NotificationsTask"; }
  std::vector<FieldRef> Fields() override { return {{"Name", &Name}}; }
};

// Publishes a check of one folder unless the same one is waiting or running.
kez::Status ScheduleCheckEmailTask(int64_t user_id, int64_t account_id, const std::string& folder_identifier);
// Publishes the first fetch after an account was authenticated unless the same one is waiting or running.
kez::Status ScheduleAfterEmailAuthenticationTask(int64_t user_id, int64_t account_id,
                                                 const std::string& folder_identifier, bool only_fetch_inbox,
                                                 bool prefetch_next_emails, bool fetch_only_email_header,
                                                 bool start_imap_idle, bool only_fetch_folders,
                                                 bool skip_broadcast_authentication_failure,
                                                 const std::string& triggered_by);

// Registers (or replaces) the cron entry named after the kind's topic, whose firings run
// consume passes of that kind.
void MsgQInitTask(std::shared_ptr<MsgQ> kind);
// MsgQInitTask once the kind's work is bound; until then the kind waits (and is registered
// as soon as a binding completes it).
void RegisterKind(std::shared_ptr<MsgQ> kind);
// Kinds that wait for their work to be bound.
std::vector<std::string> KindsWaitingForWork();

// Kinds defined by other modules (the outgoing mail's) that the start-up wiring publishes a
// blank first row of and registers. Their owners add a zero record before start-up wires.
void AddExternalKind(std::shared_ptr<MsgQ> zero_record);
std::shared_ptr<MsgQ> ExternalKind(const std::string& topic);

struct BackgroundOptions {
  // The first mail fetch waits this long, so the request workers have started.
  std::chrono::milliseconds startup_fetch_delay{5000};
  bool start_scheduler = true;
  // Interval (minutes) of the user's mail check from the account settings; none when the user
  // has no settings row.
  std::function<std::optional<int64_t>(int64_t kez_user_id)> mail_check_interval;
};

// Sets up the background work once per start: clean-up, login, first rows, cron entries,
// the start-up fetch and device registration, and the scheduler.
void InitBackgroundTask(const BackgroundOptions& options = {});

// Stops and forgets scheduled entries and waiting kinds (tests).
void ResetKindsForTests();

}  // namespace kez::jobs
