// The virtual Encrypted folder of a mail account (stored messages whose body was kept encrypted,
// from every folder but drafts and trash) and the previous/next neighbours of a message or a
// conversation in the lists the user steps through.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/conversation_list.h"
#include "store/kez_email.h"
#include "store/kez_email_conversation.h"
#include "store/kez_email_data.h"
#include "util/result.h"

namespace kez::store {

// Filter keys: "EmailAccountId", "KezUserId" (message list and count), "Subject__contains" (the
// search text, matched literally), "IsRead" (message count only), "ConversationId" (the
// conversation rows only). Other keys are ignored.
using EncryptedFilter = ConversationFilter;

// One row per message (copies in several folders count once); the first sort field with its
// direction orders the page. Sort fields must be columns of the email table.
Result<std::vector<KezEmail>> GetAllEncryptedKezEmail(const EncryptedFilter& f, const std::vector<std::string>& sortby,
                                                      const std::vector<std::string>& order, int64_t offset,
                                                      int64_t limit);
// The number of messages of that list (or of its read or unread ones with "IsRead").
Result<int64_t> GetEncryptedKezEmailTotal(const EncryptedFilter& f);

// One row per conversation whose newest message (over every folder) is encrypted and lies in
// the folder of its most recent link; the row carries that message. Directions must be "asc"
// or "desc".
Result<std::vector<KezEmailConversationListItem>> GetAllEncryptedKezEmailConversationItems(
    const EncryptedFilter& f, const std::vector<std::string>& sortby, const std::vector<std::string>& order,
    int64_t offset, int64_t limit);
// Conversations with at least one encrypted message live outside drafts and trash (the search
// looks at the conversation's subject only).
Result<int64_t> GetEncryptedKezEmailConversationTotal(const EncryptedFilter& f);

// The neighbour above (not older) and below (not newer) in a list sorted newest first: a
// message's Identifier or a conversation's identifier text; none when there is no neighbour or
// the query fails. Equal times qualify on both sides.
struct Neighbours {
  std::optional<std::string> previous;
  std::optional<std::string> next;
};
// Messages of the copy's folder, of the copy's user, not deleted.
Neighbours GetNextPreviousId(const KezEmail& email, const std::string& search, const KezEmailData& data);
// Messages of the Encrypted folder of `account_id`; no copy of the current message is its own
// neighbour.
Neighbours GetNextPreviousIdForEncryptedFolder(const KezEmail& email, const std::string& search, int64_t account_id,
                                               const KezEmailData& data);
// Conversations of the account linked to the link's folder, by the link's latest time.
Neighbours GetNextPreviousConversationId(const KezEmailConversation& conversation, const std::string& search,
                                         const KezEmailConversationFolder& link);
// Conversations of the Encrypted folder, around `reference_time`.
Neighbours GetNextPreviousIdForEncryptedFolderConversation(const KezEmailConversation& conversation,
                                                           const std::string& search, int64_t reference_time);

}  // namespace kez::store
