// The work that jobs and request workers hand to higher modules (mail sync, contacts, service,
// update check). The composition root binds them when it builds the background machinery; an
// unbound operation is skipped with a log line, and a job kind whose work is unbound is not scheduled.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

namespace kez::jobs {

// What a request carries of a folder (the store's EmailFolder reduced to what the workers read).
struct EmailFolderRef {
  int64_t Id = 0;
  int64_t EmailAccountId = 0;
  std::string Identifier;
  std::string FullName;
};

struct Operations {
  // Mail synchronisation.
  std::function<void(int64_t user, int64_t account, const std::string& folder_identifier)> FetchAllEmails;
  std::function<void(int64_t user, bool fetch_emails, bool headers_only, bool skip_auth_failure_push)>
      FetchAllEmailFolders;
  std::function<void(int64_t user, int64_t account, bool fetch_emails, bool prefetch_next, bool start_idle)>
      FetchAllEmailFoldersForEmailAccount;
  std::function<void(int64_t user, int64_t account, const std::string& folder_identifier)> FetchAllEmailFoldersStatus;
  std::function<void(int64_t user, int64_t account, const std::vector<EmailFolderRef>& folders)> SyncAllEmails;
  std::function<void()> SynchEncryptedEmailsWithImap;
  std::function<void(int64_t user)> StartImapIdle;
  std::function<kez::Status(int64_t user, int64_t account, int64_t folder, const std::vector<int64_t>& email_ids)>
      ProcessPendingEmailsHeaderBatchDownload;
  // Replaces the registry of running IDLE watchers with an empty one.
  std::function<void()> ResetImapIdleConnections;

  // Contacts.
  std::function<void(int page)> ImportAllContacts;
  std::function<kez::Status(int64_t contact)> FetchSingleContact;
  std::function<int(bool force)> TriggerContactPermission;

  // Service client and identity.
  std::function<void()> ImportAllNotifications;
  std::function<void()> ProcessPendingNotifications;
  std::function<void(int64_t notification, int64_t contact)> ProcessContactDeviceNotification;
  std::function<void(int64_t user, int64_t notification)> ProcessPendingDeviceNotification;
  std::function<void(int64_t user)> NotifyNewPrivateKey;
  std::function<void()> InstallKezUserDevice;
  std::function<void()> SyncPopularEmailProviders;

  // Application core.
  std::function<kez::Status(bool force)> CheckForUpdate;

  // Outgoing mail: the bodies of its three job kinds. `last_attempt` is set on a job's final
  // attempt.
  std::function<kez::Status(int64_t email_id, bool last_attempt)> SendEmailFromDraft;
  std::function<kez::Status(int64_t email_id, bool last_attempt)> SendKezApiEncryptedEmailFromDraft;
  std::function<kez::Status(int64_t email_id, const std::string& folder, bool update_status)> CopyToImapFromDraft;
};

// The field names of the members left unset, in declaration order, so that start-up can refuse
// to run without a required one.
std::vector<std::string> UnboundOperations(const Operations& ops);

}  // namespace kez::jobs
