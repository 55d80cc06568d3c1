// The incremental download pass of a mail account: for each folder it opens the mailbox
// read-only, chooses the UIDs to fetch, stores their headers, then their bodies, and tells the
// web application and the follow-up workers.
#pragma once
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "store/email_account.h"
#include "store/email_folder.h"
#include "store/email_settings.h"
#include "util/result.h"

namespace kez::sync {

// Brings new mail of the folders into the store over one pooled connection of the account.
// seq_from/seq_to (1-based positions among the folder's not-deleted UIDs, oldest first; both 0
// for none) ask for a range instead of the new mail. Errors only for the checks before the
// folder loop ("Empty folders", "Email account is not enabled.", "User does not exist", the
// pool's errors); what fails inside a folder is logged and the next folder follows.
// Passes over one folder never overlap: a pass without a range that finds the folder busy
// leaves one merged follow-up pass to the running one; a pass with a range waits.
Status SyncEmails(const store::EmailAccount& account, const store::EmailSettings& settings,
                  const std::vector<store::EmailFolder>& folders, uint32_t seq_from, uint32_t seq_to,
                  bool prefetch_next_emails, bool fetch_headers_only, bool start_download_in_background);

// The headers of a folder's next older block for a later page: as many messages as the positions
// seq_from..seq_to span, the newest ones below the folder's kept range that the store does not
// list (ChooseUids, older_unlisted), wherever the positions would point.
Status SyncOlderBlock(const store::EmailAccount& account, const store::EmailSettings& settings,
                      const store::EmailFolder& folder, uint32_t seq_from, uint32_t seq_to,
                      bool start_download_in_background);

// The choice of UIDs of a folder pass, apart from the connection and the store.
struct UidChoiceInput {
  std::vector<uint32_t> uids;  // the not-deleted UIDs, ascending
  uint32_t seq_from = 0, seq_to = 0;
  uint32_t page = 50;          // the page size of this pass
  uint32_t chunk = 500;        // most messages of one catch-up chunk
  // The folder's stored state: whether it holds copies of the user, the lowest UID the pass
  // keeps complete (0: not known yet), and the stored UIDs at or above it.
  bool has_stored = false;
  uint32_t low_uid = 0;
  std::set<uint32_t> stored_uids;
  // A range asked for as a folder's next older block: as many of the newest UIDs below the low
  // mark that the folder does not store (stored_uids holds all of its stored UIDs then). Positions
  // reckoned from counts read at other times can point at stored messages while older ones
  // above them stay unlisted; the UIDs cannot.
  bool older_unlisted = false;
};
struct UidChoice {
  std::vector<uint32_t> selection;  // ascending
  bool catch_up = false;            // the selection holds missing UIDs rather than the page
  size_t missing_left = 0;          // missing UIDs beyond this chunk
  uint32_t low_uid = 0;             // the lowest UID to keep complete from now on
  bool range_clamped = false;       // seq_to was beyond the list
};
UidChoice ChooseUids(const UidChoiceInput& in);

// The prefetch range below the first page: positions (from, to) of a folder with `mail_count`
// not-deleted messages, or nothing (0, 0) when the page already holds them all.
std::pair<uint32_t, uint32_t> PrefetchRange(uint32_t mail_count, uint32_t per_page, uint32_t prefetch_count);

}  // namespace kez::sync
