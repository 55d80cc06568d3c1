// The conversation list of a folder, built from the folder links of the conversations.
#include "store/conversation_list.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <unordered_map>

#include "util/clock.h"
#include "util/log.h"
#include "util/text.h"

namespace kez::store {
namespace {

// Search patterns: anywhere in the subject, at the start of the sender's name or address.
// The text is matched literally: "%" and "_" in it are not wildcards.
void AddSearchParams(const std::string& text, db::Params& params) {
  std::string esc = db::EscapeLike(text);
  params.push_back(db::V("%" + esc + "%"));
  params.push_back(db::V(esc + "%"));
  params.push_back(db::V(esc + "%"));
}


// What the aggregate reads of each copy, one bit per fact.
enum MetaBit : unsigned {
  kHasAttachments = 1u << 0,
  kLocked = 1u << 1,
  kUnverified = 1u << 2,
  kUnsigned = 1u << 3,
  kTrashed = 1u << 4,
  kUnread = 1u << 5,
  kFlagged = 1u << 6,
  kDraft = 1u << 7,
  kNoUid = 1u << 8,
};

// The account's copies of the conversations' messages in every folder, each as its conversation,
// its Message-ID and the facts of the copy and of the message's content record (unique per
// account and Message-ID) as bits. The aggregate is folded from these rows, so it never depends
// on the order in which SQLite visits the copies.
std::string ConversationMetaSql(size_t conversations) {
  // The "+" keeps SQLite off the (account, Message-ID) index of the copies, and the LEFT JOIN
  // keeps it from walking the account's content records instead (as it chooses for a page of
  // ids): either would read every message of the account. The conversations' few copies are
  // found through their own index, and each copy's content record by its key. A copy whose
  // record went still counts, as a message neither signed nor verified.
  std::string sql =
      "SELECT email.conversation_id, email.message_id, "
      "(IFNULL(kez_email_data.has_attachments, 0) = 1) | ((IFNULL(kez_email_data.encrypted_data_file_name, '') <> '') "
      "<< 1) | ((IFNULL(kez_email_data.is_verified, 0) <> 1) << 2) | ((IFNULL(kez_email_data.is_signed, 0) <> 1) << 3) | "
      "((IFNULL(folder.folder_type, '') = 'trash') << 4) | ((IFNULL(email.is_read, 0) = 0) << 5) | "
      "((IFNULL(email.is_flagged, 0) = 1) << 6) | ((IFNULL(email.is_draft, 0) = 1) << 7) | "
      "((IFNULL(email.unique_identifier, '') = '') << 8) FROM email LEFT JOIN kez_email_data ON "
      "(email.message_id = kez_email_data.message_id AND kez_email_data.email_account_id = ?) LEFT JOIN folder ON "
      "(folder.id = email.folder_id) WHERE +email.email_account_id = ? AND email.conversation_id IN (";
  for (size_t i = 0; i < conversations; ++i) sql += i == 0 ? "?" : ", ?";
  sql += ")";
  return sql;
}

}  // namespace

SqlText ConversationMetasSql(int64_t account_id, const std::vector<int64_t>& conversation_ids) {
  SqlText out{ConversationMetaSql(conversation_ids.size()), {db::V(account_id), db::V(account_id)}};
  for (int64_t id : conversation_ids) out.params.push_back(db::V(id));
  return out;
}

namespace {

// The aggregates of these conversations of one account; a conversation without messages is
// absent.
Result<std::map<int64_t, KezEmailConversationListItemMeta>> QueryConversationMetas(
    int64_t account_id, const std::vector<int64_t>& conversation_ids) {
  std::map<int64_t, KezEmailConversationListItemMeta> out;
  // SQLite's default limit on bound parameters is well above a page, but stay under it anyway.
  constexpr size_t kChunk = 500;
  for (size_t at = 0; at < conversation_ids.size(); at += kChunk) {
    const size_t n = std::min(kChunk, conversation_ids.size() - at);
    auto [sql, params] = ConversationMetasSql(
        account_id, std::vector<int64_t>(conversation_ids.begin() + at, conversation_ids.begin() + at + n));
    auto rows = KEZ_TRY(db::QueryRaw(sql, params));
    // One message per Message-ID: a message has a fact when any of its copies has it.
    std::map<int64_t, std::map<std::string, unsigned>> messages;
    for (const auto& r : rows.rows)
      messages[db::ToInt(r[0])][db::ToText(r[1])] |= static_cast<unsigned>(db::ToInt(r[2]));
    for (const auto& [conversation, facts] : messages) {
      KezEmailConversationListItemMeta m;
      unsigned any = 0;
      for (const auto& [message_id, bits] : facts) {
        any |= bits;
        if (bits & kTrashed) ++m.NumMessagesTrashed;
      }
      m.NumMessages = static_cast<int64_t>(facts.size());
      m.HasAttachments = (any & kHasAttachments) ? 1 : 0;
      m.IsLocked = (any & kLocked) ? 1 : 0;
      // Whichever message of it a line shows, the conversation is verified (signed) only when
      // every one of its messages is: one verified message must not vouch for another's words.
      m.IsVerified = (any & kUnverified) ? 0 : 1;
      m.IsSigned = (any & kUnsigned) ? 0 : 1;
      m.IsRead = (any & kUnread) ? 0 : 1;
      m.IsFlagged = (any & kFlagged) ? 1 : 0;
      m.IsDraft = (any & kDraft) ? 1 : 0;
      m.HasUid = (any & kNoUid) ? 0 : 1;
      out.insert_or_assign(conversation, m);
    }
  }
  return out;
}

}  // namespace

const db::Table<KezEmailConversationListItem>& KezEmailConversationListItem::Table() {
  using I = KezEmailConversationListItem;
  static const auto t = [] {
    db::Table<I> t("");
    t.Col("ConversationDbId", &I::ConversationDbId)
        .Col("ConversationIdentifier", &I::ConversationIdentifier)
        .Col("NumMessages", &I::NumMessages)
        .Col("ConversationSubject", &I::ConversationSubject)
        .Col("LatestTimeSent", &I::LatestTimeSent);
    AddKezEmailColumns(t);
    return t;
  }();
  return t;
}

KezEmailConversationListItem KezEmailConversationListItem::CopyKezEmailData(const KezEmail& e) const {
  KezEmailConversationListItem r = *this;
  static_cast<KezEmail&>(r) = e;
  return r;
}

SqlText ConversationTotalSql(const ConversationFilter& f) {
  auto search = FilterSearchText(f);
  // Counted through the conversation rows: a link whose conversation is gone is not counted.
  std::string sql =
      "SELECT COUNT(DISTINCT(kez_email_conversations.id)) AS total FROM kez_email_conversations INNER JOIN "
      "kez_email_conversation_folders ON (kez_email_conversations.id = kez_email_conversation_folders.conversation_id)";
  db::Params params;
  if (search) {
    sql += " INNER JOIN email ON (kez_email_conversations.id = email.conversation_id AND email.folder_id = ?)";
    params.push_back(FilterValue(f, "FolderId"));
  }
  sql += " WHERE kez_email_conversations.email_account_id = ? AND kez_email_conversation_folders.folder_id = ?";
  params.push_back(FilterValue(f, "EmailAccountId"));
  params.push_back(FilterValue(f, "FolderId"));
  if (search) {
    sql +=
        " AND (kez_email_conversations.subject LIKE ? ESCAPE '\\' OR email.from_personal_string LIKE ? ESCAPE '\\' OR "
        "email.from_email_address LIKE ? ESCAPE '\\')";
    AddSearchParams(*search, params);
  }
  return {sql, params};
}

Result<int64_t> GetAllKezEmailConversationTotal(const ConversationFilter& f) {
  auto q = ConversationTotalSql(f);
  auto total = db::QueryTotal(q.sql, q.params);
  if (!total) return Fail(total.error());
  return total;
}

Result<SqlText> ConversationItemsSql(
    const ConversationFilter& f, const std::vector<std::string>& sortby, const std::vector<std::string>& order,
    int64_t offset, int64_t limit, bool with_message) {
  std::string order_sql;
  for (size_t i = 0; i < sortby.size(); ++i) {
    if (i >= order.size() || (order[i] != "asc" && order[i] != "desc")) {
      return Fail(ErrorKind::Invalid, "Error: Invalid order. Must be either [asc|desc]");
    }
    // Sort fields may come from a request: only the list row's own columns are accepted.
    int idx = KezEmailConversationListItem::Table().Find(sortby[i]);
    if (idx < 0) return Fail(ErrorKind::Invalid, Sprintf("unknown field/column name `%s`", sortby[i]));
    order_sql += order_sql.empty() ? " ORDER BY " : ", ";
    order_sql += KezEmailConversationListItem::Table().Columns()[idx].column + " " + order[i];
  }
  db::Params params;
  std::string sql =
      "SELECT kez_email_conversations.id AS conversation_db_id, kez_email_conversations.conversation_id AS "
      "conversation_identifier, kez_email_conversations.num_messages, kez_email_conversations.subject as "
      "conversation_subject, kez_email_conversation_folders.latest_time_sent";
  sql += with_message ? ", email.*" : ", kez_email_conversations.email_account_id";
  sql +=
      " FROM kez_email_conversations INNER JOIN kez_email_conversation_folders ON (kez_email_conversations.id = "
      "kez_email_conversation_folders.conversation_id)";
  if (with_message) {
    sql +=
        " INNER JOIN email ON (kez_email_conversations.id = email.conversation_id AND email.folder_id = ?) INNER JOIN "
        "email AS search_email ON (kez_email_conversations.id = search_email.conversation_id AND "
        "search_email.folder_id = ?)";
    params.push_back(FilterValue(f, "FolderId"));
    params.push_back(FilterValue(f, "FolderId"));
  }
  sql += " WHERE kez_email_conversations.email_account_id = ? AND kez_email_conversation_folders.folder_id = ?";
  params.push_back(FilterValue(f, "EmailAccountId"));
  params.push_back(FilterValue(f, "FolderId"));
  if (!with_message) {
    // With the link's own account bound the folder's link index yields the page in order and
    // stops after it; the unique link makes each conversation one row, so no grouping is needed.
    sql += " AND kez_email_conversation_folders.email_account_id = ?";
    params.push_back(FilterValue(f, "EmailAccountId"));
  }
  if (with_message) {
    sql +=
        " AND (email.time_sent = (SELECT MAX(e.time_sent) FROM email as e WHERE e.conversation_id = "
        "kez_email_conversations.id AND e.folder_id = ?))";
    params.push_back(FilterValue(f, "FolderId"));
  }
  if (f.count("ConversationId")) {
    sql += " AND kez_email_conversations.conversation_id = ?";
    params.push_back(FilterValue(f, "ConversationId"));
  }
  if (auto search = FilterSearchText(f)) {
    sql +=
        " AND (kez_email_conversations.subject LIKE ? ESCAPE '\\' OR search_email.from_personal_string LIKE ? ESCAPE "
        "'\\' OR search_email.from_email_address LIKE ? ESCAPE '\\')";
    AddSearchParams(*search, params);
  }
  // The message form joins every copy of the conversation in the folder: one row per conversation.
  if (with_message) sql += " GROUP BY kez_email_conversations.id";
  sql += order_sql + " LIMIT ?,?";
  params.push_back(db::V(offset));
  params.push_back(db::V(limit));
  return SqlText{sql, params};
}

Result<std::vector<KezEmailConversationListItem>> GetAllKezEmailConversationItems(
    const ConversationFilter& f, const std::vector<std::string>& sortby, const std::vector<std::string>& order,
    int64_t offset, int64_t limit, bool with_message) {
  auto q = ConversationItemsSql(f, sortby, order, offset, limit, with_message);
  if (!q) return Fail(q.error());
  auto rows = db::Query<KezEmailConversationListItem>(q->sql, q->params);
  if (!rows) {
    log::Error("KezEmailConversationListItem err", rows.error().message);
    return Fail(rows.error());
  }
  return rows;
}

Result<std::vector<KezEmailConversationListItem>> GetKezEmailConversationPage(
    const ConversationFilter& f, const std::vector<std::string>& sortby, const std::vector<std::string>& order,
    int64_t offset, int64_t limit, const EmailFolder& folder, bool with_message) {
  auto t0 = std::chrono::steady_clock::now();
  auto rows = GetAllKezEmailConversationItems(f, sortby, order, offset, limit, with_message);
  log::Info("GetAllKezEmailConversationItems took", MillisSince(t0), "ms");
  if (!rows) return Fail(rows.error());
  std::vector<KezEmailConversationListItem> out;
  if (rows->empty()) return out;
  std::vector<int64_t> ids;
  ids.reserve(rows->size());
  for (auto& r : *rows) ids.push_back(r.ConversationDbId);
  t0 = std::chrono::steady_clock::now();
  auto copies = GetLatestConversationsKezEmail(folder.FolderEmailAccountId, folder.Id, ids);
  if (!copies) {
    log::Error("GetLatestConversationsKezEmail error", copies.error().message);
    return Fail(copies.error());
  }
  std::unordered_map<int64_t, KezEmail> newest;
  for (auto& c : *copies) newest[c.ConversationID] = c;
  log::Info("GetLatestConversationsKezEmail took", MillisSince(t0), "ms");
  out.reserve(rows->size());
  for (auto& r : *rows) {
    auto it = newest.find(r.ConversationDbId);
    if (it == newest.end() || it->second.Id < 1) {
      log::Error("GetLatestConversationKezEmail error for ", r.ConversationDbId);
      continue;
    }
    out.push_back(r.CopyKezEmailData(it->second));
  }
  return out;
}

SqlText ConversationsNextCountSql(const ConversationFilter& f, const std::vector<int64_t>& shown_ids) {
  static const std::string kUpTo =
      "SELECT COUNT(*) FROM kez_email_conversation_folders WHERE folder_id = ? AND email_account_id = ? AND "
      "latest_time_sent <= ?";
  db::Params params{FilterValue(f, "FolderId"), FilterValue(f, "EmailAccountId"), FilterValue(f, "LatestTimeSent")};
  if (shown_ids.empty()) return {"SELECT COUNT(*) as total" + kUpTo.substr(std::string("SELECT COUNT(*)").size()), params};
  // Every link up to the time less the listed ones among them: the same count as a NOT IN
  // filter, but the index range is only counted and the listed links are found by their key.
  std::string sql = "SELECT (" + kUpTo + ") - (" + kUpTo + " AND conversation_id IN (";
  params.insert(params.end(), {FilterValue(f, "FolderId"), FilterValue(f, "EmailAccountId"), FilterValue(f, "LatestTimeSent")});
  for (size_t i = 0; i < shown_ids.size(); ++i) {
    sql += i ? ", ?" : "?";
    params.push_back(db::V(shown_ids[i]));
  }
  sql += ")) AS total";
  return {sql, params};
}

Result<int64_t> GetKezEmailConversationsNextCount(const ConversationFilter& f, const std::vector<int64_t>& shown_ids) {
  auto q = ConversationsNextCountSql(f, shown_ids);
  auto total = db::QueryTotal(q.sql, q.params);
  if (!total) return Fail(total.error());
  return total;
}

Result<int64_t> GetConversationNumMessages(int64_t conversation_id) {
  return db::QueryTotal("SELECT COUNT(DISTINCT(message_id)) AS total FROM email WHERE conversation_id = ?",
                        {db::V(conversation_id)});
}

Status DeleteEmptyConversationFolders(int64_t conversation_id) {
  KEZ_CHECK(db::Exec(
      "DELETE FROM kez_email_conversation_folders WHERE kez_email_conversation_folders.conversation_id = ? AND "
      "kez_email_conversation_folders.folder_id NOT IN(SELECT folder_id FROM email WHERE conversation_id = ?)",
      {db::V(conversation_id), db::V(conversation_id)}));
  return Ok();
}

Result<KezEmailConversationListItemMeta> GetKezEmailConversationMeta(int64_t account_id, int64_t conversation_id) {
  auto metas = QueryConversationMetas(account_id, {conversation_id});
  if (!metas) {
    log::Error(Sprintf("GetKezEmailConversationMeta(%d, %d)", account_id, conversation_id), "err",
               metas.error().message);
    return Fail(metas.error());
  }
  auto it = metas->find(conversation_id);
  return it == metas->end() ? KezEmailConversationListItemMeta{} : it->second;
}

Result<std::map<int64_t, KezEmailConversationListItemMeta>> GetKezEmailConversationMetas(
    int64_t account_id, const std::vector<int64_t>& conversation_ids) {
  std::vector<int64_t> ids = conversation_ids;
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  auto metas = QueryConversationMetas(account_id, ids);
  if (!metas) {
    log::Error(Sprintf("GetKezEmailConversationMetas(%d, %d conversations)", account_id,
                       static_cast<int64_t>(ids.size())),
               "err", metas.error().message);
    return Fail(metas.error());
  }
  for (int64_t id : ids) metas->try_emplace(id);
  return metas;
}

db::Value FilterValue(const ConversationFilter& f, const char* key) {
  auto it = f.find(key);
  return it == f.end() ? db::Value() : it->second;
}

std::optional<std::string> FilterSearchText(const ConversationFilter& f) {
  auto it = f.find("Subject__contains");
  if (it == f.end()) return std::nullopt;
  if (auto s = std::get_if<std::string>(&it->second)) return *s;
  return std::nullopt;
}

}  // namespace kez::store
