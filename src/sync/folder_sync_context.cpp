// The bindings of folder discovery, the fetch entries and the header batch, set at start-up.
#include "sync/folder_sync_context.h"

#include <mutex>

namespace kez::sync {
namespace {
std::mutex context_mu;
std::shared_ptr<const FolderSyncContext> context = std::make_shared<FolderSyncContext>();
}  // namespace

void SetFolderSyncContext(FolderSyncContext c) {
  // The context replaced is let go after the lock: its bindings' captures may be the last
  // owners of what they hold.
  auto bound = std::make_shared<const FolderSyncContext>(std::move(c));
  std::lock_guard lk(context_mu);
  context.swap(bound);
}

std::shared_ptr<const FolderSyncContext> GetFolderSyncContext() {
  std::lock_guard lk(context_mu);
  return context;
}

}  // namespace kez::sync
