// What folder discovery and the fetch entries reach beyond this module: the push hub and the
// operations of other modules that the composition root binds at start-up.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "store/email_account.h"
#include "store/email_folder.h"
#include "store/email_settings.h"
#include "util/result.h"

namespace kez::push {
class Hub;
}

namespace kez::sync {

struct FolderSyncContext {
  push::Hub* hub = nullptr;  // none: nothing is pushed
  // Removes a folder row the server no longer lists with every message stored in it but what
  // only this machine holds, which moves to `keeper` (the folder of the same use without the rows
  // leaving in the same pass, `leaving`); unbound, only the row and its conversation links go,
  // after that move (store::DeleteEmailFolder).
  std::function<Status(const store::EmailFolder& folder, const std::optional<store::EmailFolder>& keeper,
                       const std::vector<int64_t>& leaving)>
      DeleteEmailFolder;
  // IDLE of the account's inbox watchers: restart all, or start on one folder.
  std::function<void(int64_t account_id)> RestartImapIdle;
  std::function<void(const store::EmailAccount& account, const store::EmailSettings& settings,
                      const store::EmailFolder& folder)>
      StartImapIdleFolder;
};

// Set at start-up (and by tests); every pass takes the context in force when it starts.
void SetFolderSyncContext(FolderSyncContext context);
std::shared_ptr<const FolderSyncContext> GetFolderSyncContext();

inline constexpr const char* kEmailAccountNotEnabled = "Email account is not enabled.";

}  // namespace kez::sync
