// A folder's conversation list: totals, pages (plain and message form), the count beyond a
// page, per-conversation aggregates and the clean-up of emptied folder links.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "db/entity.h"
#include "store/email_folder.h"
#include "store/kez_email.h"
#include "util/result.h"

namespace kez::store {

// One row of a folder's conversation list: the conversation and its folder link, then the
// columns of one message copy (the newest in the folder) as the base record.
struct KezEmailConversationListItem : KezEmail {
  int64_t ConversationDbId = 0;
  std::string ConversationIdentifier;
  int NumMessages = 0;
  std::string ConversationSubject;
  int64_t LatestTimeSent = 0;

  static const db::Table<KezEmailConversationListItem>& Table();
  // A copy with the message fields taken from the copy `e`; the conversation fields stay.
  KezEmailConversationListItem CopyKezEmailData(const KezEmail& e) const;
};

struct KezEmailConversationListItemMeta {
  int HasAttachments = 0;
  int IsLocked = 0;
  // 1 only when every message of the conversation is verified (signed); 0 without messages.
  int IsVerified = 0;
  int IsSigned = 0;
  int64_t NumMessages = 0;
  int64_t NumMessagesTrashed = 0;
  int IsRead = 1;
  int IsFlagged = 0;
  int IsDraft = 0;
  int HasUid = 1;
};

// Filter keys: "EmailAccountId", "FolderId", optional "ConversationId" (text identifier),
// optional "Subject__contains" (search text), "LatestTimeSent" (next count). Others are ignored.
using ConversationFilter = std::map<std::string, db::Value>;
// The filter's value under `key`, or the empty value.
db::Value FilterValue(const ConversationFilter& f, const char* key);
// The search text, when one is given as text (other value types count as absent).
std::optional<std::string> FilterSearchText(const ConversationFilter& f);

// The statements behind the list readers, for their query plans.
struct SqlText {
  std::string sql;
  db::Params params;
};
SqlText ConversationTotalSql(const ConversationFilter& f);
Result<SqlText> ConversationItemsSql(const ConversationFilter& f, const std::vector<std::string>& sortby,
                                     const std::vector<std::string>& order, int64_t offset, int64_t limit,
                                     bool with_message);
SqlText ConversationsNextCountSql(const ConversationFilter& f, const std::vector<int64_t>& shown_ids);
SqlText ConversationMetasSql(int64_t account_id, const std::vector<int64_t>& conversation_ids);

Result<int64_t> GetAllKezEmailConversationTotal(const ConversationFilter& f);
Result<std::vector<KezEmailConversationListItem>> GetAllKezEmailConversationItems(
    const ConversationFilter& f, const std::vector<std::string>& sortby, const std::vector<std::string>& order,
    int64_t offset, int64_t limit, bool with_message);
// The page of `folder` with each row's message fields taken from the conversation's newest copy
// in the folder (one query for the whole page); a row whose conversation has no copy there is
// left out. The formatted page of the list views is built from these rows.
Result<std::vector<KezEmailConversationListItem>> GetKezEmailConversationPage(
    const ConversationFilter& f, const std::vector<std::string>& sortby, const std::vector<std::string>& order,
    int64_t offset, int64_t limit, const EmailFolder& folder, bool with_message);
Result<int64_t> GetKezEmailConversationsNextCount(const ConversationFilter& f, const std::vector<int64_t>& shown_ids);
// Distinct Message-IDs of the conversation over every folder.
Result<int64_t> GetConversationNumMessages(int64_t conversation_id);
Status DeleteEmptyConversationFolders(int64_t conversation_id);
// The conversation's aggregate over the account's copies of its messages in every folder, one
// message per Message-ID: a flag is set when any copy (or the message's content record) has it;
// a message counts as trashed when one of its copies lies in a trash folder.
Result<KezEmailConversationListItemMeta> GetKezEmailConversationMeta(int64_t account_id, int64_t conversation_id);
// The same aggregate for several conversations of one account in one query: each id given has an
// entry equal to what GetKezEmailConversationMeta gives for it.
Result<std::map<int64_t, KezEmailConversationListItemMeta>> GetKezEmailConversationMetas(
    int64_t account_id, const std::vector<int64_t>& conversation_ids);

}  // namespace kez::store
