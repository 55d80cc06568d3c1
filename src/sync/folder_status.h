// Folder status counts: a folder's message and unseen counts read from the server, and the
// refresh that stores changed counts in the folder rows and tells the web application.
#pragma once
#include <cstdint>
#include <string>

#include "store/email_account.h"
#include "store/email_settings.h"
#include "util/result.h"

namespace kez::sync {

struct FolderCounts {
  uint32_t mail_count = 0;  // messages without \Deleted
  uint32_t unseen = 0;      // messages without \Seen
};

// The counts of one folder of the account, by its full name, on a pooled connection.
Result<FolderCounts> GrabFolderStatus(const store::EmailAccount& account, const std::string& full_name);

// Refreshes the counts of the account's folders (only the one with `identifier` when given);
// an account without a folder row to count gets the light folder sync.
Status SyncFoldersStatusByImapSearch(const store::EmailAccount& account, const store::EmailSettings& settings,
                                     const std::string& identifier);

// The refresh itself; with `allow_light_sync` false an account without rows is left alone.
Status RefreshFolderCounts(const store::EmailAccount& account, const store::EmailSettings& settings,
                           const std::string& identifier, bool allow_light_sync);

// Counts every non-restricted folder row of the account again, storing and pushing changes;
// a folder whose counts cannot be read is logged as `prefix`, `error_text` and skipped.
void UpdateFolderCounts(const store::EmailAccount& account, const std::string& prefix, const std::string& error_text);

}  // namespace kez::sync
