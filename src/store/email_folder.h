// The local record of one IMAP mailbox of a mail account (table folder): lookups, special
// folders, listing orders, the nested walk, the user's order and deletion with its content.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "db/entity.h"
#include "util/result.h"

namespace kez::store {

struct EmailFolder {
  int64_t Id = 0;
  std::string Name;
  std::string FullName;
  std::string Identifier;
  int Visible = 0;
  int Restricted = 0;
  int FolderEmailAccountId = 0;
  int EmailAccountServerId = 0;
  int64_t ParentId = 0;
  std::string ParentName;
  int FolderLevel = 0;
  uint32_t LastUid = 0;
  uint32_t MailCount = 0;
  uint32_t Unseen = 0;
  int Type = 0;
  std::string Extra;
  int KezUserId = 0;
  int Ordering = 0;
  std::string FolderType;
  std::string Delimeter;
  int Expanded = 1;

  static const db::Table<EmailFolder>& Table();
};

bool IsInbox(const EmailFolder& f);
bool IsTrash(const EmailFolder& f);

Result<int64_t> AddEmailFolder(EmailFolder& f);
Result<EmailFolder> GetEmailFolderById(int64_t id);
Result<EmailFolder> GetEmailFolderByFolderType(const std::string& folder_type, int64_t account_id, int64_t user_id);
Result<EmailFolder> GetEmailFolderByIdentifier(const std::string& identifier, int64_t account_id, int64_t user_id);
// The generic list query; a limit of -1 is capped at 1000 rows (offset unused).
Result<std::vector<EmailFolder>> GetAllEmailFolder(const db::ListQuery& q);
Status UpdateEmailFolderById(const EmailFolder& f);
// Deletes the folder row, its conversation links and every stored copy in it (however many).
Status DeleteEmailFolder(const EmailFolder& f);

std::vector<EmailFolder> GetAllEmailFolders(int64_t user_id, int64_t account_id, const std::string& identifier);
std::vector<EmailFolder> GetAllEmailFoldersWithoutParent(int64_t user_id, int64_t account_id);
std::vector<EmailFolder> GetAllEmailFoldersWithOrdering(int64_t user_id, int64_t account_id,
                                                        const std::string& identifier, bool top_level_only);
std::vector<EmailFolder> GetEmailInboxFolders(int64_t account_id);
std::vector<EmailFolder> GetImapIdleFolders(int64_t account_id);

// Special folders; a record with Id 0 means the account has none.
EmailFolder GetEmailSentFolder(int64_t account_id);
EmailFolder GetEmailSpamFolder(int64_t account_id);
EmailFolder GetEmailDraftFolder(int64_t account_id);
EmailFolder GetEmailTrashFolder(int64_t account_id);
EmailFolder GetEmailArchiveFolder(int64_t account_id);

std::vector<EmailFolder> GetNestedEmailFolders(int64_t account_id, int64_t parent_id);
Status SaveEmailFoldersOrdering(int64_t user_id, int64_t account_id, const std::vector<std::string>& ids);

// Filter keys "ConversationId" (conversation row id) and "EmailAccountId".
using ConversationKey = std::map<std::string, db::Value>;
Result<std::vector<EmailFolder>> GetKezEmailFoldersByConversationId(const ConversationKey& key);
Result<std::optional<EmailFolder>> GetLatestKezEmailFolderByConversationId(const ConversationKey& key);

}  // namespace kez::store
