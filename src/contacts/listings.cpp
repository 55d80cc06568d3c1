// Secure-contact listings, counts and counters over kez_user joined with friendship, the mutual
// contacts, and the "CONTACTS" push of one contact.
#include "contacts/listings.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "contacts/contact_json.h"
#include "db/database.h"
#include "push/catalogue.h"
#include "store/email_account.h"
#include "store/oauth_access_token.h"
#include "util/log.h"
#include "util/text.h"

namespace kez::contacts {

namespace detail {

// Builds the SQL that lists and counts a user's contacts, fills each listed row with its addresses
// and profile links, and pushes one contact together with fresh counters. A FilterMap carries the
// caller's choices, and the helpers turn its non-empty values into conditions with bound
// parameters. Text and parameters grow side by side, so each added placeholder needs its value
// pushed at the same step. Listings go through AddRelation and AddFilters, while the counters and
// the import's pruning share ContactsWhere. Failed queries give empty lists or zero rather than an
// error.
nlohmann::ordered_json EmailsJson(const std::vector<EmailAddressItem>& emails) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& e : emails) {
    nlohmann::ordered_json j;
    j["domain"] = e.Domain;
    j["email_address"] = e.EmailAddress;
    out.push_back(std::move(j));
  }
  return out;
}

// ordered_json keeps insertion order, so the order of the assignments is the order of the keys in
// the output.
nlohmann::ordered_json SocialMediasJson(const std::vector<SocialMedia>& links) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& s : links) {
    nlohmann::ordered_json j;
    j["Id"] = s.Id;
    j["ServerId"] = s.ServerId;
    j["KezUserId"] = s.KezUserId;
    j["ProfileUrl"] = s.ProfileUrl;
    j["SiteType"] = s.SiteType;
    out.push_back(std::move(j));
  }
  return out;
}

// An order_by of "name" with order_dir "desc" and no collation gives " ORDER BY full_name DESC";
// any other direction sorts ascending. full_name is an alias made in kContactColumns, so a query
// using this clause must select it.
std::string OrderClause(const FilterMap& m, const std::string& collate) {
  // Sort keys come from this fixed list; anything else orders nothing.
  static const std::map<std::string, std::string> columns = {
      {"first_name", "first_name"}, {"last_name", "last_name"}, {"name", "full_name"}, {"email", "primary_email_address"}};
  auto it = columns.find(FilterValue(m, "order_by"));
  if (it == columns.end()) return "";
  return " ORDER BY " + it->second + collate + (FilterValue(m, "order_dir") == "desc" ? " DESC" : " ASC");
}

}  // namespace detail

namespace {

// friendship.id is left out on purpose of clarity: the only id in the result is the contact's,
// from kez_user.*.
const char* kContactColumns =
    "SELECT kez_user.*, friendship.user_id, friendship.friend_user_id, friendship.server_friend_user_id, "
    "friendship.invited_at, friendship.friendship_expires_at, friendship.accepted_at, friendship.ended_at, "
    "friendship.trust_level, friendship.blocked_at, friendship.requested_at, friendship.friendship_status, "
    "friendship.num_mutual_contacts, (kez_user.first_name || ' ' || kez_user.last_name) AS full_name ";
// A contact linked from two users yields two rows here, so a query must also fix
// friendship.user_id to speak for one user.
const char* kJoin = "FROM kez_user INNER JOIN friendship ON (kez_user.id = friendship.friend_user_id) ";
// Applies when no type is asked for: "friend" and "not_invited" pass, while a link without a
// status (NULL) does not, as NOT IN is not true for NULL.
const char* kNotListedByDefault = "friendship.friendship_status NOT IN ('invited', 'requested', 'blocked')";

// The search condition takes the pattern three times, so " ann " is trimmed and bound as "%ann%"
// three times. A query of blanks adds nothing.
void AddSearch(const FilterMap& m, std::string& sql, db::Params& params) {
  std::string q = Trim(FilterValue(m, "q"));
  if (q.empty()) return;
  sql += std::string(" AND ") + detail::kContactSearch;
  std::string p = ContainsPattern(q);
  for (int i = 0; i < 3; ++i) params.push_back(db::V(p));
}

// The conditions shared by the listing and its count, after the relation.
void AddFilters(const FilterMap& m, std::string& sql, db::Params& params) {
  AddSearch(m, sql, params);
  if (auto v = FilterValue(m, "kez_id"); !v.empty()) {
    sql += " AND kez_user.kez_id = ?";
    params.push_back(db::V(v));
  }
  if (auto v = FilterValue(m, "email"); !v.empty()) {
    // Matches any address stored for the contact in email_account, whereas the
    // primary_email_address filter of GetUserContactsByType looks at the one on the user row.
    sql += " AND kez_user.kez_id IN (SELECT email_account_kez_user_id FROM email_account WHERE email_account_email = ?)";
    params.push_back(db::V(v));
  }
}

void AddRelation(const std::string& type, std::string& sql, db::Params& params) {
  if (!type.empty()) {
    sql += " AND friendship.friendship_status = ?";
    params.push_back(db::V(type));
  } else {
    sql += std::string(" AND ") + kNotListedByDefault;
  }
}

// A failed count is logged under `what` and returned as 0, which the caller cannot tell from a
// true zero.
int64_t Total(const std::string& sql, const db::Params& params, const char* what) {
  auto n = db::QueryTotal(sql, params);
  if (!n) {
    log::Error(what, "error", n.error().message);
    return 0;
  }
  return *n;
}

}  // namespace

const db::Table<SocialMedia>& SocialMedia::Table() {
  using S = SocialMedia;
  // Built on the first call and shared by reference afterwards.
  static const auto t = db::Table<S>("")
                            .Col("Id", &S::Id)
                            .Col("ServerId", &S::ServerId)
                            .Col("KezUserId", &S::KezUserId)
                            .Col("ProfileUrl", &S::ProfileUrl)
                            .Col("SiteType", &S::SiteType);
  return t;
}

const db::Table<MutualContact>& MutualContact::Table() {
  using M = MutualContact;
  static const auto t = db::Table<M>("")
                            .Col("Id", &M::Id)
                            .Col("KezId", &M::KezId)
                            .Col("FirstName", &M::FirstName)
                            .Col("LastName", &M::LastName)
                            .Col("PrimaryEmailAddress", &M::PrimaryEmailAddress);
  return t;
}

// The domain is compared whole and without regard to case: "Gmail.COM" gives "gmail", but
// "mail.gmail.com" gives "other". Text that does not split into exactly two parts at "@" gives an
// empty key.
std::string DomainKey(const std::string& address) {
  auto parts = Split(address, "@");
  if (parts.size() != 2) return "";
  static const std::map<std::string, std::string> known = {
      {"gmail.com", "gmail"}, {"yahoo.com", "yahoo"}, {"hotmail.com", "hotmail"}, {"outlook.com", "outlook"}};
  auto it = known.find(ToLower(parts[1]));
  return it == known.end() ? "other" : it->second;
}

// The primary address comes first and is excluded from the second query, so it is not listed
// twice. An unknown user gives an empty list; if the second query fails, the primary address is
// still returned.
std::vector<EmailAddressItem> GetAllEmailAccountAddressesByKezId(int64_t kez_id) {
  std::vector<EmailAddressItem> out;
  auto user = store::GetKezUserByKezId(kez_id);
  if (!user) return out;
  std::string primary = user->PrimaryEmailAddress;
  if (!primary.empty()) out.push_back({primary, DomainKey(primary)});
  auto others = store::GetEmailAccountsByKezUserIdExcept(kez_id, primary);
  if (others) {
    for (const auto& a : *others) out.push_back({a.EmailAccountEmail, DomainKey(a.EmailAccountEmail)});
  }
  return out;
}

// A failed query looks the same as a user without links. Ordering by id keeps the result steady
// between calls.
std::vector<SocialMedia> GetAllSocialMediaByKezId(int64_t kez_id) {
  auto rows = db::Query<SocialMedia>(
      "SELECT id, server_id, kez_user_id, profile_url, site_type FROM social_media WHERE kez_user_id = ? ORDER BY id",
      {db::V(kez_id)});
  return rows ? std::move(*rows) : std::vector<SocialMedia>{};
}

nlohmann::ordered_json ToJson(const UserContactRow& row) { return detail::ContactJson(row, row.Id); }

int64_t DecimalOrZero(const std::string& text) { return ParseInt64(text).value_or(0); }

// A missing key and an empty value read alike, so setting a key to "" switches its filter off;
// GetRequestedContactsTotal depends on this.
std::string FilterValue(const FilterMap& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? "" : it->second;
}

std::string ContainsPattern(const std::string& text) { return "%" + text + "%"; }

std::vector<UserContactRow> GetUserContactsByType(int64_t user_id, const std::string& type, const FilterMap& m) {
  std::string sql = std::string(kContactColumns) + kJoin + "WHERE friendship.user_id = ?";
  db::Params params{db::V(user_id)};
  // Any non-empty value, even "0", drops the status condition along with the default exclusion, so
  // links of every status are listed.
  if (FilterValue(m, "ignore_contact_type").empty()) AddRelation(type, sql, params);
  AddFilters(m, sql, params);
  if (auto v = FilterValue(m, "primary_email_address"); !v.empty()) {
    sql += " AND kez_user.primary_email_address = ?";
    params.push_back(db::V(v));
  }
  sql += detail::OrderClause(m, "");
  sql += " LIMIT ? OFFSET ?";
  std::string limit = FilterValue(m, "limit");
  // No limit means the standard page size, but a limit that does not parse becomes 0 and returns
  // no rows. limitstart counts rows, not pages: limit 20 with limitstart 40 gives the 41st to the
  // 60th.
  params.push_back(db::V(limit.empty() ? kContactPageSize : DecimalOrZero(limit)));
  params.push_back(db::V(DecimalOrZero(FilterValue(m, "limitstart"))));

  std::vector<UserContactRow> out;
  auto rows = db::Query<store::UserContact>(sql, params);
  if (!rows) {
    log::Error("GetUserContactsByType error", rows.error().message);
    return out;
  }
  for (auto& r : *rows) {
    UserContactRow row;
    // Fills only the inherited part of the row; the two lists below are looked up from it. r has
    // been moved from, so its fields must be read through row.
    static_cast<store::UserContact&>(row) = std::move(r);
    // Both lookups go by the service id, not the local id in row.Id.
    row.Emails = GetAllEmailAccountAddressesByKezId(row.ServerFriendUserId);
    row.SocialMedias = GetAllSocialMediaByKezId(row.ServerFriendUserId);
    out.push_back(std::move(row));
  }
  return out;
}

// Counts over the same join, owner and shared filters as the listing, without paging.
int64_t GetTotalUserContactsByType(int64_t user_id, const std::string& type, const FilterMap& m) {
  std::string sql = std::string("SELECT COUNT(*) AS total ") + kJoin + "WHERE friendship.user_id = ?";
  db::Params params{db::V(user_id)};
  AddRelation(type, sql, params);
  AddFilters(m, sql, params);
  return Total(sql, params, "GetTotalUserContactsByType");
}

// Returns bare conditions for the caller to join with AND. A map with user_id "5" and an empty
// trust_level gives just "friendship.user_id = ?" with "5"; an empty map gives no condition at
// all, which covers the links of every user.
Where ContactsWhere(const FilterMap& m) {
  Where w;
  const std::pair<const char*, const char*> exact[] = {{"user_id", "friendship.user_id = ?"},
                                                       {"friendship_status", "friendship.friendship_status = ?"},
                                                       {"trust_level", "friendship.trust_level = ?"}};
  for (const auto& [key, condition] : exact) {
    if (auto v = FilterValue(m, key); !v.empty()) {
      w.conditions.push_back(condition);
      w.params.push_back(db::V(v));
    }
  }
  if (std::string q = Trim(FilterValue(m, "q")); !q.empty()) {
    w.conditions.push_back(detail::kContactSearch);
    // One value for each placeholder of the search condition.
    for (int i = 0; i < 3; ++i) w.params.push_back(db::V(ContainsPattern(q)));
  }
  return w;
}

namespace {

int64_t CountLinks(const FilterMap& m, const char* what) {
  Where w = ContactsWhere(m);
  std::string sql = std::string("SELECT COUNT(*) AS total ") + kJoin;
  if (!w.conditions.empty()) sql += "WHERE " + Join(w.conditions, " AND ");
  return Total(sql, w.params, what);
}

}  // namespace

// Writes trust_level into the caller's map, where it stays for later calls. An empty level adds no
// condition and so counts links of any level.
int64_t GetTrustedContactsTotal(FilterMap& m, const std::string& trust_level) {
  m["trust_level"] = trust_level;
  return CountLinks(m, "GetTrustedContactsTotal");
}

int64_t GetRequestedContactsTotal(int64_t, FilterMap& m) {
  // Clears what an earlier GetTrustedContactsTotal left in the same map; with "partial" still set,
  // only requested contacts of that level would be counted. The owner is taken from the map's
  // user_id, not from the first argument.
  m["trust_level"] = "";
  m["friendship_status"] = "requested";
  return CountLinks(m, "GetRequestedContactsTotal");
}

// Both ids are local. If the user's friends are 3 and 4 and the contact's are 4 and 5, the result
// is 4. It needs the contact's own links in the store, which the import writes from the service's
// mutual lists.
std::vector<MutualContact> GetMutualContacts(int64_t user_id, int64_t contact_id) {
  auto rows = db::Query<MutualContact>(
      "SELECT id, kez_id, first_name, last_name, primary_email_address FROM kez_user "
      "WHERE id IN (SELECT friend_user_id FROM friendship WHERE user_id = ? AND friendship_status = 'friend') "
      "AND id IN (SELECT friend_user_id FROM friendship WHERE user_id = ? AND friendship_status = 'friend')",
      {db::V(user_id), db::V(contact_id)});
  return rows ? std::move(*rows) : std::vector<MutualContact>{};
}

nlohmann::ordered_json CountersJson(const ContactCounters& c) {
  return push::Dictionary(
      {{"fully_trusted", c.FullyTrusted}, {"mostly_trusted", c.MostlyTrusted}, {"requested", c.Requested}});
}

// The push is made from the view of the logged-in user, and nothing is sent when there is none.
void BroadcastContactResponse(Context& ctx, const store::KezUser& contact) {
  auto user = store::GetKezUserByKezId(store::GetCurrentKezUserId());
  if (!user) return;
  FilterMap m{{"user_id", std::to_string(user->Id)}};
  ContactCounters counters;
  counters.FullyTrusted = GetTrustedContactsTotal(m, "full");
  counters.MostlyTrusted = GetTrustedContactsTotal(m, "partial");
  counters.Requested = GetRequestedContactsTotal(user->Id, m);
  // Narrows the listing to this contact. The trust_level and friendship_status left by the
  // counters do no harm, because GetUserContactsByType reads neither key.
  m["kez_id"] = std::to_string(contact.KezId);
  auto list = nlohmann::ordered_json::array();
  // The contact's own status picks the relation. If the link's status differs, the array is empty,
  // yet the push still goes out with the counters.
  for (const auto& row : GetUserContactsByType(user->Id, contact.KezUserStatus, m)) list.push_back(ToJson(row));
  push::PublishEvent(ctx.Hub(), push::kContacts,
                     push::Dictionary({{"contacts", list}, {"meta", CountersJson(counters)}}));
}

}  // namespace kez::contacts
