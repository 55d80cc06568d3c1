// The entries through which requests and jobs ask for mail (per user, account or folder), and
// the background download that folder discovery starts for each folder.
#pragma once
#include <cstdint>
#include <string>

namespace kez::sync {

void FetchAllEmails(int64_t user_id, int64_t account_id, const std::string& folder_identifier);
void FetchAllEmailFolders(int64_t user_id, bool fetch_emails, bool fetch_headers_only,
                          bool skip_broadcast_authentication_failure);
void FetchAllEmailFoldersForEmailAccount(int64_t user_id, int64_t account_id, bool fetch_emails,
                                         bool prefetch_next_emails, bool start_imap_idle);
void FetchAllEmailFoldersStatus(int64_t user_id, int64_t account_id, const std::string& folder_identifier);

// The first page of the inbox (then IDLE on it when asked), or of another folder that already
// holds messages. Runs on the caller's thread; folder discovery gives it a thread of its own.
void FetchFolderInBackground(int64_t account_id, int64_t settings_id, int64_t folder_id, bool prefetch_next_emails,
                             bool fetch_headers_only, bool start_imap_idle);

}  // namespace kez::sync
