// The process-wide table of folders with a pass running, and their pending follow-ups.
#include "sync/folder_lock.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>

namespace kez::sync {
namespace {

// Serialises passes over a folder through one map, guarded by one mutex and keyed by account and
// folder id. Acquiring marks the slot running and gives out a guard, whose Release clears the mark
// and wakes the waiters. A request that finds the folder busy can leave flags in the slot for
// TakeFollowUp. A slot outlives its pass only while a follow-up is pending.
struct Slot {
  bool running = false;
  std::optional<uint32_t> follow_up;
};

struct Table {
  std::mutex mu;
  std::condition_variable freed;
  std::map<std::pair<int64_t, int64_t>, Slot> slots;
};

Table& Folders() {
  static Table t;
  return t;
}

}  // namespace

FolderPassGuard::FolderPassGuard(FolderPassGuard&& o) noexcept
    : account_(o.account_), folder_(o.folder_), owns_(std::exchange(o.owns_, false)) {}

FolderPassGuard& FolderPassGuard::operator=(FolderPassGuard&& o) noexcept {
  if (this != &o) {
    // The folder held so far is freed first; otherwise its slot would stay running and block later
    // passes.
    Release();
    account_ = o.account_;
    folder_ = o.folder_;
    owns_ = std::exchange(o.owns_, false);
  }
  return *this;
}

std::optional<uint32_t> FolderPassGuard::TakeFollowUp() {
  if (!owns_) return std::nullopt;
  auto& t = Folders();
  std::lock_guard lk(t.mu);
  auto it = t.slots.find({account_, folder_});
  if (it == t.slots.end()) return std::nullopt;
  return std::exchange(it->second.follow_up, std::nullopt);
}

void FolderPassGuard::Release() {
  // Clearing owns_ here makes a second call, or the destructor of a moved-from guard, do nothing.
  if (!std::exchange(owns_, false)) return;
  auto& t = Folders();
  {
    std::lock_guard lk(t.mu);
    auto it = t.slots.find({account_, folder_});
    if (it != t.slots.end()) {
      it->second.running = false;
      if (!it->second.follow_up) t.slots.erase(it);
    }
  }
  // One condition variable serves all folders, so every waiter must wake and recheck its own slot.
  t.freed.notify_all();
}

FolderPassGuard AcquireFolderPass(int64_t account_id, int64_t folder_id) {
  auto& t = Folders();
  std::unique_lock lk(t.mu);
  t.freed.wait(lk, [&] {
    auto it = t.slots.find({account_id, folder_id});
    return it == t.slots.end() || !it->second.running;
  });
  t.slots[{account_id, folder_id}].running = true;
  return FolderPassGuard(account_id, folder_id);
}

std::optional<FolderPassGuard> TryAcquireFolderPass(int64_t account_id, int64_t folder_id) {
  auto& t = Folders();
  std::lock_guard lk(t.mu);
  Slot& s = t.slots[{account_id, folder_id}];
  if (s.running) return std::nullopt;
  s.running = true;
  return FolderPassGuard(account_id, folder_id);
}

std::optional<FolderPassGuard> AcquireOrCoalesceFolderPass(int64_t account_id, int64_t folder_id,
                                                           uint32_t follow_up_flags) {
  auto& t = Folders();
  std::lock_guard lk(t.mu);
  Slot& s = t.slots[{account_id, folder_id}];
  if (s.running) {
    // Pending flags 1 merged with 4 give 5; a request with flags 0 still records a follow-up.
    s.follow_up = s.follow_up.value_or(0) | follow_up_flags;
    return std::nullopt;
  }
  s.running = true;
  return FolderPassGuard(account_id, folder_id);
}

}  // namespace kez::sync
