// The per-folder pass lock: passes over one (account, folder) never run at once, and requests
// that arrive while one runs are merged into a single follow-up that the running owner performs.
#pragma once
#include <cstdint>
#include <optional>

namespace kez::sync {

// Ownership of one folder's pass. Movable; releasing (or destroying) it frees the folder.
class FolderPassGuard {
 public:
  FolderPassGuard() = default;
  FolderPassGuard(FolderPassGuard&& o) noexcept;
  FolderPassGuard& operator=(FolderPassGuard&& o) noexcept;
  FolderPassGuard(const FolderPassGuard&) = delete;
  FolderPassGuard& operator=(const FolderPassGuard&) = delete;
  ~FolderPassGuard() { Release(); }

  bool Owns() const { return owns_; }
  int64_t AccountId() const { return account_; }
  int64_t FolderId() const { return folder_; }
  // The follow-up requested while this guard was held, its flags merged (OR); taking it clears
  // it, so each request is served once. Nothing when none was requested.
  std::optional<uint32_t> TakeFollowUp();
  // Frees the folder. A follow-up still pending stays recorded and is handed to the next owner
  // (it sees it through TakeFollowUp).
  void Release();

 private:
  friend FolderPassGuard AcquireFolderPass(int64_t, int64_t);
  friend std::optional<FolderPassGuard> TryAcquireFolderPass(int64_t, int64_t);
  friend std::optional<FolderPassGuard> AcquireOrCoalesceFolderPass(int64_t, int64_t, uint32_t);
  FolderPassGuard(int64_t account, int64_t folder) : account_(account), folder_(folder), owns_(true) {}
  int64_t account_ = 0, folder_ = 0;
  bool owns_ = false;
};

// Waits until no other pass holds the folder.
FolderPassGuard AcquireFolderPass(int64_t account_id, int64_t folder_id);
// The folder when it is free at once; nothing otherwise.
std::optional<FolderPassGuard> TryAcquireFolderPass(int64_t account_id, int64_t folder_id);
// The folder when it is free at once. Otherwise records a follow-up for the current owner with
// `follow_up_flags` merged into those already requested, and gives nothing: the caller's pass
// is then done by the owner after its own.
std::optional<FolderPassGuard> AcquireOrCoalesceFolderPass(int64_t account_id, int64_t folder_id,
                                                           uint32_t follow_up_flags);

}  // namespace kez::sync
