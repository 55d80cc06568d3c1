// The per-account list of interrupted folder passes and their second run.
#include "sync/interrupted_passes.h"

#include <map>
#include <mutex>

#include "store/email_folder.h"
#include "sync/download_pass.h"
#include "util/log.h"

namespace kez::sync {
namespace {

// Holds, in one process-wide map behind one mutex, the folder passes to be run again for each
// account. Noting a pass adds it or merges it into an equal one, and taking moves the account's
// whole list out. The second run works on a list handed to it and does not hold the mutex, so a
// pass that fails again can be noted while the run is still going on.
struct Kept {
  std::mutex mu;
  std::map<int64_t, std::vector<InterruptedPass>> by_account;
};

Kept& Passes() {
  static Kept k;
  return k;
}

}  // namespace

void NoteInterruptedPass(int64_t account_id, const InterruptedPass& pass) {
  auto& k = Passes();
  std::lock_guard lk(k.mu);
  auto& kept = k.by_account[account_id];
  for (auto& p : kept) {
    if (p.folder_id != pass.folder_id || p.seq_from != pass.seq_from || p.seq_to != pass.seq_to ||
        p.older_unlisted != pass.older_unlisted)
      continue;
    p.prefetch = p.prefetch || pass.prefetch;
    // Headers alone suffice only if both passes asked for no more: true merged with false gives
    // false, while the two flags around it turn true if either pass set them.
    p.headers_only = p.headers_only && pass.headers_only;
    p.start_download_in_background = p.start_download_in_background || pass.start_download_in_background;
    return;
  }
  kept.push_back(pass);
}

std::vector<InterruptedPass> TakeInterruptedPasses(int64_t account_id) {
  auto& k = Passes();
  std::lock_guard lk(k.mu);
  auto it = k.by_account.find(account_id);
  if (it == k.by_account.end()) return {};
  auto out = std::move(it->second);
  k.by_account.erase(it);
  return out;
}

bool HasInterruptedPass(int64_t account_id, int64_t folder_id) {
  auto& k = Passes();
  std::lock_guard lk(k.mu);
  auto it = k.by_account.find(account_id);
  if (it == k.by_account.end()) return false;
  // A kept range such as 1 to 50 does not count here; only a pass with both bounds 0 does.
  for (const auto& p : it->second)
    if (p.folder_id == folder_id && !p.Range()) return true;
  return false;
}

void DropInterruptedPasses(int64_t account_id) {
  // Declared outside the locked block so that logging and freeing the list happen after the mutex
  // is released.
  std::vector<InterruptedPass> dropped;
  {
    auto& k = Passes();
    std::lock_guard lk(k.mu);
    auto it = k.by_account.find(account_id);
    if (it == k.by_account.end()) return;
    dropped = std::move(it->second);
    k.by_account.erase(it);
  }
  if (!dropped.empty()) log::Info("dropped", dropped.size(), "interrupted pass(es) of removed account", account_id);
}

void RunInterruptedPasses(const store::EmailAccount& account, const store::EmailSettings& settings,
                          const std::vector<InterruptedPass>& passes) {
  for (const auto& p : passes) {
    auto folder = store::GetEmailFolderById(p.folder_id);
    // The folder may have gone since the pass was noted; its pass is then skipped and not kept
    // again.
    if (!folder || folder->FolderEmailAccountId != account.Id) continue;
    log::Info("[" + account.EmailAccountEmail + "] running again the interrupted pass of folder", folder->FullName);
    // Results are ignored so that one failed pass does not stop those after it.
    if (p.older_unlisted)
      (void)SyncOlderBlock(account, settings, *folder, p.seq_from, p.seq_to, p.start_download_in_background);
    else
      (void)SyncEmails(account, settings, {*folder}, p.seq_from, p.seq_to, p.prefetch, p.headers_only,
                       p.start_download_in_background);
  }
}

}  // namespace kez::sync
