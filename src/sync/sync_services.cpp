// The bound services of the download pass and the owner of its short-lived threads.
#include "sync/sync_services.h"

#include <exception>
#include <memory>
#include <mutex>

#include "db/transaction.h"
#include "store/folder_sync_state.h"
#include "util/keyed_lanes.h"
#include "util/log.h"
#include "util/owned_threads.h"
#include "util/text.h"

namespace kez::sync {
namespace {

// Keeps one process-wide set of limits, pushes and requests behind a mutex, and lets the rest of
// the module call them through thin wrappers. A wrapper takes a shared snapshot under the lock and
// calls the bound function after the lock is released. Background work and store writes meet in a
// thread-local pointer to the open batch. While it is set, work given to RunInBackground or
// AfterWrites on that thread queues in the batch, and Commit releases it in the order given.
struct Bound {
  std::mutex mu;
  SyncLimits limits;
  // Both pointers start at an empty set and are only ever swapped with a new one, so they are
  // never null and the wrappers need to test the member alone.
  std::shared_ptr<const SyncPushes> pushes = std::make_shared<SyncPushes>();
  std::shared_ptr<const SyncRequests> requests = std::make_shared<SyncRequests>();
};

Bound& State() {
  static Bound b;
  return b;
}

// The returned pointer keeps the bound functions alive through a call even when SetSyncPushes
// replaces them meanwhile.
std::shared_ptr<const SyncPushes> Pushes() {
  std::lock_guard lk(State().mu);
  return State().pushes;
}
std::shared_ptr<const SyncRequests> Requests() {
  std::lock_guard lk(State().mu);
  return State().requests;
}

OwnedThreads& Threads() {
  static OwnedThreads threads("[sync] background work failed:");
  return threads;
}

// The batch open on this thread, if any.
thread_local WriteBatch* t_batch = nullptr;

// Starts the thread at once, whether or not a batch is open; work that must wait for a commit goes
// through RunInBackground instead.
void StartThread(std::function<void()> work) { Threads().Start(std::move(work)); }

}  // namespace

void SetSyncLimits(SyncLimits limits) {
  std::lock_guard lk(State().mu);
  State().limits = std::move(limits);
}
SyncLimits GetSyncLimits() {
  std::lock_guard lk(State().mu);
  return State().limits;
}
// The bindings replaced are let go after the lock: their captures may be the last owners of
// what they hold.
void SetSyncPushes(SyncPushes pushes) {
  // Declared before the lock guard, so it is destroyed after it: once swapped, this pointer holds
  // the replaced set and drops it with the mutex already free.
  auto bound = std::make_shared<const SyncPushes>(std::move(pushes));
  std::lock_guard lk(State().mu);
  State().pushes.swap(bound);
}
void SetSyncRequests(SyncRequests requests) {
  auto bound = std::make_shared<const SyncRequests>(std::move(requests));
  std::lock_guard lk(State().mu);
  State().requests.swap(bound);
}

Status CheckSyncBindings() {
  auto p = Pushes();
  auto r = Requests();
  // Gathers every unbound name before failing. With RemoveStaleCopy and PrepareStoredBody unbound,
  // the message ends in "RemoveStaleCopy, PrepareStoredBody". A member added to either struct
  // needs its own test here, or start-up will not notice that it is unbound.
  std::vector<std::string> missing;
  if (!p->BroadcastSingleConversation) missing.push_back("BroadcastSingleConversation");
  if (!p->BroadcastSingleEmail) missing.push_back("BroadcastSingleEmail");
  if (!p->BroadcastEmailStatusNotification) missing.push_back("BroadcastEmailStatusNotification");
  if (!p->BroadcastEmailConversationStatusNotification)
    missing.push_back("BroadcastEmailConversationStatusNotification");
  if (!p->BroadcastEmailFolderWithConversationTotal) missing.push_back("BroadcastEmailFolderWithConversationTotal");
  if (!p->BroadcastAuthenticationFailed) missing.push_back("BroadcastAuthenticationFailed");
  if (!r->PublishEmailSyncRequest) missing.push_back("PublishEmailSyncRequest");
  if (!r->PublishPendingEmailHeaderDownloadProcess) missing.push_back("PublishPendingEmailHeaderDownloadProcess");
  if (!r->RemoveStaleCopy) missing.push_back("RemoveStaleCopy");
  if (!r->FindServerCopies) missing.push_back("FindServerCopies");
  if (!r->PublishEncryptedEmailRequest) missing.push_back("PublishEncryptedEmailRequest");
  if (!r->PrepareStoredBody) missing.push_back("PrepareStoredBody");
  if (!r->ReadFolderAgain) missing.push_back("ReadFolderAgain");
  if (!missing.empty()) return Fail(ErrorKind::Invalid, "missing binding of the mail download " + Join(missing, ", "));
  return Ok();
}

void PushSingleConversation(int64_t conversation_id, int64_t folder_id) {
  if (auto p = Pushes(); p->BroadcastSingleConversation) p->BroadcastSingleConversation(conversation_id, folder_id);
}
void PushSingleEmail(int64_t email_id) {
  if (auto p = Pushes(); p->BroadcastSingleEmail) p->BroadcastSingleEmail(email_id);
}
void PushEmailStatus(const store::KezEmail& email, const store::KezEmailData& data) {
  if (auto p = Pushes(); p->BroadcastEmailStatusNotification) p->BroadcastEmailStatusNotification(email, data);
}
void PushConversationStatus(int64_t conversation_id) {
  if (auto p = Pushes(); p->BroadcastEmailConversationStatusNotification)
    p->BroadcastEmailConversationStatusNotification(conversation_id);
}
void PushFlagChanges(const store::FlagChanges& changes) {
  // The two lists are alternatives: in conversation view the changed copies are not pushed one by
  // one, and otherwise the conversations are not read.
  if (changes.conversation_view) {
    for (int64_t conversation : changes.conversations) PushConversationStatus(conversation);
    return;
  }
  for (const auto& [email, data] : changes.emails) PushEmailStatus(email, data);
}
void PushFolderWithConversationTotal(const store::EmailFolder& folder, int64_t account_id) {
  if (auto p = Pushes(); p->BroadcastEmailFolderWithConversationTotal)
    p->BroadcastEmailFolderWithConversationTotal(folder, account_id);
}
void PushAuthenticationFailed(const store::EmailAccount& account) {
  if (auto p = Pushes(); p->BroadcastAuthenticationFailed) p->BroadcastAuthenticationFailed(account);
}
void PublishEmailSyncRequest(int64_t user_id, int64_t account_id, const std::vector<store::EmailFolder>& folders) {
  // A request may wait on a full queue. No lock is held during that wait, so other threads can
  // still read the bindings.
  if (auto r = Requests(); r->PublishEmailSyncRequest) r->PublishEmailSyncRequest(user_id, account_id, folders);
}
void PublishPendingEmailHeaderDownload(int64_t user_id, int64_t account_id, int64_t folder_id,
                                       const std::vector<int64_t>& email_ids) {
  if (auto r = Requests(); r->PublishPendingEmailHeaderDownloadProcess)
    r->PublishPendingEmailHeaderDownloadProcess(user_id, account_id, folder_id, email_ids);
}
void RemoveStaleCopy(const store::KezEmail& email, const store::EmailAccount& account) {
  if (auto r = Requests(); r->RemoveStaleCopy) r->RemoveStaleCopy(email, account);
}
Result<std::vector<uint32_t>> FindServerCopies(imap::Client& client, const std::string& folder,
                                               const mime::RowMessage& row) {
  auto r = Requests();
  // Unlike the other wrappers this one cannot quietly do nothing: an empty list would read as "the
  // server holds no copy".
  if (!r->FindServerCopies) return Fail(ErrorKind::Unsupported, "the search for a message's server copies is not bound");
  return r->FindServerCopies(client, folder, row);
}
void PublishEncryptedEmailRequest(int64_t user_id, const std::string& triggered_by) {
  if (auto r = Requests(); r->PublishEncryptedEmailRequest) r->PublishEncryptedEmailRequest(user_id, triggered_by);
}
void PrepareStoredBody(int64_t account_id, const std::string& message_id) {
  if (auto r = Requests(); r->PrepareStoredBody) r->PrepareStoredBody(account_id, message_id);
}
void ReadFolderAgain(int64_t account_id, const std::string& folder_full_name) {
  if (auto r = Requests(); r->ReadFolderAgain) r->ReadFolderAgain(account_id, folder_full_name);
}

Status CheckStoredNumbering(int64_t account_id, const store::EmailFolder& folder, uint32_t server,
                            const std::string& prefix) {
  auto renumbered = store::FolderRenumbered(folder.Id, server);
  // An unreadable state counts as a failure, since nothing then tells whether the stored UIDs
  // still name the same messages. No new read of the folder is asked for in this case.
  if (!renumbered) {
    log::Error(prefix, "folder state unreadable", renumbered.error().message);
    return Fail(renumbered.error());
  }
  if (!*renumbered) return Ok();
  log::Warning(prefix, "folder", folder.FullName, "renumbered on the server (UIDVALIDITY now", server,
               "): nothing is fetched by its stored UIDs; the folder is read again");
  ReadFolderAgain(account_id, folder.FullName);
  return Fail(ErrorKind::Invalid, store::kFolderRenumbered);
}

void RunInBackground(std::function<void()> work) {
  if (t_batch) {
    t_batch->held_.push_back({true, std::move(work)});
    return;
  }
  StartThread(std::move(work));
}

namespace {
// The drainers of a key are background threads like any other: held by an open batch, owned
// and joined by the module.
KeyedLanes& BoundedLanes() {
  // The drainer goes through RunInBackground, not StartThread, so one started inside a batch
  // cannot run before the rows it may read are committed.
  static KeyedLanes lanes([](std::function<void()> drainer) { RunInBackground(std::move(drainer)); });
  return lanes;
}
}  // namespace

void RunInBackgroundBounded(int64_t key, size_t limit, std::function<void()> work) {
  (void)BoundedLanes().Run(key, limit, std::move(work));
}

// Without a batch the work has finished when this returns, and what it throws reaches the caller.
// Held by a batch it runs later, inside Commit, so anything it captures by reference must live
// until then.
void AfterWrites(std::function<void()> work) {
  if (t_batch) {
    t_batch->held_.push_back({false, std::move(work)});
    return;
  }
  work();
}

WriteBatch::WriteBatch() : tx_(std::make_unique<db::WriteTransaction>()) { Begin(); }

WriteBatch::~WriteBatch() { Commit(); }

// False for a batch nested in another one, and on any thread but the one that began it.
bool WriteBatch::Open() const { return t_batch == this; }

void WriteBatch::Begin() {
  if (t_batch) return;  // this one or an outer one is open
  // When the transaction does not start, the thread's batch pointer stays null, so later
  // background work starts at once instead of waiting for a commit that will not come.
  if (auto st = tx_->Begin(); !st) {
    log::Warning("[sync] write batch not started, writes go one by one:", st.error().message);
    return;
  }
  // Inside a transaction someone else opened, the writes and the held work are theirs.
  if (!tx_->Open()) return;
  t_batch = this;
}

void WriteBatch::Commit() {
  // Makes Commit harmless for a nested batch, for one that never began, and for the destructor
  // after an explicit Commit.
  if (t_batch != this) return;
  // Cleared before the held work runs, so that work which itself calls RunInBackground or
  // AfterWrites is carried out directly and not queued again here.
  t_batch = nullptr;
  if (auto st = tx_->Commit(); !st) log::Error("[sync] commit of a write batch failed:", st.error().message);
  std::vector<Held> held;
  // Moved to a local list because a held task may begin a batch again and add to held_ during the
  // loop.
  held.swap(held_);
  // Given background A, direct B and background C, A's thread is started, B runs here to its end,
  // and only then is C started; A may still be running by that time.
  for (auto& h : held) {
    if (h.background) {
      // Called from the destructor too: a thread that cannot start is logged, not thrown.
      try {
        StartThread(std::move(h.task));
      } catch (const std::exception& e) {
        log::Error("[sync] background work after a write batch not started:", e.what());
      }
      continue;
    }
    // One failing task must not keep the later ones from running, nor throw out of the destructor.
    try {
      h.task();
    } catch (const std::exception& e) {
      log::Error("[sync] work after a write batch failed:", e.what());
    }
  }
}

// Work still held by an open batch has no thread yet and is not waited for; commit the batch
// first.
void WaitForBackgroundWork() { Threads().JoinAll(); }

}  // namespace kez::sync
