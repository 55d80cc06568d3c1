// Folder discovery: the account's folder rows kept in step with the mailboxes its IMAP server
// lists, in a full form (special folders found or created, background downloads started) and a
// light form (names only), with the parents and levels of the rows.
#pragma once
#include <chrono>
#include <string>
#include <vector>

#include "imap/types.h"
#include "store/email_account.h"
#include "store/email_folder.h"
#include "store/email_settings.h"
#include "util/result.h"

namespace kez::sync {

inline constexpr const char* kUnableToFetchImapFolders = "unable to fetch imap folders";

// The full folder sync. A LIST that lists nothing is asked again 2 s later, three times at
// most; so is one whose connection broke off mid-answer (a partial list is never mirrored,
// since it would delete the rows of the mailboxes not yet received). The flags go to each
// folder's background download. Pass attempt 0.
Status SyncFolders(const store::EmailAccount& account, const store::EmailSettings& settings, bool fetch_emails,
                   bool prefetch_next_emails, bool fetch_headers_only, bool start_imap_idle, int attempt = 0);

// The light folder sync; runs the full sync when the account has no folder row yet.
Status JustSyncFolders(const store::EmailAccount& account, const store::EmailSettings& settings);

// Sets ParentId and FolderLevel of the account's rows from their full names, counted below the
// personal prefix, and copies them (and the names that step 3 changes) into the matching records
// of `new_folders`. A top-level ordinary folder is named by its path below the prefix.
void AdjustFolderParents(const store::EmailAccount& account, const std::string& delimiter,
                         std::vector<store::EmailFolder>& new_folders, const imap::Namespace& personal = {});

// The record of the virtual folder of service-encrypted messages, never stored.
store::EmailFolder EncryptedVirtualFolder(int64_t account_id);

// How long the full sync waits before asking an empty or broken listing again (tests shorten it).
void SetFolderListRetryDelay(std::chrono::milliseconds delay);

}  // namespace kez::sync
