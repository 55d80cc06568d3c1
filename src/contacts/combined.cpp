// The combined listings of secure contacts and address-book entries: one statement per page,
// then the rows are completed (addresses and links of contacts, picture routes of entries).
#include "contacts/combined.h"

#include <nlohmann/json.hpp>

#include "contacts/address_book.h"
#include "contacts/contact_json.h"
#include "db/database.h"
#include "db/entity.h"
#include "store/user_contact.h"
#include "util/log.h"
#include "util/text.h"

namespace kez::contacts {

namespace {

// The 30 result columns of the secure-contact side, in the order the union pairs them.
const char* kServiceColumns =
    "SELECT kez_user.id, kez_user.kez_id, kez_user.first_name, kez_user.last_name, kez_user.primary_email_address, "
    "kez_user.avatar_file_name, kez_user.avatar_url, kez_user.medium_avatar_url, kez_user.is_kez_user, "
    "kez_user.primary_email_id, kez_user.active_public_key_id, kez_user.fully_trusted_by, kez_user.partially_trusts, "
    "kez_user.fully_trusts, kez_user.kez_user_status, kez_user.active_private_key_id, kez_user.otp, "
    "friendship.user_id, friendship.friend_user_id, friendship.server_friend_user_id, friendship.invited_at, "
    "friendship.friendship_expires_at, friendship.accepted_at, friendship.ended_at, friendship.trust_level, "
    "friendship.blocked_at, friendship.requested_at, friendship.friendship_status, friendship.num_mutual_contacts, "
    "(kez_user.first_name || ' ' || kez_user.last_name) AS full_name ";

const char* kServiceFrom =
    "FROM kez_user INNER JOIN friendship ON (kez_user.id = friendship.friend_user_id) "
    "WHERE friendship.user_id = ? AND friendship.friendship_status NOT IN ('invited', 'requested', 'blocked')";

// The status of an entry for the user: that of a friendship with a user of the entry's address,
// else "invited" when the user's mark says so, else "not-invited". Parameters: user, service id.
const char* kEntryStatus =
    "COALESCE((SELECT f.friendship_status FROM friendship f INNER JOIN kez_user k ON (k.id = f.friend_user_id) "
    "WHERE f.user_id = ? AND k.primary_email_address = abc.primary_email AND f.friendship_status != '' "
    "ORDER BY f.id LIMIT 1), "
    "CASE WHEN EXISTS (SELECT 1 FROM address_book_contact_tracks t WHERE t.primary_email = abc.primary_email "
    "AND t.kez_id = ? AND t.invited = 1) THEN 'invited' ELSE 'not-invited' END)";

std::string EntryColumns() {
  // Named like the service side, so that the removed listing (this side alone) reads the same.
  return std::string(
             "SELECT ('address_book_contact-' || abc.id) AS id, 0 AS kez_id, abc.first_name AS first_name, "
             "abc.last_name AS last_name, abc.primary_email AS primary_email_address, '' AS avatar_file_name, "
             "'' AS avatar_url, abc.avatar AS medium_avatar_url, 0 AS is_kez_user, 0 AS primary_email_id, "
             "0 AS active_public_key_id, 0 AS fully_trusted_by, 0 AS partially_trusts, 0 AS fully_trusts, "
             "'address_book_contact' AS kez_user_status, 0 AS active_private_key_id, '' AS otp, 0 AS user_id, "
             "0 AS friend_user_id, 0 AS server_friend_user_id, 0 AS invited_at, 0 AS friendship_expires_at, "
             "0 AS accepted_at, 0 AS ended_at, '' AS trust_level, 0 AS blocked_at, 0 AS requested_at, ") +
         kEntryStatus + " AS friendship_status, 0 AS num_mutual_contacts, "
         "(abc.first_name || ' ' || abc.last_name) AS full_name ";
}

// Marks: an entry is visible unless the user removed it (or, for the removed listing, only then).
// Parameter: service id.
const char* kNotRemoved =
    "NOT EXISTS (SELECT 1 FROM address_book_contact_tracks t WHERE t.primary_email = abc.primary_email "
    "AND t.kez_id = ? AND t.deleted != 0)";
const char* kRemoved =
    "EXISTS (SELECT 1 FROM address_book_contact_tracks t WHERE t.primary_email = abc.primary_email "
    "AND t.kez_id = ? AND t.deleted = 1)";
// Not the primary address of a contact of the user in any status but invited (parameter: user),
// nor an address of the user's own accounts (parameter: service id).
const char* kNotHidden =
    " AND abc.primary_email NOT IN (SELECT k.primary_email_address FROM kez_user k INNER JOIN friendship f "
    "ON (k.id = f.friend_user_id) WHERE f.user_id = ? AND f.friendship_status != 'invited') "
    "AND abc.primary_email NOT IN (SELECT email_account_email FROM email_account WHERE email_account_kez_user_id = ?)";
const char* kEntrySearch =
    " AND ((abc.first_name || ' ' || abc.last_name) LIKE ? OR abc.primary_email LIKE ?)";

struct Statement {
  std::string sql;
  db::Params params;
};

std::string Search(const FilterMap& m) { return Trim(FilterValue(m, "q")); }

// The secure-contact side with S1..S5; `columns` is its select list.
void ServiceSide(Statement& s, const std::string& columns, int64_t user_id, const FilterMap& m) {
  s.sql += columns + kServiceFrom;
  s.params.push_back(db::V(user_id));
  if (auto q = Search(m); !q.empty()) {
    s.sql += std::string(" AND ") + detail::kContactSearch;
    for (int i = 0; i < 3; ++i) s.params.push_back(db::V(ContainsPattern(q)));
  }
  if (auto v = FilterValue(m, "kez_id"); !v.empty()) {
    s.sql += " AND kez_user.kez_id = ?";
    s.params.push_back(db::V(v));
  }
  if (auto v = FilterValue(m, "email"); !v.empty()) {
    s.sql += " AND kez_user.kez_id IN (SELECT email_account_kez_user_id FROM email_account WHERE email_account_email = ?)";
    s.params.push_back(db::V(v));
  }
}

// The address-book side: `columns` (with the status parameters when `with_status`), the marks
// condition, A2..A4 and, when `with_email`, A5.
void EntrySide(Statement& s, const std::string& columns, bool with_status, const char* marks, int64_t user_id,
               int64_t kez_id, const FilterMap& m, bool with_email) {
  s.sql += columns + "FROM address_book_contacts abc WHERE " + marks + kNotHidden;
  if (with_status) {
    s.params.push_back(db::V(user_id));
    s.params.push_back(db::V(kez_id));
  }
  s.params.push_back(db::V(kez_id));
  s.params.push_back(db::V(user_id));
  s.params.push_back(db::V(kez_id));
  if (auto q = Search(m); !q.empty()) {
    s.sql += kEntrySearch;
    for (int i = 0; i < 2; ++i) s.params.push_back(db::V(ContainsPattern(q)));
  }
  if (with_email) {
    if (auto v = FilterValue(m, "email"); !v.empty()) {
      s.sql += " AND abc.primary_email = ?";
      s.params.push_back(db::V(v));
    }
  }
}

void Page(Statement& s, const FilterMap& m) {
  s.sql += detail::OrderClause(m, " COLLATE NOCASE");
  s.sql += " LIMIT ? OFFSET ?";
  std::string limit = FilterValue(m, "limit");
  s.params.push_back(db::V(limit.empty() ? kContactPageSize : DecimalOrZero(limit)));
  s.params.push_back(db::V(DecimalOrZero(FilterValue(m, "limitstart"))));
}

void Complete(UserContactCombined& row) {
  if (row.KezUserStatus == "address_book_contact") {
    row.Emails.clear();
    row.SocialMedias.clear();
    if (!row.MediumAvatarUrl.empty()) {
      // The stored value is the picture's path; only the route reaches the web application.
      std::string id = row.Id.substr(std::string(kAddressBookIdPrefix).size());
      row.MediumAvatarUrl = kAddressBookAvatarRoute + id;
    }
    return;
  }
  row.Emails = GetAllEmailAccountAddressesByKezId(row.ServerFriendUserId);
  row.SocialMedias = GetAllSocialMediaByKezId(row.ServerFriendUserId);
}

std::vector<UserContactCombined> Run(const Statement& s, const char* what) {
  auto rows = db::Query<UserContactCombined>(s.sql, s.params);
  if (!rows) {
    log::Error(what, "error", rows.error().message);
    return {};
  }
  for (auto& r : *rows) Complete(r);
  return std::move(*rows);
}

int64_t Count(const Statement& s, const char* what) {
  auto n = db::QueryTotal(s.sql, s.params);
  if (!n) {
    log::Error(what, "error", n.error().message);
    return 0;
  }
  return *n;
}

}  // namespace

const db::Table<UserContactCombined>& UserContactCombined::Table() {
  using U = UserContactCombined;
  static const auto t = [] {
    db::Table<U> t("");
    t.Col("Id", &U::Id)
        .Col("KezId", &U::KezId)
        .Col("FirstName", &U::FirstName)
        .Col("LastName", &U::LastName)
        .Col("PrimaryEmailAddress", &U::PrimaryEmailAddress)
        .Col("AvatarFileName", &U::AvatarFileName)
        .Col("AvatarUrl", &U::AvatarUrl)
        .Col("MediumAvatarUrl", &U::MediumAvatarUrl)
        .Col("IsKezUser", &U::IsKezUser)
        .Col("PrimaryEmailId", &U::PrimaryEmailId)
        .Col("KezUserStatus", &U::KezUserStatus)
        .Col("FullyTrustedBy", &U::FullyTrustedBy)
        .Col("PartiallyTrusts", &U::PartiallyTrusts)
        .Col("FullyTrusts", &U::FullyTrusts);
    store::AddFriendshipLinkColumns(t);
    return t;
  }();
  return t;
}

nlohmann::ordered_json ToJson(const UserContactCombined& row) { return detail::ContactJson(row, row.Id); }

std::vector<UserContactCombined> GetContactsIncludingAddressBook(int64_t user_id, int64_t kez_id, const FilterMap& m) {
  Statement s;
  ServiceSide(s, kServiceColumns, user_id, m);
  s.sql += " UNION ";
  EntrySide(s, EntryColumns(), true, kNotRemoved, user_id, kez_id, m, true);
  Page(s, m);
  return Run(s, "GetContactsIncludingAddressBook");
}

int64_t GetTotalContactsIncludingAddressBook(int64_t user_id, int64_t kez_id, const FilterMap& m) {
  Statement s;
  s.sql = "SELECT COUNT(*) AS total FROM (";
  ServiceSide(s, "SELECT CAST(kez_user.id AS TEXT) AS id, kez_user.primary_email_address ", user_id, m);
  s.sql += " UNION ";
  EntrySide(s, "SELECT ('address_book_contact-' || abc.id), abc.primary_email ", false, kNotRemoved, user_id, kez_id,
            m, false);
  s.sql += ")";
  return Count(s, "GetTotalContactsIncludingAddressBook");
}

std::vector<UserContactCombined> GetDeletedAddressBookContacts(int64_t user_id, int64_t kez_id, const FilterMap& m) {
  Statement s;
  EntrySide(s, EntryColumns(), true, kRemoved, user_id, kez_id, m, true);
  Page(s, m);
  return Run(s, "GetDeletedAddressBookContacts");
}

int64_t GetTotalDeletedAddressBookContacts(int64_t user_id, int64_t kez_id, const FilterMap& m) {
  Statement s;
  s.sql = "SELECT COUNT(*) AS total FROM (";
  EntrySide(s, "SELECT abc.id ", false, kRemoved, user_id, kez_id, m, false);
  s.sql += ")";
  return Count(s, "GetTotalDeletedAddressBookContacts");
}

}  // namespace kez::contacts
