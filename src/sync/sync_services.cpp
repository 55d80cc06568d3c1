// The bound services of the download pass and the owner of its short-lived threads.
#include "sync/sync_services.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <exception>
#include <thread>

#include "db/transaction.h"
#include "util/log.h"
#include "util/text.h"

namespace kez::sync {
namespace {

struct Bound {
  std::mutex mu;
  SyncLimits limits;
  std::shared_ptr<const SyncPushes> pushes = std::make_shared<SyncPushes>();
  std::shared_ptr<const SyncRequests> requests = std::make_shared<SyncRequests>();
};

Bound& State() {
  static Bound b;
  return b;
}

std::shared_ptr<const SyncPushes> Pushes() {
  std::lock_guard lk(State().mu);
  return State().pushes;
}
std::shared_ptr<const SyncRequests> Requests() {
  std::lock_guard lk(State().mu);
  return State().requests;
}

// Threads of finished work are joined when the next one starts, so the list stays short.
struct Workers {
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu;
  std::list<Task> tasks;

  // Takes out the tasks whose work has ended, for the caller to join after the lock: a thread
  // that has ended its work still destroys what the work captured, and that may start work of
  // its own. The caller's own thread is left for a later look.
  std::list<Task> TakeEndedLocked() {
    std::list<Task> ended;
    const auto self = std::this_thread::get_id();
    for (auto it = tasks.begin(); it != tasks.end();) {
      auto next = std::next(it);
      if (it->done->load() && it->thread.get_id() != self) ended.splice(ended.end(), tasks, it);
      it = next;
    }
    return ended;
  }
};

Workers& Threads() {
  static Workers w;
  return w;
}

// The batch open on this thread, if any.
thread_local WriteBatch* t_batch = nullptr;

void StartThread(std::function<void()> work) {
  auto& w = Threads();
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::list<Workers::Task> ended;  // joined after the lock
  std::lock_guard lk(w.mu);
  ended = w.TakeEndedLocked();
  w.tasks.push_back({std::jthread([work = std::move(work), done] {
                       // A failing push or prefetch must not take the process down with it.
                       try {
                         work();
                       } catch (const std::exception& e) {
                         log::Error("[sync] background work failed:", e.what());
                       } catch (...) {
                         log::Error("[sync] background work failed");
                       }
                       done->store(true);
                     }),
                     done});
}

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
  if (!r->PublishEncryptedEmailRequest) missing.push_back("PublishEncryptedEmailRequest");
  if (!r->PrepareStoredBody) missing.push_back("PrepareStoredBody");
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
void PublishEncryptedEmailRequest(int64_t user_id, const std::string& triggered_by) {
  if (auto r = Requests(); r->PublishEncryptedEmailRequest) r->PublishEncryptedEmailRequest(user_id, triggered_by);
}
void PrepareStoredBody(int64_t account_id, const std::string& message_id) {
  if (auto r = Requests(); r->PrepareStoredBody) r->PrepareStoredBody(account_id, message_id);
}

void RunInBackground(std::function<void()> work) {
  if (t_batch) {
    t_batch->held_.push_back({true, std::move(work)});
    return;
  }
  StartThread(std::move(work));
}

namespace {
// Work waiting per key, and how many threads drain it now.
struct Lanes {
  struct Lane {
    std::deque<std::function<void()>> waiting;
    size_t draining = 0;
  };
  std::mutex mu;
  std::map<int64_t, Lane> by_key;
};
Lanes& BoundedLanes() {
  static Lanes l;
  return l;
}

// The lane's next work; nothing once its queue is empty, and the lane is then closed.
std::function<void()> NextWork(int64_t key) {
  auto& l = BoundedLanes();
  std::lock_guard lk(l.mu);
  auto& lane = l.by_key[key];
  if (lane.waiting.empty()) {
    if (--lane.draining == 0) l.by_key.erase(key);
    return {};
  }
  auto next = std::move(lane.waiting.front());
  lane.waiting.pop_front();
  return next;
}

void Drain(int64_t key) {
  while (auto work = NextWork(key)) {
    try {
      work();
    } catch (const std::exception& e) {
      log::Error("[sync] background work failed:", e.what());
    }
  }
}
}  // namespace

void RunInBackgroundBounded(int64_t key, size_t limit, std::function<void()> work) {
  auto& l = BoundedLanes();
  bool start = false;
  {
    std::lock_guard lk(l.mu);
    auto& lane = l.by_key[key];
    lane.waiting.push_back(std::move(work));
    if (lane.draining < std::max<size_t>(limit, 1)) {
      ++lane.draining;
      start = true;
    }
  }
  if (start) RunInBackground([key] { Drain(key); });
}

void AfterWrites(std::function<void()> work) {
  if (t_batch) {
    t_batch->held_.push_back({false, std::move(work)});
    return;
  }
  work();
}

WriteBatch::WriteBatch() : tx_(std::make_unique<db::WriteTransaction>()) { Begin(); }

WriteBatch::~WriteBatch() { Commit(); }

bool WriteBatch::Open() const { return t_batch == this; }

void WriteBatch::Begin() {
  if (t_batch) return;  // this one or an outer one is open
  if (auto st = tx_->Begin(); !st) {
    log::Warning("[sync] write batch not started, writes go one by one:", st.error().message);
    return;
  }
  // Inside a transaction someone else opened, the writes and the held work are theirs.
  if (!tx_->Open()) return;
  t_batch = this;
}

void WriteBatch::Commit() {
  if (t_batch != this) return;
  t_batch = nullptr;
  if (auto st = tx_->Commit(); !st) log::Error("[sync] commit of a write batch failed:", st.error().message);
  std::vector<Held> held;
  held.swap(held_);
  for (auto& h : held) {
    if (h.background) {
      StartThread(std::move(h.task));
      continue;
    }
    try {
      h.task();
    } catch (const std::exception& e) {
      log::Error("[sync] work after a write batch failed:", e.what());
    }
  }
}

void WaitForBackgroundWork() {
  auto& w = Threads();
  for (;;) {
    std::list<Workers::Task> running;
    {
      std::lock_guard lk(w.mu);
      if (w.tasks.empty()) return;
      running.swap(w.tasks);
    }
    for (auto& t : running) t.thread.join();  // a task may start others: look again
  }
}

}  // namespace kez::sync
