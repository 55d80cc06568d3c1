// The store-reading broadcasts of message, conversation and folder state.
#include "push/broadcasts.h"

#include <nlohmann/json.hpp>

#include "push/catalogue.h"
#include "store/conversation_list.h"
#include "store/kez_email_conversation.h"
#include "util/log.h"
#include "util/text.h"

namespace kez::push {

using nlohmann::ordered_json;

// Works only from the two rows passed in and reads nothing from the store, so the event is as
// current as the caller's copies.
void BroadcastEmailStatusNotification(Hub& hub, store::KezEmail email, store::KezEmailData data) {
  // A deleted email is announced by its identifier alone, and the return keeps one call from
  // sending both a remove and an update.
  if (email.IsDeleted == 1) {
    PublishEvent(hub, kEmailRemove, ordered_json(email.Identifier));
    return;
  }
  // Two values are derived as 0 or 1: a non-empty EncryptedDataFileName gives is_locked 1, and an
  // empty UniqueIdentifier gives has_uid 0.
  PublishEvent(hub, kEmailUpdate,
               Dictionary({{"identifier", email.Identifier},
                           {"is_read", email.IsRead},
                           {"is_flagged", email.IsFlagged},
                           {"is_signed", data.IsSigned},
                           {"is_verified", data.IsVerified},
                           {"has_attachment", data.HasAttachments},
                           {"is_locked", data.EncryptedDataFileName.empty() ? 0 : 1},
                           {"has_uid", email.UniqueIdentifier.empty() ? 0 : 1}}));
}

// Takes the store's row id, while the event identifies the conversation by its ConversationID.
// Everything is read from the store here, so a change must be stored before the call to show up.
void BroadcastEmailConversationStatusNotification(Hub& hub, int64_t conversation_id) {
  auto conversation = store::GetKezEmailConversationById(conversation_id);
  if (!conversation) {
    log::Error(Sprintf("BroadcastEmailConversationStatusNotification(%d)", conversation_id),
               "kezEmailConversation is empty");
    return;
  }
  // A failure is only logged at this point, because the folder list can still be sent without the
  // meta.
  auto meta = store::GetKezEmailConversationMeta(conversation->EmailAccountId, conversation->Id);
  if (!meta) log::Error("GetKezEmailConversationMeta error", meta.error().message);

  // Starts as an array rather than a default null, so a failed lookup or one without rows sends
  // [].
  ordered_json folders = ordered_json::array();
  auto rows = store::GetKezEmailFoldersByConversationId(
      {{"ConversationId", db::V(conversation->Id)}, {"EmailAccountId", db::V(conversation->EmailAccountId)}});
  if (rows) {
    for (const auto& f : *rows) folders.push_back(store::ToJson(f));
  }

  // Without meta its fields are left out instead of being sent as zeros, which would read as real
  // state. Returning here also keeps the moved-from folders and the empty meta from being used
  // below.
  if (!meta) {
    PublishEvent(hub, kConversationUpdate,
                 Dictionary({{"identifier", conversation->ConversationID}, {"folders", std::move(folders)}}));
    return;
  }
  PublishEvent(hub, kConversationUpdate,
               Dictionary({{"identifier", conversation->ConversationID},
                           {"has_attachments", meta->HasAttachments},
                           {"is_locked", meta->IsLocked},
                           {"is_signed", meta->IsSigned},
                           {"is_verified", meta->IsVerified},
                           {"num_messages", meta->NumMessages},
                           {"num_messages_trashed", meta->NumMessagesTrashed},
                           {"is_read", meta->IsRead},
                           {"is_flagged", meta->IsFlagged},
                           {"has_uid", meta->HasUid},
                           {"is_draft", meta->IsDraft},
                           {"folders", std::move(folders)}}));
}

// The folder is a by-value copy, so overwriting its count leaves the caller's object unchanged.
void BroadcastEmailFolderWithConversationTotal(Hub& hub, store::EmailFolder folder, int64_t account_id) {
  // A failed count sends 0, as the counters of a folder that cannot be read.
  auto total = store::GetAllKezEmailConversationTotal(
      {{"FolderId", db::V(folder.Id)}, {"IsDeleted", db::V(0)}, {"EmailAccountId", db::V(account_id)}});
  // Replaces whatever MailCount the caller passed with the number of undeleted conversations, and
  // must come before the folder is serialized.
  folder.MailCount = static_cast<uint32_t>(total.value_or(0));
  PublishEvent(hub, kFolderUpdate, Dictionary({{"folder", store::ToJson(folder)}}));
}

}  // namespace kez::push
