// Conversations (table kez_email_conversations) and their links to the folders holding their
// messages (table kez_email_conversation_folders).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "db/entity.h"
#include "util/result.h"

namespace kez::store {

struct KezEmailConversation {
  int64_t Id = 0;
  int64_t EmailAccountId = 0;
  std::string ConversationID;
  int NumMessages = 0;
  std::string Subject;
  bool HasEncryptedEmail = false;
  static const db::Table<KezEmailConversation>& Table();
};

struct KezEmailConversationFolder {
  int64_t Id = 0;
  int64_t ConversationID = 0;  // the conversation's row id
  int64_t EmailAccountId = 0;
  int64_t FolderId = 0;
  int64_t LatestTimeSent = 0;
  static const db::Table<KezEmailConversationFolder>& Table();
};

Result<int64_t> AddKezEmailConversation(KezEmailConversation& c);
Result<KezEmailConversation> GetKezEmailConversationById(int64_t id);
Result<KezEmailConversation> GetKezEmailConversationByConversationId(const std::string& conversation_id);
// The generic list query; a limit of -1 reads every row from the offset on.
Result<std::vector<KezEmailConversation>> GetAllKezEmailConversation(const db::ListQuery& q);
Status UpdateKezEmailConversationById(const KezEmailConversation& c);
// Deletes the row (when there is one) and then every link of that id.
Status DeleteKezEmailConversation(int64_t id);

Result<int64_t> AddKezEmailConversationFolder(KezEmailConversationFolder& l);
Result<KezEmailConversationFolder> GetKezEmailConversationFolderByConversationIdFolderId(int64_t account_id,
                                                                                         int64_t conversation_id,
                                                                                         int64_t folder_id);
Result<std::vector<KezEmailConversationFolder>> GetAllKezEmailConversationFolder(const db::ListQuery& q);
Status UpdateKezEmailConversationFolderById(const KezEmailConversationFolder& l);
// Inserts the link or raises its latest time; the time never goes down.
Status CreateOrUpdateKezEmailConversationFolder(const KezEmailConversationFolder& l);
Status DeleteKezEmailConversationFolderByConversationId(int64_t conversation_id);
Status DeleteKezEmailConversationFolderByFolderId(int64_t folder_id);

}  // namespace kez::store
