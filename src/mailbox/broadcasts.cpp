// Broadcasts of list lines, read from the store at the moment of the push.
#include "mailbox/broadcasts.h"

#include <nlohmann/json.hpp>

#include "mailbox/list_views.h"
#include "push/catalogue.h"
#include "store/kez_email_conversation.h"
#include "util/log.h"
#include "util/text.h"

namespace kez::mailbox {

// The copy is read again by its id, so the push carries what the store holds now; a lookup that
// finds nothing ends here without a log line.
void BroadcastSingleEmail(push::Hub& hub, int64_t email_id) {
  auto email = store::GetKezEmailById(email_id);
  if (!email || email->IsDeleted != 0) return;
  auto folder = store::GetEmailFolderById(email->FolderId);
  if (!folder) return;
  push::PublishEvent(hub, push::kEmail, FormatKezEmail(*email, *folder));
}

void BroadcastSingleConversation(push::Hub& hub, int64_t conversation_id, int64_t folder_id) {
  auto conversation = store::GetKezEmailConversationById(conversation_id);
  if (!conversation) {
    log::Error("kezEmailConversation is empty");
    return;
  }
  const std::string label =
      Sprintf("BroadcastSingleConversation(%s, %d, %s)", conversation->ConversationID, folder_id, conversation->Subject);
  auto folder = store::GetEmailFolderById(folder_id);
  if (!folder) {
    log::Error(label, "EmailFolder is empty");
    return;
  }
  // Matches on the loaded row's ConversationID, not the `conversation_id` argument that found the
  // row. The account comes from the folder, so only lines of the folder's own account can match.
  store::ConversationFilter filter{{"FolderId", db::V(folder_id)},
                                   {"EmailAccountId", db::V(folder->FolderEmailAccountId)},
                                   {"ConversationId", db::V(conversation->ConversationID)}};
  // Counts the folder's undeleted conversations, not just this one. A failed count becomes 0 below
  // and does not stop the push.
  auto total = store::GetAllKezEmailConversationTotal(
      {{"FolderId", db::V(folder_id)}, {"IsDeleted", db::V(0)}, {"EmailAccountId", db::V(folder->FolderEmailAccountId)}});
  // Newest first and cut to one line, so several matches still give a single event.
  auto items = GetAllFormattedKezEmailConversation(filter, {"latest_time_sent"}, {"desc"}, 0, 1, *folder,
                                                   static_cast<uint32_t>(total.value_or(0)));
  // A failed query and an empty result end alike here, which also keeps `front()` below valid.
  if (!items || items->empty()) {
    log::Error(label, "KezEmailConversationList is empty");
    return;
  }
  push::PublishEvent(hub, push::kConversation, items->front());
}

}  // namespace kez::mailbox
