// The request channels, what each worker does with a request, the operations registry and
// the start of the ten workers.
#include "jobs/channels.h"

#include <iostream>

#include "util/log.h"
#include "util/text.h"

namespace kez::jobs {
namespace {

// Each worker pauses this long after every request, whatever the number of senders.
constexpr std::chrono::milliseconds kPause{1000};

std::mutex g_ops_mu;
Operations g_ops;
std::vector<std::function<void()>> g_bind_listeners;

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void Missing(const char* operation) { log::Warning("background work skipped, not available:", operation); }

std::string IdList(const std::vector<int64_t>& ids) {
  std::string s = "[";
  for (size_t i = 0; i < ids.size(); ++i) s += (i ? " " : "") + std::to_string(ids[i]);
  return s + "]";
}

}  // namespace

void AddBindListener(std::function<void()> fn);

void BindOperations(const std::function<void(Operations&)>& edit) {
  std::vector<std::function<void()>> listeners;
  {
    std::lock_guard lk(g_ops_mu);
    edit(g_ops);
    listeners = g_bind_listeners;
  }
  for (auto& l : listeners) l();
}

Operations BoundOperations() {
  std::lock_guard lk(g_ops_mu);
  return g_ops;
}

void ResetOperations() {
  std::lock_guard lk(g_ops_mu);
  g_ops = Operations{};
}

// Called by the job kinds' registry so that a kind waiting for its work is scheduled once bound.
void AddBindListener(std::function<void()> fn) {
  std::lock_guard lk(g_ops_mu);
  g_bind_listeners.push_back(std::move(fn));
}

RequestChannel<EmailRequestEvent>& PublishEmailRequest() {
  static RequestChannel<EmailRequestEvent> c("EmailFetchChannel");
  return c;
}
RequestChannel<EncryptedEmailRequestEvent>& PublishEncryptedEmailRequest() {
  static RequestChannel<EncryptedEmailRequestEvent> c("EncryptedEmailFetchChannel");
  return c;
}
RequestChannel<ContactRequestEvent>& PublishContactRequest() {
  static RequestChannel<ContactRequestEvent> c("ContactChannel");
  return c;
}
RequestChannel<EmailSyncRequestEvent>& PublishEmailSyncRequest() {
  static RequestChannel<EmailSyncRequestEvent> c("EmailSyncRequestChannel");
  return c;
}
RequestChannel<NotificationRequestEvent>& PublishNotificationRequest() {
  static RequestChannel<NotificationRequestEvent> c("NotificationChannel");
  return c;
}
RequestChannel<PendingNotificationsRequestEvent>& PublishPnedingNotificationsRequest() {
  static RequestChannel<PendingNotificationsRequestEvent> c("PendingNotificationsChannel");
  return c;
}
RequestChannel<SingleContactRequestEvent>& PublishSingleContactRequest() {
  static RequestChannel<SingleContactRequestEvent> c("SingleContactChannel");
  return c;
}
RequestChannel<PrivateKeyCheckRequestEvent>& PublishPrivateKeyCheckRequest() {
  static RequestChannel<PrivateKeyCheckRequestEvent> c("PrivateKeyCheckChannel");
  return c;
}
RequestChannel<PendingNotificationProcessRequestEvent>& PublishPendingNotificationProcess() {
  static RequestChannel<PendingNotificationProcessRequestEvent> c("PendingNotificationProcessChannel");
  return c;
}
RequestChannel<PendingEmailHeaderDownloadProcessRequestEvent>& PublishPendingEmailHeaderDownloadProcess() {
  static RequestChannel<PendingEmailHeaderDownloadProcessRequestEvent> c("PendingEmailHeaderDownloadProcessChannel");
  return c;
}

void HandleEmailRequest(const EmailRequestEvent& r, const Operations& ops) {
  log::Info("EmailFetchChannel request taken, user", r.UserId, "email account", r.EmailAccountId);
  if (r.UserId > 0) {
    log::Info("Polling emails for user ", r.UserId, NowSeconds());
    if (r.EmailAccountId > 0 && !r.FolderIdentifier.empty()) {
      if (ops.FetchAllEmails) ops.FetchAllEmails(r.UserId, r.EmailAccountId, r.FolderIdentifier);
      else Missing("FetchAllEmails");
    } else if (r.EmailAccountId > 0 && r.OnlyFetchInbox) {
      if (ops.FetchAllEmailFoldersForEmailAccount)
        ops.FetchAllEmailFoldersForEmailAccount(r.UserId, r.EmailAccountId, true, r.PrefetchNextEmails, r.StartImaplIdle);
      else Missing("FetchAllEmailFoldersForEmailAccount");
    } else if (r.EmailAccountId > 0 && r.OnlyFetchFolders) {
      if (ops.FetchAllEmailFoldersForEmailAccount)
        ops.FetchAllEmailFoldersForEmailAccount(r.UserId, r.EmailAccountId, false, false, false);
      else Missing("FetchAllEmailFoldersForEmailAccount");
    } else {
      log::Error("emailRequestEvent.SkipBroadcastAuthenticationFailure", r.SkipBroadcastAuthenticationFailure,
                 "FetchAllEmailFolders triggered by", r.TriggeredBy);
      if (ops.FetchAllEmailFolders)
        ops.FetchAllEmailFolders(r.UserId, true, r.FetchOnlyEmailHeader, r.SkipBroadcastAuthenticationFailure);
      else Missing("FetchAllEmailFolders");
    }
  }
  std::cerr << "EmailFetchChannel loop\n";
}

void HandleEncryptedEmailRequest(const EncryptedEmailRequestEvent& r, const Operations& ops) {
  log::Info("EncryptedEmailFetchChannel request taken");
  if (r.UserId <= 0) return;
  log::Info("Polling encrypted emails for user ", r.UserId, "triggered by", r.TriggeredBy, NowSeconds());
  if (ops.SynchEncryptedEmailsWithImap) ops.SynchEncryptedEmailsWithImap();
  else Missing("SynchEncryptedEmailsWithImap");
}

void HandleContactRequest(const ContactRequestEvent& r, const Operations& ops) {
  log::Info("ContactChannel request taken");
  log::Info("Polling contacts for user ", r.UserId);
  if (r.UserId <= 0) return;
  log::Info("Polling contacts for user ", r.UserId, NowSeconds());
  if (ops.ImportAllContacts) ops.ImportAllContacts(1);
  else Missing("ImportAllContacts");
}

void HandleEmailSyncRequest(const EmailSyncRequestEvent& r, const Operations& ops) {
  log::Info("EmailSyncRequestChannel request taken");
  if (r.UserId <= 0) return;
  log::Info("Syncing emails for user ", r.UserId, NowSeconds());
  const std::string identifier = r.Folders.size() == 1 ? r.Folders.front().Identifier : std::string();
  if (ops.FetchAllEmailFoldersStatus) ops.FetchAllEmailFoldersStatus(r.UserId, r.EmailAccountId, identifier);
  else Missing("FetchAllEmailFoldersStatus");
  if (ops.SyncAllEmails) ops.SyncAllEmails(r.UserId, r.EmailAccountId, r.Folders);
  else Missing("SyncAllEmails");
}

void HandleNotificationRequest(const NotificationRequestEvent& r, const Operations& ops) {
  if (r.UserId <= 0) return;
  if (ops.ImportAllNotifications) ops.ImportAllNotifications();
  else Missing("ImportAllNotifications");
}

void HandlePendingNotificationsRequest(const PendingNotificationsRequestEvent& r, const Operations& ops) {
  if (r.UserId <= 0) return;
  if (ops.ProcessPendingNotifications) ops.ProcessPendingNotifications();
  else Missing("ProcessPendingNotifications");
}

void HandleSingleContactRequest(const SingleContactRequestEvent& r, const Operations& ops) {
  log::Info("SingleContactChannel request taken");
  log::Info("Polling contact ", r.ContactId);
  if (r.ContactId <= 0) return;
  log::Info("Polling contact ", r.ContactId, NowSeconds());
  if (r.DeviceNotificationId < 1) {
    if (ops.FetchSingleContact) {
      if (auto st = ops.FetchSingleContact(r.ContactId); !st) log::Error(st.error().message);
    } else {
      Missing("FetchSingleContact");
    }
  } else if (ops.ProcessContactDeviceNotification) {
    ops.ProcessContactDeviceNotification(r.DeviceNotificationId, r.ContactId);
  } else {
    Missing("ProcessContactDeviceNotification");
  }
}

void HandlePrivateKeyCheckRequest(const PrivateKeyCheckRequestEvent& r, const Operations& ops) {
  log::Info("PrivateKeyCheckChannel request taken");
  log::Info("Polling privateKeyChecks for user ", r.UserId);
  if (r.UserId <= 0) return;
  log::Info("Polling privateKeyChecks for user ", r.UserId, NowSeconds());
  if (ops.NotifyNewPrivateKey) ops.NotifyNewPrivateKey(r.UserId);
  else Missing("NotifyNewPrivateKey");
}

void HandlePendingNotificationProcessRequest(const PendingNotificationProcessRequestEvent& r, const Operations& ops) {
  log::Info("PendingNotificationProcessChannel request taken");
  if (r.UserId <= 0 || r.DeviceNotificationId <= 0) return;
  log::Info("Pooling pending notification process for user ", r.UserId, NowSeconds());
  if (ops.ProcessPendingDeviceNotification) ops.ProcessPendingDeviceNotification(r.UserId, r.DeviceNotificationId);
  else Missing("ProcessPendingDeviceNotification");
}

void HandlePendingEmailHeaderDownloadRequest(const PendingEmailHeaderDownloadProcessRequestEvent& r,
                                             const Operations& ops) {
  log::Info("PendingEmailHeaderDownloadProcessChannel request taken");
  if (r.KezUserId <= 0 || r.EmailAccountId <= 0) return;
  log::Info("Pooling pending emails header download for ", r.KezUserId, "email account", r.EmailAccountId,
            "email ids", IdList(r.KezEmailIds), NowSeconds());
  if (ops.ProcessPendingEmailsHeaderBatchDownload) {
    (void)ops.ProcessPendingEmailsHeaderBatchDownload(r.KezUserId, r.EmailAccountId, r.FolderId, r.KezEmailIds);
  } else {
    Missing("ProcessPendingEmailsHeaderBatchDownload");
  }
}

void InitializeEmailAndContactPolling() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The workers live as long as the process; nothing stops them.
    std::thread([] {
      log::Info("InitEmailFetchChannel invoked");
      RunWorker(PublishEmailRequest(), HandleEmailRequest, kPause);
    }).detach();
    std::thread([] { RunWorker(PublishContactRequest(), HandleContactRequest, kPause); }).detach();
    std::thread([] { RunWorker(PublishPrivateKeyCheckRequest(), HandlePrivateKeyCheckRequest, kPause); }).detach();
    std::thread([] { RunWorker(PublishEmailSyncRequest(), HandleEmailSyncRequest, kPause); }).detach();
    std::thread([] { RunWorker(PublishEncryptedEmailRequest(), HandleEncryptedEmailRequest, kPause); }).detach();
    std::thread([] { RunWorker(PublishNotificationRequest(), HandleNotificationRequest, kPause); }).detach();
    std::thread([] { RunWorker(PublishSingleContactRequest(), HandleSingleContactRequest, kPause); }).detach();
    std::thread([] {
      RunWorker(PublishPnedingNotificationsRequest(), HandlePendingNotificationsRequest, kPause);
    }).detach();
    std::thread([] {
      RunWorker(PublishPendingNotificationProcess(), HandlePendingNotificationProcessRequest, kPause);
    }).detach();
    std::thread([] {
      RunWorker(PublishPendingEmailHeaderDownloadProcess(), HandlePendingEmailHeaderDownloadRequest, kPause,
                [] { log::Error("looking for pendingEmailHeaderDownloadProcessRequestEvent"); });
    }).detach();
  });
}

}  // namespace kez::jobs
