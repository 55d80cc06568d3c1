// The job kinds of the background work (periodic and on-demand): their records, specs and
// time-outs, and the context through which a run reaches its owner's work, channels and queue.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "jobs/channels.h"
#include "jobs/operations.h"
#include "jobs/task.h"

namespace kez::jobs {

// The configuration values the kinds' specs are made of (the program's configuration supplies
// them; these are its compiled-in values).
struct JobSettings {
  std::string CheckEmailTaskInterval = "0/5 * * * * *";
  int64_t ContactFetchingInterval = 10;
  int64_t NotificationFetchingInterval = 2;
  int64_t DeviceNotificationProcessInterval = 1;
  // The periodic kinds step the seconds of the clock instead of its minutes, so a whole chain
  // of runs can be watched within seconds.
  bool StepsInSeconds = false;
};

// What a run reaches: the owner's operations, request channels, queue and settings. Owned by
// jobs::Background; every kind it makes points at it, and New() passes the pointer on.
struct JobContext {
  const Operations* ops = nullptr;
  RequestChannels* requests = nullptr;
  TaskQueue* queue = nullptr;
  JobSettings settings;
};

// The spec of a periodic kind that runs every `step` minutes (or seconds, see JobSettings).
std::string PeriodicSpec(const JobSettings& settings, int64_t step);

// Base of the kinds below: every kind claims one row per pass. A kind made without a context
// (to decode or encode a row) cannot run: Exec fails and its work counts as unbound.
struct Kind : MsgQ {
  explicit Kind(const JobContext* context = nullptr) : ctx(context) {}
  int Concurency() const override { return 1; }
  const JobContext* ctx;
};

// The fields most kinds start with.
struct NamedRecord {
  std::string Name;
};
struct IntervalRecord : NamedRecord {
  int64_t FetchInterval = 0;
};

// The first fetch after a mail account was authenticated: the fields and rules of a mail-fetch request.
struct AfterEmailAuthenticationTask : Kind, EmailRequestEvent {
  using Kind::Kind;
  kez::Status Exec(uint64_t worker_id) override;
  std::unique_ptr<MsgQ> New() const override;
  std::string TaskSpec() const override;
  int64_t Timeout() const override { return 900000; }
  std::string Topic() const override { return kAfterEmailAuthenticationTopic; }
  std::vector<FieldRef> Fields() override;
  bool BodyBound() const override;
};

struct CheckContactsTask : Kind, IntervalRecord {
  using Kind::Kind;
  int64_t UserId = 0;
  kez::Status Exec(uint64_t worker_id) override;
  std::unique_ptr<MsgQ> New() const override;
  std::string TaskSpec() const override;
  int64_t Timeout() const override { return 300000; }
  std::string Topic() const override { return "CheckContactsTask"; }
  std::vector<FieldRef> Fields() override;
  bool BodyBound() const override;
};

struct CheckEmailTask : Kind, IntervalRecord {
  using Kind::Kind;
  int64_t EmailAccountId = 0;
  int64_t UserId = 0;
  std::string FolderIdentifier;
  kez::Status Exec(uint64_t worker_id) override;
  std::unique_ptr<MsgQ> New() const override;
  std::string TaskSpec() const override;
  int64_t Timeout() const override { return 120000; }
  std::string Topic() const override { return kCheckEmailTopic; }
  std::vector<FieldRef> Fields() override;
  bool BodyBound() const override;
};

struct CheckNewPrivateKeyTask : Kind, NamedRecord {
  using Kind::Kind;
  kez::Status Exec(uint64_t worker_id) override;
  std::unique_ptr<MsgQ> New() const override;
  std::string TaskSpec() const override;
  int64_t Timeout() const override { return 60000; }
  std::string Topic() const override { return "CheckNewPrivateKeyTask"; }
  std::vector<FieldRef> Fields() override;
  bool BodyBound() const override;
};

struct CheckVersionUpdateTask : Kind, NamedRecord {
  using Kind::Kind;
  kez::Status Exec(uint64_t worker_id) override;
  std::unique_ptr<MsgQ> New() const override;
  std::string TaskSpec() const override { return "0 0 1 * * *"; }
  int64_t Timeout() const override { return 60000; }
  std::string Topic() const override { return "CheckVersionUpdateTask"; }
  std::vector<FieldRef> Fields() override;
  bool BodyBound() const override;
};

struct ContactsTask : Kind, NamedRecord {
  using Kind::Kind;
  kez::Status Exec(uint64_t worker_id) override;
  std::unique_ptr<MsgQ> New() const override;
  std::string TaskSpec() const override;
  int64_t Timeout() const override { return 30000; }
  std::string Topic() const override { return "ContactsTask"; }
  std::vector<FieldRef> Fields() override;
  bool BodyBound() const override;
};

struct DeviceNotificationsTask : Kind, NamedRecord {
  using Kind::Kind;
  kez::Status Exec(uint64_t worker_id) override;
  std::unique_ptr<MsgQ> New() const override;
  std::string TaskSpec() const override;
  int64_t Timeout() const override { return 30000; }
  std::string Topic() const override { return "DeviceNotificationsTask"; }
  std::vector<FieldRef> Fields() override;
  bool BodyBound() const override;
};

struct EmailsTask : Kind, IntervalRecord {
  using Kind::Kind;
  bool SkipBroadcastAuthenticationFailure = false;
  std::string TriggeredBy;
  kez::Status Exec(uint64_t worker_id) override;
  std::unique_ptr<MsgQ> New() const override;
  std::string TaskSpec() const override;
  int64_t Timeout() const override { return 30000; }
  std::string Topic() const override { return "EmailsTask"; }
  std::vector<FieldRef> Fields() override;
  bool BodyBound() const override;
};

struct EncryptedEmailsTask : Kind, IntervalRecord {
  using Kind::Kind;
  kez::Status Exec(uint64_t worker_id) override;
  std::unique_ptr<MsgQ> New() const override;
  std::string TaskSpec() const override;
  int64_t Timeout() const override { return 60000; }
  std::string Topic() const override { return "EncryptedEmailsTask"; }
  std::vector<FieldRef> Fields() override;
  bool BodyBound() const override;
};

struct NotificationsTask : Kind, NamedRecord {
  using Kind::Kind;
  kez::Status Exec(uint64_t worker_id) override;
  std::unique_ptr<MsgQ> New() const override;
  std::string TaskSpec() const override;
  int64_t Timeout() const override { return 30000; }
  std::string Topic() const override { return "NotificationsTask"; }
  std::vector<FieldRef> Fields() override;
  bool BodyBound() const override;
};

}  // namespace kez::jobs
