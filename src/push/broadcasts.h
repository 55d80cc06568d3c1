// Broadcasts that read what they announce from the local store: a message copy's status, a
// conversation's aggregate state, and a folder counted in conversations.
#pragma once
#include <cstdint>

#include "push/hub.h"
#include "store/email_folder.h"
#include "store/kez_email.h"
#include "store/kez_email_data.h"

namespace kez::push {

// "EMAIL_REMOVE" with the copy's identifier when the copy is marked deleted, else
// "EMAIL_UPDATE" with its flags and the protection state of its content record.
void BroadcastEmailStatusNotification(Hub& hub, store::KezEmail email, store::KezEmailData data);

// "CONVERSATION_UPDATE" with the conversation's aggregate over its messages and the folders
// holding it. A missing conversation is logged and nothing is sent; a failed aggregate read
// is logged and the event goes out with the identifier and the folders only.
void BroadcastEmailConversationStatusNotification(Hub& hub, int64_t conversation_id);

// "FOLDER_UPDATE" whose folder counter is the number of the folder's live conversations of
// the account (for accounts in conversation view); the stored row is not changed.
void BroadcastEmailFolderWithConversationTotal(Hub& hub, store::EmailFolder folder, int64_t account_id);

}  // namespace kez::push
