// The local record of one IMAP mailbox of a mail account (table folder): lookups, special
// folders, listing orders, the nested walk, the user's order and deletion of the row.
#pragma once
#include <nlohmann/json_fwd.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "db/entity.h"
#include "util/result.h"

namespace kez::store {

struct KezEmail;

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

  bool operator==(const EmailFolder&) const = default;
  static const db::Table<EmailFolder>& Table();
};

// The folder as the web application receives it, in push events and list answers: one key per
// column, in declared order.
nlohmann::ordered_json ToJson(const EmailFolder& f);

bool IsInbox(const EmailFolder& f);
bool IsTrash(const EmailFolder& f);

Result<int64_t> AddEmailFolder(EmailFolder& f);
Result<EmailFolder> GetEmailFolderById(int64_t id);
Result<EmailFolder> GetEmailFolderByFolderType(const std::string& folder_type, int64_t account_id, int64_t user_id);
Result<EmailFolder> GetEmailFolderByIdentifier(const std::string& identifier, int64_t account_id, int64_t user_id);
// The generic list query; a limit of -1 is capped at 1000 rows (offset unused).
Result<std::vector<EmailFolder>> GetAllEmailFolder(const db::ListQuery& q);
Status UpdateEmailFolderById(const EmailFolder& f);
// Lowers the stored MailCount by `by`, to no less than 0, in one statement on that column
// alone, so a synchronisation writing the folder at the same time keeps its other columns.
Status DecreaseEmailFolderMailCount(int64_t folder_id, uint32_t by);
// The folder's counts alone, by id: written after the server was asked for them, while a pass
// or a rename may have changed the rest of the row.
Status SetEmailFolderCounts(int64_t folder_id, uint32_t mail_count, uint32_t unseen);
// The names a rename gives the folder (and its parent), alone, by id: written after the server
// renamed it, while a pass may have changed the rest of the row.
Status SetEmailFolderNames(const EmailFolder& f);
// The row's names (`Name`, `FullName`, `Identifier`), by id, only while its full name is still
// `was`; whether it was.
Result<bool> RenameEmailFolderRowFrom(const EmailFolder& f, const std::string& was);

// What DeleteEmailFolder removed: the row as it was read, the row delete's own outcome, the
// copies that moved to the keeper, and that keeper as read in the transaction.
struct DeletedEmailFolder {
  EmailFolder row;
  Status outcome;
  std::vector<KezEmail> moved;
  std::optional<EmailFolder> keeper;
};
// Reads the folder row (a failure is returned and nothing changes), deletes it, then deletes the
// folder's conversation links whatever the delete's outcome. With `keeper`, the copies only this
// machine holds move there first (MoveLocalEmails), in the same transaction: a failed move is
// returned and nothing changes, and a record stored meanwhile is either moved or sees the row
// gone. The keeper is read again in the transaction: when it is gone or one of `leaving` (folders
// going with this one), the folder of its use left then takes the copies (LocalMailKeeper).
// Without one, a folder that holds such a copy is not deleted (kHoldsLocalMail, nothing
// changes): the copy would go with it. The other copies stay: removing them with their files
// and push events is the mailbox's part of a folder delete.
Result<DeletedEmailFolder> DeleteEmailFolder(const EmailFolder& f, const std::optional<EmailFolder>& keeper = std::nullopt,
                                             const std::vector<int64_t>& leaving = {});
// Moves the copies of a folder that only this machine holds (`IsLocal`: sends still to go or
// failed, drafts not yet filed on the server, delivered messages the server would not take into
// Sent) into the folder `to`, in one transaction: same rows, no UID (one given in the folder they
// left names nothing in `to`), their conversations linked to `to`. Returns the moved rows.
Result<std::vector<KezEmail>> MoveLocalEmails(int64_t from_folder_id, const EmailFolder& to);
// Whether the folder holds such a copy.
Result<bool> HoldsLocalEmails(int64_t folder_id);
// The refusal of a folder delete that would take such a copy along.
inline constexpr const char* kHoldsLocalMail =
    "the folder holds mail that is only on this computer (a send waiting or failed, a draft not yet saved on the "
    "server, a sent message the server would not keep), and no other folder of its use can take it";
// The folder that takes the copies only this machine holds in `folder` when the folders `leaving`
// go (deleted, or no longer listed by the server): for the account's Sent folder its other Sent
// folder, for any other folder its drafts folder, never one of `leaving`. None when the account
// has no such folder.
Result<std::optional<EmailFolder>> LocalMailKeeper(const EmailFolder& folder, const std::vector<int64_t>& leaving);

// Listings of a user's folders of an account (only the one with `identifier` when it is not empty).
Result<std::vector<EmailFolder>> GetAllEmailFolders(int64_t user_id, int64_t account_id, const std::string& identifier);
Result<std::vector<EmailFolder>> GetAllEmailFoldersWithoutParent(int64_t user_id, int64_t account_id);
// By ordering, then name ignoring case, then visibility.
Result<std::vector<EmailFolder>> GetAllEmailFoldersWithOrdering(int64_t user_id, int64_t account_id,
                                                                const std::string& identifier, bool top_level_only);
Result<std::vector<EmailFolder>> GetEmailInboxFolders(int64_t account_id);
Result<std::vector<EmailFolder>> GetImapIdleFolders(int64_t account_id);

// Special folders: by type, then by full name, then by name (ASCII case folded); an empty
// optional when the account has none.
Result<std::optional<EmailFolder>> GetEmailSentFolder(int64_t account_id);
Result<std::optional<EmailFolder>> GetEmailSpamFolder(int64_t account_id);
Result<std::optional<EmailFolder>> GetEmailDraftFolder(int64_t account_id);
// The drafts folder GetEmailDraftFolder will find once the rows `leaving` are gone.
Result<std::optional<EmailFolder>> GetEmailDraftFolderBesides(int64_t account_id, const std::vector<int64_t>& leaving);
Result<std::optional<EmailFolder>> GetEmailSentFolderBesides(int64_t account_id, const std::vector<int64_t>& leaving);
Result<std::optional<EmailFolder>> GetEmailTrashFolder(int64_t account_id);
Result<std::optional<EmailFolder>> GetEmailArchiveFolder(int64_t account_id);

// Every descendant of the parent, depth first, each folder before its children.
Result<std::vector<EmailFolder>> GetNestedEmailFolders(int64_t account_id, int64_t parent_id);
Status SaveEmailFoldersOrdering(int64_t user_id, int64_t account_id, const std::vector<std::string>& ids);

// Filter keys "ConversationId" (conversation row id) and "EmailAccountId".
using ConversationKey = std::map<std::string, db::Value>;
Result<std::vector<EmailFolder>> GetKezEmailFoldersByConversationId(const ConversationKey& key);
Result<std::optional<EmailFolder>> GetLatestKezEmailFolderByConversationId(const ConversationKey& key);

}  // namespace kez::store
