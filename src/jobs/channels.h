// The ten request channels (first-in first-out, capacity 100) with their request records, and
// what their long-running workers do: take one request at a time and pause after each.
#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "jobs/operations.h"
#include "util/bounded_queue.h"

namespace kez::jobs {

// A request to fetch mail. The first fetch after an account was authenticated is a job with the
// same fields (AfterEmailAuthenticationTask), and both follow the same rules.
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
// The requests that name only a user.
struct UserRequestEvent {
  int64_t UserId = 0;
};
using ContactRequestEvent = UserRequestEvent;
using NotificationRequestEvent = UserRequestEvent;
using PendingNotificationsRequestEvent = UserRequestEvent;
using PrivateKeyCheckRequestEvent = UserRequestEvent;
struct EmailSyncRequestEvent {
  int64_t UserId = 0;
  int64_t EmailAccountId = 0;
  std::vector<EmailFolderRef> Folders;
};
struct SingleContactRequestEvent {
  int64_t ContactId = 0;
  int64_t DeviceNotificationId = 0;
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

// The ten channels of one owner (jobs::Background). Members are named after what senders do
// with them.
struct RequestChannels {
  RequestChannel<EmailRequestEvent> PublishEmailRequest{"EmailFetchChannel"};
  RequestChannel<EncryptedEmailRequestEvent> PublishEncryptedEmailRequest{"EncryptedEmailFetchChannel"};
  RequestChannel<ContactRequestEvent> PublishContactRequest{"ContactChannel"};
  RequestChannel<EmailSyncRequestEvent> PublishEmailSyncRequest{"EmailSyncRequestChannel"};
  RequestChannel<NotificationRequestEvent> PublishNotificationRequest{"NotificationChannel"};
  RequestChannel<PendingNotificationsRequestEvent> PublishPnedingNotificationsRequest{"PendingNotificationsChannel"};
  RequestChannel<SingleContactRequestEvent> PublishSingleContactRequest{"SingleContactChannel"};
  RequestChannel<PrivateKeyCheckRequestEvent> PublishPrivateKeyCheckRequest{"PrivateKeyCheckChannel"};
  RequestChannel<PendingNotificationProcessRequestEvent> PublishPendingNotificationProcess{
      "PendingNotificationProcessChannel"};
  RequestChannel<PendingEmailHeaderDownloadProcessRequestEvent> PublishPendingEmailHeaderDownloadProcess{
      "PendingEmailHeaderDownloadProcessChannel"};

  // Ends every put and take: waiting senders get false, and workers find nothing more.
  void CloseAll();
};

// The mail-fetch rules shared by the fetch worker and the first fetch after authentication: one
// folder, the account's inbox, the account's folder list, or (after `before_all_accounts`) every
// enabled account of a named user.
void RunEmailFetchRules(const EmailRequestEvent& r, const Operations& ops,
                        const std::function<void()>& before_all_accounts);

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

// Each worker pauses this long after every request, whatever the number of senders.
inline constexpr std::chrono::milliseconds kWorkerPause{1000};

// Waits for `d` or until stop is requested; true when stop was requested.
bool PauseUnlessStopped(std::chrono::milliseconds d, std::stop_token stop);

// A worker's loop: take, handle, archive, pause. Ends when the channel is closed and drained, or
// at once when stop is requested: a request taken after that is dropped unhandled.
template <class T>
void RunWorker(RequestChannel<T>& channel, void (*handle)(const T&, const Operations&), const Operations& ops,
               std::chrono::milliseconds pause, std::stop_token stop = {},
               const std::function<void()>& after_pause = {}) {
  while (!stop.stop_requested()) {
    auto request = channel.Take();
    if (!request || stop.stop_requested()) return;
    handle(*request, ops);
    channel.Archive(*request);
    if (PauseUnlessStopped(pause, stop)) return;
    if (after_pause) after_pause();
  }
}

}  // namespace kez::jobs
