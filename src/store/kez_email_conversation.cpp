// Conversations and their folder links: access family, the link upsert and the deletes.
#include "store/kez_email_conversation.h"

#include "util/log.h"

namespace kez::store {

const db::Table<KezEmailConversation>& KezEmailConversation::Table() {
  using C = KezEmailConversation;
  static const auto t = db::Table<C>("kez_email_conversations")
                            .Col("Id", &C::Id)
                            .Col("EmailAccountId", &C::EmailAccountId, {.bigint = true})
                            .Col("ConversationID", &C::ConversationID, {.size = 128, .column = "conversation_id"})
                            .Col("NumMessages", &C::NumMessages)
                            .Col("Subject", &C::Subject, {.size = 128})
                            .Col("HasEncryptedEmail", &C::HasEncryptedEmail)
                            // No index on the account: the list queries must start from a
                            // folder's links, not from every conversation of the account.
                            .Index({"ConversationID"});
  return t;
}

const db::Table<KezEmailConversationFolder>& KezEmailConversationFolder::Table() {
  using L = KezEmailConversationFolder;
  static const auto t = db::Table<L>("kez_email_conversation_folders")
                            .Col("Id", &L::Id)
                            .Col("ConversationID", &L::ConversationID, {.bigint = true, .column = "conversation_id"})
                            .Col("EmailAccountId", &L::EmailAccountId, {.bigint = true})
                            .Col("FolderId", &L::FolderId, {.bigint = true})
                            .Col("LatestTimeSent", &L::LatestTimeSent, {.bigint = true})
                            // A folder's page, newest first, and the count beyond it.
                            .Index({"FolderId", "EmailAccountId", "LatestTimeSent", "ConversationID"})
                            // A conversation's links, and the shown links of a page found by key
                            // with their time, without reading the rows.
                            .Index({"ConversationID", "FolderId", "EmailAccountId", "LatestTimeSent"})
                            // One link per account, conversation and folder: a folder's plain
                            // page then lists each conversation once without grouping.
                            .UniqueTogether({"EmailAccountId", "ConversationID", "FolderId"});
  return t;
}

Result<int64_t> AddKezEmailConversation(KezEmailConversation& c) { return db::Add(c); }
Result<KezEmailConversation> GetKezEmailConversationById(int64_t id) {
  return db::GetFirst<KezEmailConversation>({{"Id", db::V(id)}});
}
Result<KezEmailConversation> GetKezEmailConversationByConversationId(const std::string& conversation_id) {
  return db::GetFirst<KezEmailConversation>({{"ConversationID", db::V(conversation_id)}});
}
Result<std::vector<KezEmailConversation>> GetAllKezEmailConversation(const db::ListQuery& q) {
  return db::GetAll<KezEmailConversation>(q, db::LimitMode::Uncapped);
}
Status UpdateKezEmailConversationById(const KezEmailConversation& c) { return db::UpdateById(c); }

Status DeleteKezEmailConversation(int64_t id) {
  if (auto row = GetKezEmailConversationById(id); row) {
    KEZ_CHECK(db::Delete<KezEmailConversation>(id));
  }
  KEZ_CHECK(db::Exec("DELETE FROM kez_email_conversation_folders WHERE conversation_id = ?", {db::V(id)}));
  return Ok();
}

Result<int64_t> AddKezEmailConversationFolder(KezEmailConversationFolder& l) { return db::Add(l); }

Result<KezEmailConversationFolder> GetKezEmailConversationFolderByConversationIdFolderId(int64_t account_id,
                                                                                         int64_t conversation_id,
                                                                                         int64_t folder_id) {
  return db::GetFirst<KezEmailConversationFolder>({{"EmailAccountId", db::V(account_id)},
                                                   {"ConversationID", db::V(conversation_id)},
                                                   {"FolderId", db::V(folder_id)}});
}

Result<std::vector<KezEmailConversationFolder>> GetAllKezEmailConversationFolder(const db::ListQuery& q) {
  return db::GetAll<KezEmailConversationFolder>(q, db::LimitMode::Uncapped);
}

Status UpdateKezEmailConversationFolderById(const KezEmailConversationFolder& l) { return db::UpdateById(l); }

namespace {

// Raises the stored link's time when the given one is newer; an older or equal time changes nothing.
bool RaiseExistingLink(const KezEmailConversationFolder& l) {
  auto found = GetKezEmailConversationFolderByConversationIdFolderId(l.EmailAccountId, l.ConversationID, l.FolderId);
  if (!found) return false;
  if (found->LatestTimeSent < l.LatestTimeSent) {
    found->LatestTimeSent = l.LatestTimeSent;
    (void)UpdateKezEmailConversationFolderById(*found);
  }
  return true;
}

}  // namespace

Status CreateOrUpdateKezEmailConversationFolder(const KezEmailConversationFolder& l) {
  if (RaiseExistingLink(l)) return Ok();
  KezEmailConversationFolder copy = l;
  copy.Id = 0;
  if (auto id = db::Add(copy); !id) {
    // Another thread filed a message of the conversation into the folder between the lookup and
    // the insert: the unique link refused the second row, so raise the one that won.
    if (RaiseExistingLink(l)) return Ok();
    log::Error("KezEmailConversationFolder creation failed", id.error().message);
    return Fail(id.error());
  }
  return Ok();
}

Status DeleteKezEmailConversationFolderByConversationId(int64_t conversation_id) {
  KEZ_CHECK(db::Exec("DELETE FROM kez_email_conversation_folders WHERE conversation_id = ?", {db::V(conversation_id)}));
  return Ok();
}

Status DeleteKezEmailConversationFolderByFolderId(int64_t folder_id) {
  static const char* sql = "DELETE FROM kez_email_conversation_folders WHERE folder_id = ?";
  log::Info(sql);
  KEZ_CHECK(db::Exec(sql, {db::V(folder_id)}));
  return Ok();
}

}  // namespace kez::store
