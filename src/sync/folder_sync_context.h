// What folder discovery, the fetch entries and the header batch reach beyond this module: the
// push hub and the operations of other modules that the composition root binds at start-up.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "store/email_account.h"
#include "store/email_folder.h"
#include "store/email_settings.h"
#include "util/result.h"

namespace kez::push {
class Hub;
}

namespace kez::sync {

// The range arguments of a download pass: both 0 ask for the newest page of each folder.
struct SyncRange {
  uint32_t from = 0;
  uint32_t to = 0;
};

struct FolderSyncContext {
  push::Hub* hub = nullptr;  // none: nothing is pushed
  // One download pass over the folders (restricted ones skipped by the pass itself).
  std::function<Status(const store::EmailAccount& account, const store::EmailSettings& settings,
                       const std::vector<store::EmailFolder>& folders, SyncRange range, bool prefetch_next,
                       bool headers_only, bool start_download_in_background)>
      SyncEmails;
  // Removes a folder row with every message stored in it; unbound, only the row and its
  // conversation links go (store::DeleteEmailFolder).
  std::function<Status(const store::EmailFolder& folder)> DeleteEmailFolder;
  // IDLE of the account's inbox watchers: restart all, or start on one folder.
  std::function<void(int64_t account_id)> RestartImapIdle;
  std::function<void(const store::EmailAccount& account, const store::EmailSettings& settings,
                      const store::EmailFolder& folder)>
      StartImapIdleFolder;
  // "CONVERSATION" for one conversation of a folder, "EMAIL" for one stored copy.
  std::function<void(int64_t conversation_id, int64_t folder_id)> BroadcastSingleConversation;
  std::function<void(int64_t copy_id)> BroadcastSingleEmail;
};

// Set at start-up (and by tests); every pass takes the context in force when it starts.
void SetFolderSyncContext(FolderSyncContext context);
std::shared_ptr<const FolderSyncContext> GetFolderSyncContext();

inline constexpr const char* kEmailAccountNotEnabled = "Email account is not enabled.";

}  // namespace kez::sync
