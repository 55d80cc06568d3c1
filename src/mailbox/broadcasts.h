// Push events that carry a message or conversation list line, beside the status broadcasts of
// the push module, so the operations that change mail announce every change from one place.
#pragma once
#include <cstdint>

#include "push/broadcasts.h"
#include "push/hub.h"

namespace kez::mailbox {

// "EMAIL" with the list line of the copy in its folder; nothing for a missing or deleted copy
// or a missing folder.
void BroadcastSingleEmail(push::Hub& hub, int64_t email_id);

// "CONVERSATION" with the conversation's line as the folder's conversation list now shows it
// (its newest message in that folder, the folder counted in conversations). A missing
// conversation or folder, or a conversation the folder no longer lists, is logged and nothing
// is sent.
void BroadcastSingleConversation(push::Hub& hub, int64_t conversation_id, int64_t folder_id);

using push::BroadcastEmailConversationStatusNotification;
using push::BroadcastEmailFolderWithConversationTotal;
using push::BroadcastEmailStatusNotification;

}  // namespace kez::mailbox
