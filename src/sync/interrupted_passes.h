// Folder passes that ended early because their connection failed (the server went away, or
// could not be reached), kept per account until its server answers again and they can run anew.
#pragma once
#include <cstdint>
#include <vector>

#include "store/email_account.h"
#include "store/email_settings.h"

namespace kez::sync {

// What a pass over one folder was asked to do (the arguments of SyncEmails for that folder).
struct InterruptedPass {
  int64_t folder_id = 0;
  uint32_t seq_from = 0, seq_to = 0;
  bool prefetch = false;
  bool headers_only = false;
  bool start_download_in_background = false;
  // The range is a page's next older block (SyncOlderBlock): run again as one, its positions
  // standing for how many unlisted messages it asks for, not for which.
  bool older_unlisted = false;
  bool Range() const { return seq_from != 0 || seq_to != 0; }
};

// Keeps the pass for its account. Passes of one folder asking for the same (no range, or the same
// range of the same kind) are kept as one that does what each asked.
void NoteInterruptedPass(int64_t account_id, const InterruptedPass& pass);
// The account's kept passes, oldest first; taking them forgets them.
std::vector<InterruptedPass> TakeInterruptedPasses(int64_t account_id);
// Whether a pass of the folder without a range is kept for the account (one that a lost
// connection cut off, or that could not reach the server at all).
bool HasInterruptedPass(int64_t account_id, int64_t folder_id);
// Forgets the account's kept passes (the account is removed).
void DropInterruptedPasses(int64_t account_id);
// Runs the passes again, one after the other on the calling thread, for the folders still of
// the account. One that fails again is kept again by the pass itself.
void RunInterruptedPasses(const store::EmailAccount& account, const store::EmailSettings& settings,
                          const std::vector<InterruptedPass>& passes);

}  // namespace kez::sync
