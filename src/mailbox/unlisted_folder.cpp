// Removal of a folder row whose mailbox the server no longer lists: the mail that only this
// machine holds moves to the account's drafts folder instead of going with the row.
#include "mailbox/broadcasts.h"
#include "mailbox/removal.h"
#include "store/email_account.h"
#include "store/email_folder.h"
#include "util/log.h"

namespace kez::mailbox {

Status DeleteUnlistedEmailFolder(const store::EmailFolder& folder, const std::optional<store::EmailFolder>& drafts,
                                 push::Hub& hub) {
  std::vector<store::KezEmail> moved;
  // The move runs once the row is gone: a send stored meanwhile can no longer pick this folder,
  // and one stored just before is moved with the others.
  Status st = DeleteEmailFolder(folder, hub, [&](const store::EmailFolder& row) {
    if (!drafts) return true;
    auto kept = store::MoveLocalEmails(row.Id, *drafts);
    if (!kept) {
      log::Error("Deleting folder", row.FullName, "its unsent mail could not be moved; its copies stay",
                 kept.error().message);
      return false;
    }
    if (!kept->empty())
      log::Info("Deleting folder", row.FullName, "moved", kept->size(), "unsent messages to", drafts->FullName);
    moved = std::move(*kept);
    return true;
  });
  if (moved.empty()) return st;
  auto account = store::GetEmailAccountById(drafts->FolderEmailAccountId);
  const bool conversations = account && account->ConversationViewEnabled;
  for (const auto& e : moved) {
    if (conversations && e.ConversationID > 0) BroadcastSingleConversation(hub, e.ConversationID, drafts->Id);
    else BroadcastSingleEmail(hub, e.Id);
  }
  return st;
}

}  // namespace kez::mailbox
