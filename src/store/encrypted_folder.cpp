// Queries of the Encrypted folder and of previous/next navigation; one statement each.
#include "store/encrypted_folder.h"


#include "db/database.h"
#include "util/log.h"
#include "util/text.h"

namespace kez::store {
namespace {

// Search patterns match the text literally, as the folder lists do.
db::Value Contains(const std::string& text) { return db::V("%" + db::EscapeLike(text) + "%"); }
// Anchored at the start: "bob" becomes "bob%" and finds "bob@..." but not "jbob@...". The escaping
// only works in conditions that name the backslash in an ESCAPE clause, as the ones below do.
db::Value StartsWith(const std::string& text) { return db::V(db::EscapeLike(text) + "%"); }

// A copy joined with its content record of the account (bound first) and its folder, encrypted
// and live outside drafts and trash.
constexpr const char* kEncryptedCopies =
    " FROM email INNER JOIN kez_email_data ON (email.message_id = kez_email_data.message_id AND "
    "kez_email_data.email_account_id = ?) INNER JOIN folder ON (email.folder_id = folder.id) WHERE "
    "email.email_account_id = ? AND email.kez_user_id = ? AND kez_email_data.encrypted_data_file_name IS NOT NULL "
    "AND kez_email_data.encrypted_data_file_name != '' AND email.is_deleted = 0 AND folder.folder_type NOT IN "
    "('drafts', 'trash')";
// Goes after the WHERE of kEncryptedCopies, and its one value is bound after the three values of
// that text.
constexpr const char* kSubjectLike = " AND email.subject LIKE ? ESCAPE '\\'";

// Conversations whose newest copy (every folder) is encrypted and lies in the folder of their
// most recent link; the content record's account is bound first, then the conversation's.
constexpr const char* kEncryptedConversations =
    " FROM kez_email_conversations INNER JOIN kez_email_conversation_folders ON (kez_email_conversations.id = "
    "kez_email_conversation_folders.conversation_id) INNER JOIN email ON (email.conversation_id = "
    "kez_email_conversations.id AND email.folder_id = kez_email_conversation_folders.folder_id) INNER JOIN "
    "kez_email_data ON (email.message_id = kez_email_data.message_id AND kez_email_data.email_account_id = ?) "
    "INNER JOIN email AS search_email ON (search_email.conversation_id = kez_email_conversations.id AND "
    "search_email.folder_id = kez_email_conversation_folders.folder_id)";
// Kept apart from the joins so that a query can put one more join between the two texts. The first
// MAX looks at all copies of the conversation, encrypted or not: with an encrypted copy sent at
// 100 and a plain one at 200, the newest is the plain one and the conversation is left out.
constexpr const char* kEncryptedConversationsWhere =
    " WHERE kez_email_conversations.email_account_id = ? AND email.time_sent = (SELECT MAX(e.time_sent) FROM email "
    "AS e WHERE e.conversation_id = kez_email_conversations.id) AND kez_email_conversation_folders.latest_time_sent "
    "= (SELECT MAX(l.latest_time_sent) FROM kez_email_conversation_folders AS l WHERE l.conversation_id = "
    "kez_email_conversations.id) AND kez_email_data.encrypted_data_file_name IS NOT NULL AND "
    "kez_email_data.encrypted_data_file_name != ''";
// Needs the search_email join. That alias is separate from email, so the copy that matches the
// sender may be another one than the newest encrypted copy. The parentheses keep the ORs from
// undoing the conditions before them.
constexpr const char* kConversationSearch =
    " AND (kez_email_conversations.subject LIKE ? ESCAPE '\\' OR search_email.from_personal_string LIKE ? ESCAPE "
    "'\\' OR search_email.from_email_address LIKE ? ESCAPE '\\')";

// Binds the three values in the order of the placeholders in kConversationSearch: subject
// anywhere, then sender name and sender address from their start. Call it right where that text is
// appended, or later values shift.
void AddConversationSearch(const std::string& text, db::Params& params) {
  params.push_back(Contains(text));
  params.push_back(StartsWith(text));
  params.push_back(StartsWith(text));
}

// The neighbour rows: id, identifier and subject.
struct KezEmailId {
  int64_t Id = 0;
  std::string Identifier;
  std::string Subject;
  static const db::Table<KezEmailId>& Table() {
    // The table name is empty because this mapping only reads the results of written-out SELECTs.
    // Conversation queries therefore alias conversation_id as identifier to fit it.
    static const auto t = db::Table<KezEmailId>("")
                              .Col("Id", &KezEmailId::Id)
                              .Col("Identifier", &KezEmailId::Identifier)
                              .Col("Subject", &KezEmailId::Subject);
    return t;
  }
};

// Keeps "no neighbour" apart from a failed query: an empty result is a success holding no value.
// The queries limit themselves to one row, so front is the nearest candidate.
Result<std::optional<KezEmailId>> FirstNeighbour(const std::string& sql, const db::Params& params) {
  auto rows = db::Query<KezEmailId>(sql, params);
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return std::optional<KezEmailId>();
  return std::optional<KezEmailId>(rows->front());
}

// Here a failure and a missing neighbour become the same empty answer, so a caller that wants the
// error logged must do so before this call.
std::optional<std::string> IdentifierOf(const Result<std::optional<KezEmailId>>& r) {
  if (!r || !*r) return std::nullopt;
  return (*r)->Identifier;
}

// "previous" takes candidates not older than the reference in ascending time, "next" those not
// newer in descending time; `time_column` names the time the list is sorted by.
struct Side {
  const char* cmp;
  const char* dir;
};
// With mails sent at 100, 200 and 300 and the one at 200 open, previous finds 300, the closest
// from above, and next finds 100, the closest from below. The direction must go with the
// comparison: ">=" with DESC would jump to the newest mail of all. Equal times pass both
// comparisons, so each query must exclude the open entry itself.
constexpr Side kPrevious{">=", "ASC"};
constexpr Side kNext{"<=", "DESC"};

}  // namespace

Result<std::vector<KezEmail>> GetAllEncryptedKezEmail(const EncryptedFilter& f, const std::vector<std::string>& sortby,
                                                      const std::vector<std::string>& order, int64_t offset,
                                                      int64_t limit) {
  // Only the first sort field and the first direction are used; further entries are ignored.
  if (sortby.empty() || order.empty()) return Fail(ErrorKind::Invalid, "a sort field and a direction are needed");
  // Column names and directions cannot be bound as parameters. The field is therefore looked up in
  // the table and the direction compared with two fixed words, so no caller text reaches the SQL.
  int col = KezEmail::Table().Find(sortby[0]);
  if (col < 0) return Fail(ErrorKind::Invalid, Sprintf("unknown field/column name `%s`", sortby[0]));
  if (order[0] != "asc" && order[0] != "desc") {
    return Fail(ErrorKind::Invalid, "Error: Invalid order. Must be either [asc|desc]");
  }
  // The account is bound twice, first for the join with the content record and then for the copy
  // itself; the user follows. The order must match the placeholders in kEncryptedCopies.
  db::Params params{FilterValue(f, "EmailAccountId"), FilterValue(f, "EmailAccountId"), FilterValue(f, "KezUserId")};
  std::string sql = std::string("SELECT email.*") + kEncryptedCopies;
  if (auto search = FilterSearchText(f)) {
    sql += kSubjectLike;
    params.push_back(Contains(*search));
  }
  // A message may have copies in several folders; grouping by message_id lists it once. In "LIMIT
  // ?, ?" the offset comes first, then the row count.
  sql += " GROUP BY email.message_id ORDER BY email." + KezEmail::Table().Columns()[col].column + " " + order[0] +
         " LIMIT ?, ?";
  params.push_back(db::V(offset));
  params.push_back(db::V(limit));
  log::Info("GetAllFormattedEncryptedKezEmail", sql);
  auto rows = db::Query<KezEmail>(sql, params);
  if (!rows) log::Error("GetAllFormattedEncryptedKezEmail.Error", rows.error().message);
  return rows;
}

Result<int64_t> GetEncryptedKezEmailTotal(const EncryptedFilter& f) {
  db::Params params{FilterValue(f, "EmailAccountId"), FilterValue(f, "EmailAccountId"), FilterValue(f, "KezUserId")};
  // Counts distinct message ids to agree with the grouping of the list: a message with copies in
  // two folders counts once.
  std::string sql = std::string("SELECT COUNT(DISTINCT email.message_id) AS total") + kEncryptedCopies;
  if (auto search = FilterSearchText(f)) {
    sql += kSubjectLike;
    params.push_back(Contains(*search));
  }
  // The read state belongs to the copy, so a message with one read and one unread copy is counted
  // under either value.
  if (f.contains("IsRead")) {
    sql += " AND email.is_read = ?";
    params.push_back(FilterValue(f, "IsRead"));
  }
  return db::QueryTotal(sql, params);
}

Result<std::vector<KezEmailConversationListItem>> GetAllEncryptedKezEmailConversationItems(
    const EncryptedFilter& f, const std::vector<std::string>& sortby, const std::vector<std::string>& order,
    int64_t offset, int64_t limit) {
  // Stays empty when no sort field is given, and the query then has no ORDER BY at all.
  std::string order_sql;
  for (size_t i = 0; i < sortby.size(); ++i) {
    // Every sort field needs its own direction: two fields with a single "desc" fail at the second
    // field. Surplus directions are ignored.
    if (i >= order.size() || (order[i] != "asc" && order[i] != "desc")) {
      return Fail(ErrorKind::Invalid, "Error: Invalid order. Must be either [asc|desc]");
    }
    int idx = KezEmailConversationListItem::Table().Find(sortby[i]);
    if (idx < 0) return Fail(ErrorKind::Invalid, Sprintf("unknown field/column name `%s`", sortby[i]));
    // The first field opens the clause and later ones follow after a comma, giving for example "
    // ORDER BY a desc, b asc".
    order_sql += order_sql.empty() ? " ORDER BY " : ", ";
    order_sql += KezEmailConversationListItem::Table().Columns()[idx].column + " " + order[i];
  }
  // Content record's account first, then the conversation's. The values added below must follow
  // the order in which their conditions are appended.
  db::Params params{FilterValue(f, "EmailAccountId"), FilterValue(f, "EmailAccountId")};
  std::string sql =
      "SELECT kez_email_conversations.id AS conversation_db_id, kez_email_conversations.conversation_id AS "
      "conversation_identifier, kez_email_conversations.num_messages, kez_email_conversations.subject AS "
      "conversation_subject, kez_email_conversation_folders.latest_time_sent, email.*";
  sql += std::string(kEncryptedConversations) + kEncryptedConversationsWhere;
  if (f.contains("ConversationId")) {
    sql += " AND kez_email_conversations.conversation_id = ?";
    params.push_back(FilterValue(f, "ConversationId"));
  }
  if (auto search = FilterSearchText(f)) {
    sql += kConversationSearch;
    AddConversationSearch(*search, params);
  }
  // The search_email join yields a row for each copy in the folder, so a conversation would appear
  // several times without this grouping.
  sql += " GROUP BY kez_email_conversations.id" + order_sql + " LIMIT ?, ?";
  params.push_back(db::V(offset));
  params.push_back(db::V(limit));
  log::Info("sql", sql);
  auto rows = db::Query<KezEmailConversationListItem>(sql, params);
  if (!rows) {
    log::Error("EncryptedKezEmailConversationListItem err", rows.error().message);
    return rows;
  }
  log::Info("total EncryptedKezEmailConversationListItem", rows->size());
  return rows;
}

Result<int64_t> GetEncryptedKezEmailConversationTotal(const EncryptedFilter& f) {
  db::Params params{FilterValue(f, "EmailAccountId"), FilterValue(f, "EmailAccountId")};
  // Joins every copy of a conversation, hence the DISTINCT: one with three encrypted copies adds
  // one to the total. Unlike the list query, this text has no search_email join, so a search can
  // test the subject only.
  std::string sql =
      "SELECT COUNT(DISTINCT kez_email_conversations.id) AS total FROM kez_email_conversations INNER JOIN email ON "
      "(email.conversation_id = kez_email_conversations.id) INNER JOIN kez_email_data ON (email.message_id = "
      "kez_email_data.message_id AND kez_email_data.email_account_id = ?) INNER JOIN folder ON (email.folder_id = "
      "folder.id) WHERE kez_email_conversations.email_account_id = ? AND kez_email_data.encrypted_data_file_name IS "
      "NOT NULL AND kez_email_data.encrypted_data_file_name != '' AND email.is_deleted = 0 AND folder.folder_type NOT "
      "IN ('drafts', 'trash')";
  if (auto search = FilterSearchText(f)) {
    sql += " AND kez_email_conversations.subject LIKE ? ESCAPE '\\'";
    params.push_back(Contains(*search));
  }
  log::Info("GetEncryptedKezEmailConversationTotal", sql);
  return db::QueryTotal(sql, params);
}

// Stays within the folder and user of the open mail. The reference time is taken from the content
// record, not from the mail row.
Neighbours GetNextPreviousId(const KezEmail& email, const std::string& search, const KezEmailData& data) {
  auto query = [&](Side side) {
    db::Params params{db::V(data.TimeSent), db::V(email.Id), db::V(email.FolderId), db::V(email.KezUserId)};
    std::string sql = std::string("SELECT id, identifier, subject FROM email WHERE time_sent ") + side.cmp +
                      " ? AND id != ? AND folder_id = ? AND kez_user_id = ? AND is_deleted = 0";
    if (!search.empty()) {
      sql += " AND subject LIKE ? ESCAPE '\\'";
      params.push_back(Contains(search));
    }
    // Among copies sent at the same time the lowest id is the neighbour on both sides; the id
    // keeps it so when the folder's time index serves the order.
    sql += std::string(" ORDER BY time_sent ") + side.dir + ", id LIMIT 0, 1";
    return FirstNeighbour(sql, params);
  };
  // Braced initialisers are evaluated from left to right, so the previous side is queried first. A
  // failed query just leaves its side empty.
  return {IdentifierOf(query(kPrevious)), IdentifierOf(query(kNext))};
}

Neighbours GetNextPreviousIdForEncryptedFolder(const KezEmail& email, const std::string& search, int64_t account_id,
                                               const KezEmailData& data) {
  log::Info("GetNextPreviousIdForEncryptedFolder");
  auto query = [&](Side side) {
    // The first three values belong to kEncryptedCopies; the time, id and message id fill the
    // conditions added after it.
    db::Params params{db::V(account_id),   db::V(account_id), db::V(email.KezUserId),
                      db::V(data.TimeSent), db::V(email.Id),   db::V(email.MessageId)};
    // Leaving out the id alone is not enough: this list spans folders, and another copy of the
    // open message, sent at the same time, would turn up as its own neighbour.
    std::string sql = std::string("SELECT email.id, email.identifier, email.subject") + kEncryptedCopies +
                      " AND email.time_sent " + side.cmp + " ? AND email.id != ? AND email.message_id != ?";
    if (!search.empty()) {
      sql += kSubjectLike;
      params.push_back(Contains(search));
    }
    sql += std::string(" GROUP BY email.message_id ORDER BY email.time_sent ") + side.dir + " LIMIT 0, 1";
    return FirstNeighbour(sql, params);
  };
  auto previous = query(kPrevious);
  if (previous && *previous) log::Info("previous email", (*previous)->Id, (*previous)->Identifier, (*previous)->Subject);
  auto next = query(kNext);
  // Only the answer is lost on an error; the previous side, already found, is still returned.
  if (!next) log::Error("Fetching next encrypted email identifier error " + next.error().message);
  return {IdentifierOf(previous), IdentifierOf(next)};
}

// Walks the conversations of one folder by that folder's link time, so a conversation is placed by
// its latest mail there, not by its latest mail anywhere.
Neighbours GetNextPreviousConversationId(const KezEmailConversation& conversation, const std::string& search,
                                         const KezEmailConversationFolder& link) {
  auto query = [&](Side side) {
    db::Params params;
    std::string sql =
        "SELECT kez_email_conversations.id, kez_email_conversations.conversation_id AS identifier, "
        "kez_email_conversations.subject FROM kez_email_conversations INNER JOIN kez_email_conversation_folders ON "
        "(kez_email_conversations.id = kez_email_conversation_folders.conversation_id)";
    if (!search.empty()) {
      sql += " INNER JOIN email AS search_email ON (search_email.conversation_id = kez_email_conversations.id AND "
             "search_email.folder_id = ?)";
      // This placeholder stands in the join, ahead of the WHERE, so the folder must be bound
      // before the values pushed below. Without a search both the join and this value are absent.
      params.push_back(db::V(link.FolderId));
    }
    sql += std::string(" WHERE kez_email_conversations.email_account_id = ? AND "
                       "kez_email_conversation_folders.latest_time_sent ") +
           side.cmp + " ? AND kez_email_conversations.id != ? AND kez_email_conversation_folders.folder_id = ?";
    params.push_back(db::V(conversation.EmailAccountId));
    params.push_back(db::V(link.LatestTimeSent));
    params.push_back(db::V(conversation.Id));
    params.push_back(db::V(link.FolderId));
    if (!search.empty()) {
      sql += kConversationSearch;
      AddConversationSearch(search, params);
    }
    // No grouping is needed although the search join may repeat a conversation: only the first row
    // is read, and the open conversation is excluded by id.
    sql += std::string(" ORDER BY kez_email_conversation_folders.latest_time_sent ") + side.dir + " LIMIT 0, 1";
    return FirstNeighbour(sql, params);
  };
  auto previous = query(kPrevious);
  if (!previous) log::Error("GetPreviousConversationId error", previous.error().message);
  auto next = query(kNext);
  if (!next) log::Error("GetNextConversationId error", next.error().message);
  return {IdentifierOf(previous), IdentifierOf(next)};
}

Neighbours GetNextPreviousIdForEncryptedFolderConversation(const KezEmailConversation& conversation,
                                                           const std::string& search, int64_t reference_time) {
  auto query = [&](Side side) {
    // Account for the content record, account for the conversation, then the id to leave out and
    // the reference time. The search values come after these four.
    db::Params params{db::V(conversation.EmailAccountId), db::V(conversation.EmailAccountId), db::V(conversation.Id),
                      db::V(reference_time)};
    std::string sql =
        std::string("SELECT kez_email_conversations.id, kez_email_conversations.conversation_id AS identifier, "
                    "kez_email_conversations.subject") +
        kEncryptedConversations +
        " INNER JOIN folder ON (folder.id = kez_email_conversation_folders.folder_id)" + kEncryptedConversationsWhere +
        " AND kez_email_conversations.id != ? AND kez_email_conversation_folders.latest_time_sent " + side.cmp + " ?";
    if (!search.empty()) {
      sql += kConversationSearch;
      AddConversationSearch(search, params);
    }
    // The link time is compared and sorted, and kEncryptedConversationsWhere admits only a
    // conversation's most recent link, so each conversation takes part with its latest time over
    // all folders. The reference time should be of that same kind, or neighbours would be skipped.
    sql += std::string(" GROUP BY kez_email_conversations.id ORDER BY kez_email_conversation_folders.latest_time_sent ") +
           side.dir + " LIMIT 0, 1";
    return FirstNeighbour(sql, params);
  };
  // The two sides are independent: an error in one is logged and leaves only that side empty.
  auto previous = query(kPrevious);
  if (!previous) log::Error("GetPreviousEncryptedConversationId error", previous.error().message);
  auto next = query(kNext);
  if (!next) log::Error("GetNextConversationId error", next.error().message);
  return {IdentifierOf(previous), IdentifierOf(next)};
}

}  // namespace kez::store
