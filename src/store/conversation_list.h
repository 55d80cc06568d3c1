// A folder's conversation list: totals, pages (plain and message form), the count beyond a
// page, per-conversation aggregates and the clean-up of emptied folder links.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "db/entity.h"
#include "store/email_folder.h"
#include "store/kez_email.h"
#include "util/result.h"

namespace kez::store {

struct KezEmailConversationListItem {
  int64_t ConversationDbId = 0;
  std::string ConversationIdentifier;
  int NumMessages = 0;
  std::string ConversationSubject;
  int64_t LatestTimeSent = 0;
  int64_t Id = 0;
  int64_t ConversationID = 0;
  std::string Identifier;
  std::string UniqueIdentifier;
  int64_t FolderId = 0;
  int64_t EmailAccountId = 0;
  int64_t TimeSent = 0;
  int64_t ExpiresAt = 0;
  int IsRead = 0;
  int IsFlagged = 0;
  int IsDeleted = 0;
  int IsDraft = 0;
  int IsDownloaded = 0;
  std::string Subject;
  int KezUserId = 0;
  std::string MessageId;
  std::string KezMessageId;
  int ImapSynchId = 0;
  std::string NonKezStatus;
  int SynchedWithApi = 0;
  bool IsLocal = false;
  std::string InReplyToMessageId;

  static const db::Table<KezEmailConversationListItem>& Table();
  // A copy with the message fields taken from the copy `e`; the conversation fields stay.
  KezEmailConversationListItem CopyKezEmailData(const KezEmail& e) const;
};

struct KezEmailConversationListItemMeta {
  int HasAttachments = 0;
  int IsLocked = 0;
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

Result<int64_t> GetAllKezEmailConversationTotal(const ConversationFilter& f);
Result<std::vector<KezEmailConversationListItem>> GetAllKezEmailConversationItems(
    const ConversationFilter& f, const std::vector<std::string>& sortby, const std::vector<std::string>& order,
    int64_t offset, int64_t limit, bool with_message);
Result<std::vector<nlohmann::ordered_json>> GetAllFormattedKezEmailConversation(
    const ConversationFilter& f, const std::vector<std::string>& sortby, const std::vector<std::string>& order,
    int64_t offset, int64_t limit, const EmailFolder& folder, uint32_t conversation_count, bool with_message);
Result<int64_t> GetKezEmailConversationsNextCount(const ConversationFilter& f, const std::vector<int64_t>& shown_ids);
int64_t GetConversationNumMessages(int64_t conversation_id);
Status DeleteEmptyConversationFolders(int64_t conversation_id);
Result<KezEmailConversationListItemMeta> GetKezEmailConversationMeta(int64_t account_id, int64_t conversation_id);

}  // namespace kez::store
