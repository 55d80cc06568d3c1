// Threading of incoming messages into conversations: the conversation a new copy joins (by its
// references, else by subject and the sender's participation, else a new one) and the folder link.
#pragma once
#include <cstdint>
#include <string>

#include "store/recipient_email.h"
#include "util/clock.h"
#include "util/result.h"

namespace kez::sync {

// Decides the conversation of a message being stored in a folder of the account and keeps the
// conversation's link to that folder with its newest time sent. `header` holds the decoded values
// of "Message-ID", "In-Reply-To", "References", "From", "To" and "Reply-To" (absent names read as
// empty); `time_sent` is the message's time sent in Unix seconds. Returns the conversation's row
// id; an error (and 0) only when a new conversation could not be inserted.
Result<int64_t> getConversationID(int64_t account_id, int64_t folder_id, const store::HeaderValues& header,
                                  int64_t time_sent, const std::string& subject,
                                  const Clock& clock = *Clock::System());

// Whether the stored recipients of the message have exactly this one sender and this one To
// address and, when exactly one Reply-To is stored, this Reply-To address (exact comparisons).
bool CheckHasSameRecipients(const std::string& message_id, const std::string& from, const std::string& to,
                            const std::string& reply_to);

}  // namespace kez::sync
