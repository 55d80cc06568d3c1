// The ten request channels (first-in first-out, capacity 100) with their request records and
// their long-running workers, which take one request at a time and pause after each.
#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "jobs/operations.h"
#include "util/bounded_queue.h"

namespace kez::jobs {

struct EmailRequestEvent {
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
};
struct EncryptedEmailRequestEvent {
  int64_t UserId = 0;
  std::string TriggeredBy;
};
struct ContactRequestEvent {
  int64_t UserId = 0;
};
struct EmailSyncRequestEvent {
  int64_t UserId = 0;
  int64_t EmailAccountId = 0;
  std::vector<EmailFolderRef> Folders;
};
struct NotificationRequestEvent {
  int64_t UserId = 0;
};
struct PendingNotificationsRequestEvent {
  int64_t UserId = 0;
};
struct SingleContactRequestEvent {
  int64_t ContactId = 0;
  int64_t DeviceNotificationId = 0;
};
struct PrivateKeyCheckRequestEvent {
  int64_t UserId = 0;
};
struct PendingNotificationProcessRequestEvent {
  int64_t UserId = 0;
  int64_t DeviceNotificationId = 0;
};
struct PendingEmailHeaderDownloadProcessRequestEvent {
  int64_t KezUserId = 0;
  int64_t EmailAccountId = 0;
  int64_t FolderId = 0;
  std::vector<int64_t> KezEmailIds;
};

inline constexpr size_t kChannelCapacity = 100;
inline constexpr size_t kHistorySize = 20;

// One channel: the queue and the history of the last requests its worker handled.
template <class T>
class RequestChannel {
 public:
  explicit RequestChannel(std::string name, size_t capacity = kChannelCapacity)
      : name_(std::move(name)), queue_(capacity) {}

  // Waits while the channel holds `capacity` requests; false once it is closed.
  bool Put(T request) { return queue_.Push(std::move(request)); }
  bool TryPut(T request) { return queue_.TryPush(std::move(request)); }
  // Waits for the next request; none once the channel is closed and drained.
  std::optional<T> Take() { return queue_.Pop(); }
  std::optional<T> TryTake() { return queue_.TryPop(); }
  size_t Size() const { return queue_.Size(); }
  void Close() { queue_.Close(); }
  const std::string& Name() const { return name_; }

  void Archive(const T& request) {
    std::lock_guard lk(mu_);
    if (history_.size() >= kHistorySize) history_.pop_front();
    history_.push_back(request);
  }
  std::vector<T> History() const {
    std::lock_guard lk(mu_);
    return {history_.begin(), history_.end()};
  }

 private:
  std::string name_;
  BoundedQueue<T> queue_;
  mutable std::mutex mu_;
  std::deque<T> history_;
};

// The process-wide channels.
RequestChannel<EmailRequestEvent>& PublishEmailRequest();
RequestChannel<EncryptedEmailRequestEvent>& PublishEncryptedEmailRequest();
RequestChannel<ContactRequestEvent>& PublishContactRequest();
RequestChannel<EmailSyncRequestEvent>& PublishEmailSyncRequest();
RequestChannel<NotificationRequestEvent>& PublishNotificationRequest();
RequestChannel<PendingNotificationsRequestEvent>& PublishPnedingNotificationsRequest();
RequestChannel<SingleContactRequestEvent>& PublishSingleContactRequest();
RequestChannel<PrivateKeyCheckRequestEvent>& PublishPrivateKeyCheckRequest();
RequestChannel<PendingNotificationProcessRequestEvent>& PublishPendingNotificationProcess();
RequestChannel<PendingEmailHeaderDownloadProcessRequestEvent>& PublishPendingEmailHeaderDownloadProcess();

// What one request does: the worker's log lines, its guard and its work. Exposed so tests can
// run a worker on a channel of their own.
void HandleEmailRequest(const EmailRequestEvent& r, const Operations& ops);
void HandleEncryptedEmailRequest(const EncryptedEmailRequestEvent& r, const Operations& ops);
void HandleContactRequest(const ContactRequestEvent& r, const Operations& ops);
void HandleEmailSyncRequest(const EmailSyncRequestEvent& r, const Operations& ops);
void HandleNotificationRequest(const NotificationRequestEvent& r, const Operations& ops);
void HandlePendingNotificationsRequest(const PendingNotificationsRequestEvent& r, const Operations& ops);
void HandleSingleContactRequest(const SingleContactRequestEvent& r, const Operations& ops);
void HandlePrivateKeyCheckRequest(const PrivateKeyCheckRequestEvent& r, const Operations& ops);
void HandlePendingNotificationProcessRequest(const PendingNotificationProcessRequestEvent& r, const Operations& ops);
void HandlePendingEmailHeaderDownloadRequest(const PendingEmailHeaderDownloadProcessRequestEvent& r,
                                             const Operations& ops);

// A worker's loop: take, handle with the operations bound at that moment, archive, pause.
// Ends when the channel is closed and drained.
template <class T>
void RunWorker(RequestChannel<T>& channel, void (*handle)(const T&, const Operations&),
               std::chrono::milliseconds pause, const std::function<void()>& after_pause = {}) {
  while (auto request = channel.Take()) {
    handle(*request, BoundOperations());
    channel.Archive(*request);
    std::this_thread::sleep_for(pause);
    if (after_pause) after_pause();
  }
}

// Starts the ten workers, each on its own thread, and returns at once. A second call does nothing.
void InitializeEmailAndContactPolling();

}  // namespace kez::jobs
