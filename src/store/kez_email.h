// One stored copy of a message in one folder (table email): the access family, the one-row
// readers, the thread-parent lookup, the newest copies of conversations and copy deletion.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/entity.h"
#include "util/result.h"

namespace kez::store {

struct KezEmail {
  int64_t Id = 0;
  int64_t ConversationID = 0;
  std::string Identifier;
  std::string UniqueIdentifier;
  std::string FromEmailAddress;
  std::string FromPersonalString;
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

  static const db::Table<KezEmail>& Table();
};

Result<int64_t> AddKezEmail(KezEmail& e);
Result<KezEmail> GetKezEmailById(int64_t id);
Status UpdateKezEmailById(const KezEmail& e);
// The generic list query with grouping; a limit of -1 is capped at 1000 rows (offset unused).
Result<std::vector<KezEmail>> GetAllKezEmail(const db::ListQuery& q);
Result<std::vector<db::FieldMap>> GetAllKezEmailFields(const db::ListQuery& q);
Result<int64_t> GetAllKezEmailTotal(const db::Filter& f);

Result<KezEmail> GetKezEmailByIdentifier(const std::string& identifier);
Result<KezEmail> GetKezEmailByKezMessageId(const std::string& kez_message_id);
Result<KezEmail> GetKezEmailByUquieuId(int64_t account_id, const std::string& uid, int64_t folder_id);
Result<KezEmail> GetKezEmailByMessageId(int64_t account_id, const std::string& message_id);

// Raw readers: no row gives an empty optional and no error.
Result<std::optional<KezEmail>> GetKezEmailByMessageIds(int64_t account_id, const std::vector<std::string>& ids);
Result<std::optional<KezEmail>> GetKezEmailByMessageIdsOrReferences(int64_t account_id,
                                                                    const std::vector<std::string>& references,
                                                                    const std::string& own_message_id);
Result<std::optional<KezEmail>> GetLatestConversationKezEmail(int64_t account_id, int64_t conversation_id,
                                                              int64_t folder_id);
Result<std::vector<KezEmail>> GetLatestConversationsKezEmail(int64_t account_id, int64_t folder_id,
                                                             const std::vector<int64_t>& conversation_ids);
Result<std::vector<KezEmail>> GetKezEmailSiblings(const KezEmail& e);
uint32_t GetKezEmailMaxUid(int64_t account_id, int64_t folder_id);

// Deletes the copy with its attachment, recipient and outbox rows (the last copy of its message
// in the account). Rows that copies in the user's other accounts still need are kept.
Status DeleteKezEmail(const KezEmail& e);
Status DeleteKezEmailWithoutCommonData(int64_t id);

}  // namespace kez::store
