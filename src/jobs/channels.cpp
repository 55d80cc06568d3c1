// The request channels, what each worker does with a request, and the names of unbound
// operations.
#include "jobs/channels.h"

#include <condition_variable>

#include "util/log.h"
#include "util/text.h"

namespace kez::jobs {
namespace {

// Wall-clock time as whole seconds since the Unix epoch. The handlers only put it in their log
// lines, so a clock change has no effect on what work is done.
int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The handlers come here when an operation is empty. The request then counts as handled and the
// worker goes on to the next one, so an unbound operation costs its own work but not the channel.
void Missing(const char* operation) { log::Warning("background work skipped, not available:", operation); }

// Formats ids for the log, separated by spaces: {3, 5, 8} gives "[3 5 8]" and an empty list gives
// "[]". The space goes before each id except the first, so none trails.
std::string IdList(const std::vector<int64_t>& ids) {
  std::string s = "[";
  for (size_t i = 0; i < ids.size(); ++i) s += (i ? " " : "") + std::to_string(ids[i]);
  return s + "]";
}

}  // namespace

// Returns the names in the order of the checks below; an empty result means that each operation
// listed here is bound. The list is kept by hand, so an operation added to Operations is reported
// only once it has a line here.
std::vector<std::string> UnboundOperations(const Operations& ops) {
  std::vector<std::string> out;
  // The lambda is generic because the operations have different signatures; all it needs is that
  // each one can be tested as a bool.
  auto check = [&](const char* name, const auto& fn) {
    if (!fn) out.push_back(name);
  };
  check("FetchAllEmails", ops.FetchAllEmails);
  check("FetchAllEmailFolders", ops.FetchAllEmailFolders);
  check("FetchAllEmailFoldersForEmailAccount", ops.FetchAllEmailFoldersForEmailAccount);
  check("FetchAllEmailFoldersStatus", ops.FetchAllEmailFoldersStatus);
  check("SyncAllEmails", ops.SyncAllEmails);
  check("SynchEncryptedEmailsWithImap", ops.SynchEncryptedEmailsWithImap);
  check("StartImapIdle", ops.StartImapIdle);
  check("ProcessPendingEmailsHeaderBatchDownload", ops.ProcessPendingEmailsHeaderBatchDownload);
  check("ResetImapIdleConnections", ops.ResetImapIdleConnections);
  check("ImportAllContacts", ops.ImportAllContacts);
  check("FetchSingleContact", ops.FetchSingleContact);
  check("TriggerContactPermission", ops.TriggerContactPermission);
  check("ImportAllNotifications", ops.ImportAllNotifications);
  check("ProcessPendingNotifications", ops.ProcessPendingNotifications);
  check("ProcessContactDeviceNotification", ops.ProcessContactDeviceNotification);
  check("ProcessPendingDeviceNotification", ops.ProcessPendingDeviceNotification);
  check("NotifyNewPrivateKey", ops.NotifyNewPrivateKey);
  check("InstallKezUserDevice", ops.InstallKezUserDevice);
  check("SyncPopularEmailProviders", ops.SyncPopularEmailProviders);
  check("CheckForUpdate", ops.CheckForUpdate);
  check("SendEmailFromDraft", ops.SendEmailFromDraft);
  check("SendKezApiEncryptedEmailFromDraft", ops.SendKezApiEncryptedEmailFromDraft);
  check("CopyToImapFromDraft", ops.CopyToImapFromDraft);
  return out;
}

// RunWorker waits in Take, which does not look at the stop token, so a worker on an empty channel
// wakes only through a new request or through this close. A channel added to RequestChannels must
// be closed here too, or its worker could wait forever.
void RequestChannels::CloseAll() {
  PublishEmailRequest.Close();
  PublishEncryptedEmailRequest.Close();
  PublishContactRequest.Close();
  PublishEmailSyncRequest.Close();
  PublishNotificationRequest.Close();
  PublishPnedingNotificationsRequest.Close();
  PublishSingleContactRequest.Close();
  PublishPrivateKeyCheckRequest.Close();
  PublishPendingNotificationProcess.Close();
  PublishPendingEmailHeaderDownloadProcess.Close();
}

bool PauseUnlessStopped(std::chrono::milliseconds d, std::stop_token stop) {
  // With a zero or negative pause there is no wait at all, and the result is just the present stop
  // state.
  if (d <= std::chrono::milliseconds::zero()) return stop.stop_requested();
  std::mutex mu;
  // The mutex and condition variable are local and nobody notifies them, so only the timeout or
  // the token can end the wait. The _any variant is needed because std::condition_variable has no
  // wait that accepts a stop token.
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  // The predicate is constantly false, so a spurious wakeup cannot cut the pause short. For the
  // same reason wait_for returns false on both timeout and stop, and stop_requested() tells them
  // apart: with d = 1000 ms, a stop after 300 ms returns true at about 300 ms, and no stop returns
  // false after the full second.
  return cv.wait_for(lk, stop, d, [] { return false; }) || stop.stop_requested();
}

void RunEmailFetchRules(const EmailRequestEvent& r, const Operations& ops,
                        const std::function<void()>& before_all_accounts) {
  // The first matching rule wins, so a folder outranks both flags: account 7 with folder "Sent"
  // and OnlyFetchInbox set still fetches just that folder. Account 7 with no folder and neither
  // flag falls through to the last branch, which does not pass the account on.
  if (r.EmailAccountId > 0 && !r.FolderIdentifier.empty()) {
    if (ops.FetchAllEmails) ops.FetchAllEmails(r.UserId, r.EmailAccountId, r.FolderIdentifier);
    else Missing("FetchAllEmails");
  } else if (r.EmailAccountId > 0 && r.OnlyFetchInbox) {
    if (ops.FetchAllEmailFoldersForEmailAccount)
      ops.FetchAllEmailFoldersForEmailAccount(r.UserId, r.EmailAccountId, true, r.PrefetchNextEmails, r.StartImaplIdle);
    else Missing("FetchAllEmailFoldersForEmailAccount");
  } else if (r.EmailAccountId > 0 && r.OnlyFetchFolders) {
    // The same operation as for the inbox, but with all three flags off: PrefetchNextEmails and
    // StartImaplIdle of the request are ignored here.
    if (ops.FetchAllEmailFoldersForEmailAccount)
      ops.FetchAllEmailFoldersForEmailAccount(r.UserId, r.EmailAccountId, false, false, false);
    else Missing("FetchAllEmailFoldersForEmailAccount");
  } else {
    // The callback comes before the user check, so it runs even when no user is named and nothing
    // is fetched. It may be empty.
    if (before_all_accounts) before_all_accounts();
    if (r.UserId <= 0) return;
    if (ops.FetchAllEmailFolders)
      ops.FetchAllEmailFolders(r.UserId, true, r.FetchOnlyEmailHeader, r.SkipBroadcastAuthenticationFailure);
    else Missing("FetchAllEmailFolders");
  }
}

void HandleEmailRequest(const EmailRequestEvent& r, const Operations& ops) {
  log::Info("EmailFetchChannel request taken, user", r.UserId, "email account", r.EmailAccountId);
  // This guard covers all the rules, so a request with account 5 but user 0 does nothing here,
  // while AfterEmailAuthenticationTask passes the same values straight to the rules.
  if (r.UserId > 0) {
    log::Info("Polling emails for user ", r.UserId, NowSeconds());
    RunEmailFetchRules(r, ops, [&] {
      log::Info("emailRequestEvent.SkipBroadcastAuthenticationFailure", r.SkipBroadcastAuthenticationFailure,
                 "FetchAllEmailFolders triggered by", r.TriggeredBy);
    });
  }
  log::ConsoleLine(log::ConsoleStream::kStderr, "EmailFetchChannel loop");
}

void HandleEncryptedEmailRequest(const EncryptedEmailRequestEvent& r, const Operations& ops) {
  log::Info("EncryptedEmailFetchChannel request taken");
  // The user id only decides whether to run; the operation takes no arguments.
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
  // The status call accepts a single identifier. One folder passes its own; none, or two or more,
  // pass an empty string. SyncAllEmails below gets the whole list in each case.
  const std::string identifier = r.Folders.size() == 1 ? r.Folders.front().Identifier : std::string();
  if (ops.FetchAllEmailFoldersStatus) ops.FetchAllEmailFoldersStatus(r.UserId, r.EmailAccountId, identifier);
  else Missing("FetchAllEmailFoldersStatus");
  // Runs after the status call and does not depend on it: if one operation is unbound, the other
  // still runs.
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
  // Contact 12 with notification 0 is fetched directly; contact 12 with notification 34 goes
  // through the notification operation, which takes the notification id first.
  if (r.DeviceNotificationId < 1) {
    if (ops.FetchSingleContact) {
      // A failure is only logged. RunWorker archives the request all the same and does not try it
      // again.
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
  // Only the user and the account are checked. FolderId and the id list go to the operation as
  // they came, even when 0 or empty.
  if (r.KezUserId <= 0 || r.EmailAccountId <= 0) return;
  log::Info("Pooling pending emails header download for ", r.KezUserId, "email account", r.EmailAccountId,
            "email ids", IdList(r.KezEmailIds), NowSeconds());
  if (ops.ProcessPendingEmailsHeaderBatchDownload) {
    (void)ops.ProcessPendingEmailsHeaderBatchDownload(r.KezUserId, r.EmailAccountId, r.FolderId, r.KezEmailIds);
  } else {
    Missing("ProcessPendingEmailsHeaderBatchDownload");
  }
}

}  // namespace kez::jobs
