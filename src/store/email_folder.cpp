// Folder rows: lookups, special folders, orders, the nested walk and row deletion.
#include "store/email_folder.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "store/record_json.h"

#include <charconv>
#include <set>

#include "db/all_or_nothing.h"
#include "store/kez_email.h"
#include "store/kez_email_conversation.h"
#include "util/log.h"
#include "util/text.h"

namespace kez::store {
namespace {

// First folder of the account (lowest id) matching the condition, if any, leaving out the rows
// of `passed_over`.
Result<std::optional<EmailFolder>> FirstFolder(int64_t account_id, const std::string& cond, const db::Params& extra,
                                               const std::vector<int64_t>& passed_over) {
  // Values bind by position, so they are pushed in the order of the marks in the SQL text: the
  // account, then those of `cond`, then the passed-over ids.
  db::Params params{db::V(account_id)};
  params.insert(params.end(), extra.begin(), extra.end());
  std::string skip;
  for (int64_t id : passed_over) {
    // The first id opens the bracket and later ones extend it: for {4, 9} the text is " AND id NOT
    // IN (?, ?" until the bracket is closed below. An empty list adds no condition at all.
    skip += skip.empty() ? " AND id NOT IN (?" : ", ?";
    params.push_back(db::V(id));
  }
  if (!skip.empty()) skip += ")";
  auto rows = db::Query<EmailFolder>(
      "SELECT * FROM folder WHERE folder_email_account_id = ? AND " + cond + skip + " ORDER BY id ASC LIMIT 1", params);
  if (!rows) return Fail(rows.error());
  // No match is a success holding an empty optional, so callers can tell it from a failed query
  // and go on to their next step.
  if (rows->empty()) return std::optional<EmailFolder>();
  return std::optional<EmailFolder>(std::move(rows->front()));
}

// What identifies a special folder, from the surest sign to the weakest. FindSpecial takes the
// steps in field order and stops at the first that matches.
struct SpecialSteps {
  std::vector<std::string> types;       // each its own step
  std::vector<std::string> full_names;  // one step, case folded
  std::string name;                     // one step, case folded
};

// Finds a special folder by its stored type, then by full name, then by name alone. A folder in
// `passed_over` is left out of each step, so the search can fall through to a later step when the
// typed folder is on its way out.
Result<std::optional<EmailFolder>> FindSpecial(int64_t account_id, const SpecialSteps& s,
                                               const std::vector<int64_t>& passed_over = {}) {
  // One query per type, so the order of the list outranks the ids: a folder of the first type wins
  // even over an older folder of the second.
  for (auto& type : s.types) {
    auto f = KEZ_TRY(FirstFolder(account_id, "folder_type = ?", {db::V(type)}, passed_over));
    if (f) return f;
  }
  std::string marks;
  db::Params names;
  // All full names go into a single IN list, so here the lowest folder id wins and the order of
  // the names has no effect. Both sides are lowered, since servers differ in how they write these
  // names.
  for (auto& n : s.full_names) {
    marks += marks.empty() ? "?" : ", ?";
    names.push_back(db::V(ToLower(n)));
  }
  auto by_full_name = KEZ_TRY(FirstFolder(account_id, "LOWER(full_name) IN (" + marks + ")", names, passed_over));
  if (by_full_name) return by_full_name;
  return FirstFolder(account_id, "LOWER(name) = ?", {db::V(ToLower(s.name))}, passed_over);
}

// A part absent from the key gives a default-built value rather than an error, so the queries
// below still run with it.
db::Value KeyValue(const ConversationKey& key, const char* name) {
  auto it = key.find(name);
  return it == key.end() ? db::Value() : it->second;
}

// Depth first: each child is followed by its whole subtree before its next sibling. If 1 holds 2
// and 5, and 2 holds 4, a walk from 1 yields 2, 4, 5. `seen` and `out` are shared by all levels of
// the recursion.
Status NestedWalk(int64_t account_id, int64_t parent_id, std::set<int64_t>& seen, std::vector<EmailFolder>& out) {
  // The inner join makes the account row a condition: folders whose account no longer exists are
  // not listed.
  auto rows = db::Query<EmailFolder>(
      "SELECT folder.* FROM folder INNER JOIN email_account ON (email_account.id = folder.folder_email_account_id) "
      "WHERE email_account.id = ? AND folder.parent_id = ? ORDER BY folder.id",
      {db::V(account_id), db::V(parent_id)});
  if (!rows) {
    log::Error("GetNestedEmailFolders error", rows.error().message);
    return Fail(rows.error());
  }
  for (auto& child : *rows) {
    // A damaged parent chain must not make the walk endless.
    if (!seen.insert(child.Id).second) continue;
    out.push_back(child);
    // A failure at any depth ends the whole walk, and GetNestedEmailFolders then returns the error
    // instead of a partial list.
    KEZ_CHECK(NestedWalk(account_id, child.Id, seen, out));
  }
  return Ok();
}

}  // namespace

const db::Table<EmailFolder>& EmailFolder::Table() {
  using F = EmailFolder;
  // Built once, on first use, and shared afterwards. The indexes match the lookups below: type
  // within an account, identifier within a user's account, and children of a parent.
  static const auto t = db::Table<F>("folder")
                            .Col("Id", &F::Id)
                            .Col("Name", &F::Name, {.size = 128})
                            .Col("FullName", &F::FullName, {.size = 128})
                            .Col("Identifier", &F::Identifier, {.size = 128})
                            .Col("Visible", &F::Visible)
                            .Col("Restricted", &F::Restricted)
                            .Col("FolderEmailAccountId", &F::FolderEmailAccountId)
                            .Col("EmailAccountServerId", &F::EmailAccountServerId)
                            .Col("ParentId", &F::ParentId, {.bigint = true})
                            .Col("ParentName", &F::ParentName, {.size = 128})
                            .Col("FolderLevel", &F::FolderLevel)
                            .Col("LastUid", &F::LastUid)
                            .Col("MailCount", &F::MailCount)
                            .Col("Unseen", &F::Unseen)
                            .Col("Type", &F::Type)
                            .Col("Extra", &F::Extra, {.size = 128})
                            .Col("KezUserId", &F::KezUserId)
                            .Col("Ordering", &F::Ordering)
                            .Col("FolderType", &F::FolderType)
                            .Col("Delimeter", &F::Delimeter)
                            .Col("Expanded", &F::Expanded, {.def = db::V(1)})
                            .Index({"FolderEmailAccountId", "FolderType"})
                            .Index({"KezUserId", "FolderEmailAccountId", "Identifier"})
                            .Index({"FolderEmailAccountId", "ParentId"});
  return t;
}

// Goes by the stored type alone, with exact case; a folder merely named "Inbox" does not count.
bool IsInbox(const EmailFolder& f) { return f.FolderType == "inbox"; }
bool IsTrash(const EmailFolder& f) { return f.FolderType == "trash"; }

Result<int64_t> AddEmailFolder(EmailFolder& f) { return db::Add(f); }
Result<EmailFolder> GetEmailFolderById(int64_t id) { return db::GetById<EmailFolder>(id); }
// Matches the stored type only. Unlike the special-folder lookups further down, it does not fall
// back to well-known names.
Result<EmailFolder> GetEmailFolderByFolderType(const std::string& folder_type, int64_t account_id, int64_t user_id) {
  return db::GetFirst<EmailFolder>(
      {{"FolderType", db::V(folder_type)}, {"FolderEmailAccountId", db::V(account_id)}, {"KezUserId", db::V(user_id)}});
}
Result<EmailFolder> GetEmailFolderByIdentifier(const std::string& identifier, int64_t account_id, int64_t user_id) {
  return db::GetFirst<EmailFolder>(
      {{"Identifier", db::V(identifier)}, {"FolderEmailAccountId", db::V(account_id)}, {"KezUserId", db::V(user_id)}});
}
Result<std::vector<EmailFolder>> GetAllEmailFolder(const db::ListQuery& q) {
  return db::GetAll<EmailFolder>(q, db::LimitMode::Capped);
}
Status UpdateEmailFolderById(const EmailFolder& f) { return db::UpdateById(f); }

Status SetEmailFolderCounts(int64_t folder_id, uint32_t mail_count, uint32_t unseen) {
  // The counts are widened before binding, so values above the signed 32-bit range stay positive.
  // An id without a row changes nothing and still gives Ok.
  KEZ_CHECK(db::Exec("UPDATE folder SET mail_count = ?, unseen = ? WHERE id = ?",
                     {db::V(static_cast<int64_t>(mail_count)), db::V(static_cast<int64_t>(unseen)), db::V(folder_id)}));
  return Ok();
}

// Writes only the names and the parent, so counters or ordering stored since `f` was read are not
// overwritten by its older values.
Status SetEmailFolderNames(const EmailFolder& f) {
  KEZ_CHECK(db::Exec("UPDATE folder SET name = ?, full_name = ?, identifier = ?, parent_id = ? WHERE id = ?",
                     {db::V(f.Name), db::V(f.FullName), db::V(f.Identifier), db::V(f.ParentId), db::V(f.Id)}));
  return Ok();
}

// The old full name in the WHERE clause makes this a compare-and-set: if another rename came
// first, or the row is gone, no row matches and the answer is false. The parent is left alone.
Result<bool> RenameEmailFolderRowFrom(const EmailFolder& f, const std::string& was) {
  auto changed = KEZ_TRY(db::Exec("UPDATE folder SET name = ?, full_name = ?, identifier = ? WHERE id = ? AND full_name = ?",
                                  {db::V(f.Name), db::V(f.FullName), db::V(f.Identifier), db::V(f.Id), db::V(was)}));
  return changed > 0;
}

Status DecreaseEmailFolderMailCount(int64_t folder_id, uint32_t by) {
  // Comparing and subtracting in one statement leaves no gap in which a count read earlier could
  // go stale, and the result stops at zero: 10 less 4 gives 6, 3 less 5 gives 0.
  KEZ_CHECK(db::Exec("UPDATE folder SET mail_count = CASE WHEN mail_count < ? THEN 0 ELSE mail_count - ? END WHERE id = ?",
                     {db::V(static_cast<int64_t>(by)), db::V(static_cast<int64_t>(by)), db::V(folder_id)}));
  return Ok();
}

// Moves the folder's local mail to a taker, then deletes the row and its conversation links, in
// one transaction. The returns before Commit leave the folder and its mail as they were.
Result<DeletedEmailFolder> DeleteEmailFolder(const EmailFolder& f, const std::optional<EmailFolder>& keeper,
                                             const std::vector<int64_t>& leaving) {
  log::Warning("Deleting folder", f.FullName);
  db::AllOrNothing tx;
  KEZ_CHECK(tx.Begin());
  // `f` may be out of date, so the row is read again inside the transaction and used from here on;
  // if it is gone already, the delete ends with that error.
  auto row = GetEmailFolderById(f.Id);
  if (!row) return Fail(row.error());
  // The keeper was chosen before the transaction: another folder delete may have removed it
  // since (two drafts folders deleted at once each choose the other). Read again here, it is
  // either still there, or the folder of its use that is left now takes the mail, or none does.
  std::optional<EmailFolder> taker;
  if (keeper) {
    // The folders that may not take the mail: those leaving along with this one, and this one
    // itself. Without its own id, the search for a new keeper could choose the folder being
    // deleted.
    std::vector<int64_t> going = leaving;
    going.push_back(row->Id);
    auto now = GetEmailFolderById(keeper->Id);
    // NotFound only means that the keeper is gone, which is handled below. Any other error leaves
    // its state unknown and stops the delete.
    if (!now && now.error().kind != ErrorKind::NotFound) return Fail(now.error());
    // Existing is not enough: the keeper must still belong to the same account and must not be
    // about to go itself.
    const bool stays = now && now->FolderEmailAccountId == row->FolderEmailAccountId &&
                       std::find(going.begin(), going.end(), now->Id) == going.end();
    if (stays) {
      // The fresh row is taken rather than `keeper`, whose names or counts may have changed since
      // it was chosen.
      taker = std::move(*now);
    } else {
      taker = KEZ_TRY(LocalMailKeeper(*row, going));
      log::Warning("Deleting folder", row->FullName, "its keeper", keeper->FullName, "is gone; now",
                   taker ? taker->FullName : std::string("none"));
    }
  }
  std::vector<KezEmail> moved;
  if (taker) {
    // The move has to precede the delete, because the messages are found by the id of the folder
    // they are leaving.
    moved = KEZ_TRY(MoveLocalEmails(row->Id, *taker));
  } else if (KEZ_TRY(HoldsLocalEmails(row->Id))) {
    // With no taker, local messages would be left pointing at a folder that no longer exists, so
    // the delete is refused. A folder without local mail passes this point and needs no taker.
    return Fail(ErrorKind::Invalid, kHoldsLocalMail);
  }
  // Braced initialisers run left to right, so the row is copied before it is deleted. The outcome
  // of the delete itself travels inside the returned struct, where the caller has to look for it.
  DeletedEmailFolder done{*row, db::Delete<EmailFolder>(row->Id), std::move(moved), std::move(taker)};
  (void)DeleteKezEmailConversationFolderByFolderId(row->Id);
  KEZ_CHECK(tx.Commit());
  return done;
}

Result<bool> HoldsLocalEmails(int64_t folder_id) {
  auto rows = KEZ_TRY(db::QueryRaw("SELECT 1 FROM email WHERE folder_id = ? AND is_local = 1 LIMIT 1", {db::V(folder_id)}));
  return !rows.rows.empty();
}

// The account's current sent folder hands its mail to another sent folder; every other folder
// hands it to drafts. `leaving` should include the folder's own id, or the answer can be that same
// folder. Empty when no other folder of that use is left.
Result<std::optional<EmailFolder>> LocalMailKeeper(const EmailFolder& folder, const std::vector<int64_t>& leaving) {
  const int64_t account = folder.FolderEmailAccountId;
  auto sent_now = KEZ_TRY(GetEmailSentFolderBesides(account, {}));
  if (sent_now && sent_now->Id == folder.Id) return GetEmailSentFolderBesides(account, leaving);
  return GetEmailDraftFolderBesides(account, leaving);
}

// Returns the moved messages as they now stand. Links to the old folder are not touched here;
// DeleteEmailFolder removes them afterwards by folder id.
Result<std::vector<KezEmail>> MoveLocalEmails(int64_t from_folder_id, const EmailFolder& to) {
  db::AllOrNothing tx;
  KEZ_CHECK(tx.Begin());
  // Read before the update: once folder_id has changed, these rows can no longer be told from
  // local mail already in `to`.
  auto rows = KEZ_TRY(
      db::Query<KezEmail>("SELECT * FROM email WHERE folder_id = ? AND is_local = 1 ORDER BY id", {db::V(from_folder_id)}));
  if (rows.empty()) return rows;
  // A UID names a message of the folder it was given in: in `to` the row waits for its copy
  // there, which the folder's next pass finds by Message-ID.
  KEZ_TRY(db::Exec("UPDATE email SET folder_id = ?, unique_identifier = '' WHERE folder_id = ? AND is_local = 1",
                   {db::V(to.Id), db::V(from_folder_id)}));
  for (auto& e : rows) {
    // Repeats the update on the rows in memory, so that the returned list agrees with the table.
    e.FolderId = to.Id;
    e.UniqueIdentifier.clear();
    // A message without a conversation has no folder link to write.
    if (e.ConversationID <= 0) continue;
    KezEmailConversationFolder link;
    link.ConversationID = e.ConversationID;
    link.EmailAccountId = e.EmailAccountId;
    link.FolderId = to.Id;
    // Each message passes its own sending time, so a conversation with three moved messages is
    // written three times.
    link.LatestTimeSent = e.TimeSent;
    KEZ_CHECK(CreateOrUpdateKezEmailConversationFolder(link));
  }
  KEZ_CHECK(tx.Commit());
  return rows;
}

Result<std::vector<EmailFolder>> GetAllEmailFolders(int64_t user_id, int64_t account_id,
                                                    const std::string& identifier) {
  std::string sql = "SELECT * FROM folder WHERE kez_user_id = ? AND folder_email_account_id = ?";
  db::Params params{db::V(user_id), db::V(account_id)};
  // An empty identifier means no filter, not a search for folders with an empty identifier.
  if (!identifier.empty()) {
    sql += " AND identifier = ?";
    params.push_back(db::V(identifier));
  }
  return db::Query<EmailFolder>(sql + " ORDER BY id", params);
}

Result<std::vector<EmailFolder>> GetAllEmailFoldersWithoutParent(int64_t user_id, int64_t account_id) {
  return db::Query<EmailFolder>(
      "SELECT * FROM folder WHERE kez_user_id = ? AND folder_email_account_id = ? AND parent_id = 0 ORDER BY id",
      {db::V(user_id), db::V(account_id)});
}

Result<std::vector<EmailFolder>> GetAllEmailFoldersWithOrdering(int64_t user_id, int64_t account_id,
                                                                const std::string& identifier, bool top_level_only) {
  std::string sql = "SELECT * FROM folder WHERE kez_user_id = ? AND folder_email_account_id = ?";
  db::Params params{db::V(user_id), db::V(account_id)};
  if (!identifier.empty()) {
    sql += " AND identifier = ?";
    params.push_back(db::V(identifier));
  }
  if (top_level_only) sql += " AND parent_id = 0";
  // The user's order comes first. Folders with the same ordering value are sorted by name
  // regardless of case, so "archive" comes before "Bills".
  sql += " ORDER BY ordering ASC, name COLLATE NOCASE ASC, visible ASC";
  return db::Query<EmailFolder>(sql, params);
}

Result<std::vector<EmailFolder>> GetEmailInboxFolders(int64_t account_id) {
  return db::Query<EmailFolder>(
      "SELECT * FROM folder WHERE folder_email_account_id = ? AND folder_type = 'inbox' ORDER BY id",
      {db::V(account_id)});
}

// Shares the inbox query, so a change there also changes which folders are watched through IMAP
// IDLE.
Result<std::vector<EmailFolder>> GetImapIdleFolders(int64_t account_id) { return GetEmailInboxFolders(account_id); }

Result<std::optional<EmailFolder>> GetEmailSentFolder(int64_t account_id) { return GetEmailSentFolderBesides(account_id, {}); }
Result<std::optional<EmailFolder>> GetEmailSentFolderBesides(int64_t account_id, const std::vector<int64_t>& leaving) {
  return FindSpecial(account_id, {{"sent"}, {"[Gmail]/Sent Mail", "sent", "inbox.sent"}, "sent"}, leaving);
}
Result<std::optional<EmailFolder>> GetEmailSpamFolder(int64_t account_id) {
  // The stored type is "junk" while the last step looks for "spam". A folder named "Spam" with the
  // full name "Work/Spam" misses the full-name list and is found by that last step.
  return FindSpecial(account_id, {{"junk"}, {"[Gmail]/Spam", "Bulk Mail", "Junk", "spam"}, "spam"});
}
Result<std::optional<EmailFolder>> GetEmailDraftFolder(int64_t account_id) { return GetEmailDraftFolderBesides(account_id, {}); }
Result<std::optional<EmailFolder>> GetEmailDraftFolderBesides(int64_t account_id, const std::vector<int64_t>& leaving) {
  return FindSpecial(account_id, {{"drafts"}, {"[Gmail]/Drafts", "Drafts", "inbox.drafts", "draft"}, "drafts"},
                     leaving);
}
Result<std::optional<EmailFolder>> GetEmailTrashFolder(int64_t account_id) {
  return FindSpecial(account_id, {{"trash"}, {"[Gmail]/Trash", "trash", "inbox.trash"}, "trash"});
}
Result<std::optional<EmailFolder>> GetEmailArchiveFolder(int64_t account_id) {
  // Two types, tried in turn: a folder of type "all" with id 8 is preferred to one of type
  // "archive" with id 3.
  return FindSpecial(account_id, {{"all", "archive"}, {"archive"}, "archive"});
}

Result<std::vector<EmailFolder>> GetNestedEmailFolders(int64_t account_id, int64_t parent_id) {
  std::vector<EmailFolder> out;
  // The starting folder counts as seen, so a parent chain that loops back to it does not list it
  // among its own descendants.
  std::set<int64_t> seen{parent_id};
  KEZ_CHECK(NestedWalk(account_id, parent_id, seen, out));
  return out;
}

Status SaveEmailFoldersOrdering(int64_t user_id, int64_t account_id, const std::vector<std::string>& ids) {
  // Numbers go only to accepted folders: for "12", "x", "15", with 12 and 15 both belonging to the
  // account, 12 gets 6 and 15 gets 7.
  int counter = 6;
  for (auto& text : ids) {
    int64_t id = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    // The whole text must be a number. from_chars would read "12a" as 12 and stop at the letter,
    // so the end pointer is checked too, and such text becomes id 0.
    if (ec != std::errc() || p != text.data() + text.size()) id = 0;
    auto f = GetEmailFolderById(id);
    // The ids come from the caller, so a folder of another user or account is passed over, as is
    // an unknown id. Skipped entries do not show in the result.
    if (!f || f->KezUserId != user_id || f->FolderEmailAccountId != account_id) continue;
    f->Ordering = counter++;
    (void)UpdateEmailFolderById(*f);
  }
  return Ok();
}

// The folders linked to one conversation within one account, by name. The key must carry
// "ConversationId" and "EmailAccountId".
Result<std::vector<EmailFolder>> GetKezEmailFoldersByConversationId(const ConversationKey& key) {
  auto rows = db::Query<EmailFolder>(
      "SELECT folder.* FROM folder INNER JOIN kez_email_conversation_folders ON "
      "(kez_email_conversation_folders.folder_id = folder.id) WHERE kez_email_conversation_folders.conversation_id = ? "
      "AND kez_email_conversation_folders.email_account_id = ? ORDER BY folder.name ASC",
      {KeyValue(key, "ConversationId"), KeyValue(key, "EmailAccountId")});
  if (!rows) {
    log::Error("EmailFolder err", rows.error().message);
    return Fail(rows.error());
  }
  return rows;
}

Result<std::optional<EmailFolder>> GetLatestKezEmailFolderByConversationId(const ConversationKey& key) {
  // The sort uses the time kept on the link, not anything on the folder: the folder whose link has
  // the latest sending time comes first, and only that one is fetched.
  auto rows = db::Query<EmailFolder>(
      "SELECT folder.* FROM folder INNER JOIN kez_email_conversation_folders ON "
      "(kez_email_conversation_folders.folder_id = folder.id) WHERE kez_email_conversation_folders.conversation_id = ? "
      "AND kez_email_conversation_folders.email_account_id = ? ORDER BY kez_email_conversation_folders.latest_time_sent "
      "DESC LIMIT 1",
      {KeyValue(key, "ConversationId"), KeyValue(key, "EmailAccountId")});
  if (!rows) {
    log::Error("EmailFolder err", rows.error().message);
    return Fail(rows.error());
  }
  // A conversation without links is not an error; the result is then an empty optional.
  if (rows->empty()) return std::optional<EmailFolder>();
  return std::optional<EmailFolder>(rows->front());
}

nlohmann::ordered_json ToJson(const EmailFolder& f) { return RecordJson(f); }

}  // namespace kez::store
