// The recipient lookup: one UNION over accounts, written-to addresses and the address book.
#include "contacts/lookup.h"

#include <nlohmann/json.hpp>
#include <set>

#include "db/database.h"
#include "db/entity.h"
#include "util/log.h"
#include "util/text.h"

namespace kez::contacts {

namespace {

// Local ids of the user and the user's friends. Parameters: user, user.
const char* kUserOrFriend =
    "(kez_user.id = ? OR kez_user.id IN (SELECT friend_user_id FROM friendship WHERE user_id = ? "
    "AND friendship_status = 'friend'))";

}  // namespace

// The table name is empty because the rows come from a UNION and not from one table. The two
// column names must match the aliases in the first SELECT of LookupEmails, since the first part of
// a UNION names the columns of the result.
const db::Table<EmailAddressLookUp>& EmailAddressLookUp::Table() {
  using E = EmailAddressLookUp;
  static const auto t = db::Table<E>("")
                            .Col("EmailAddress", &E::EmailAddress, {.column = "email_address"})
                            .Col("KezUserStatus", &E::KezUserStatus, {.column = "kez_user_status"});
  return t;
}

nlohmann::ordered_json ToJson(const EmailAddressLookUp& row) {
  nlohmann::ordered_json j;
  j["primary_email_address"] = row.EmailAddress;
  j["kez_user_status"] = row.KezUserStatus;
  return j;
}

// Three sources are joined in one statement and relabelled afterwards. UNION drops rows equal in
// both address and status, so an address found under two different statuses still comes back
// twice.
std::vector<EmailAddressLookUp> LookupEmails(const store::KezUser& user, const FilterMap& m) {
  const std::string q = FilterValue(m, "q");
  // The prefix pattern uses the trimmed text and the contains pattern the text as typed: " ann"
  // gives "ann%" and "% ann%". An empty "q" turns the prefix into "%", which matches any address.
  const std::string prefix = db::EscapeLike(Trim(q)) + "%";
  const std::string contains = "%" + db::EscapeLike(q) + "%";
  // Friendships are keyed by the local id (U), mail accounts and written-to addresses by the
  // service id (K). Swapping them would silently select another user's rows.
  const auto U = db::V(user.Id);
  const auto K = db::V(static_cast<int64_t>(user.KezId));

  // LIMIT and OFFSET apply to the merged result, not to the last SELECT alone.
  std::string sql =
      std::string(
          "SELECT email_account.email_account_email AS email_address, kez_user.kez_user_status AS kez_user_status "
          "FROM email_account INNER JOIN kez_user ON (kez_user.kez_id = email_account.email_account_kez_user_id) "
          "WHERE (email_account.email_account_email LIKE ? ESCAPE '\\' "
          "OR email_account.email_account_personal_string LIKE ? ESCAPE '\\') AND ") +
      kUserOrFriend +
      " UNION "
      "SELECT saved_email_user.email_address, 'stored' FROM saved_email_user "
      "WHERE saved_email_user.kez_user_id = ? AND saved_email_user.email_address LIKE ? ESCAPE '\\' "
      "AND saved_email_user.email_address NOT IN (SELECT email_account.email_account_email FROM email_account "
      "INNER JOIN kez_user ON (kez_user.kez_id = email_account.email_account_kez_user_id) WHERE " +
      kUserOrFriend +
      ") UNION "
      "SELECT abc.primary_email, 'address_book_contact' FROM address_book_contacts abc "
      "WHERE abc.primary_email NOT IN (SELECT k.primary_email_address FROM kez_user k INNER JOIN friendship f "
      "ON (k.id = f.friend_user_id) WHERE f.user_id = ?) "
      "AND abc.primary_email NOT IN (SELECT email_account_email FROM email_account WHERE email_account_kez_user_id = ?) "
      "AND (abc.primary_email LIKE ? ESCAPE '\\' OR (abc.first_name || ' ' || abc.last_name) LIKE ? ESCAPE '\\') "
      "LIMIT ? OFFSET ?";
  std::string limit = FilterValue(m, "limit");
  // Values bind by position, so the order here must follow the question marks: four for each
  // SELECT, then limit and offset, 14 in all. A missing "limit" gives 20, while a text such as
  // "abc" becomes 0 and yields no rows.
  db::Params params{db::V(prefix), db::V(contains), U, U,                        // accounts
                    K, db::V(prefix), U, U,                                      // written-to addresses
                    U, K, db::V(prefix), db::V(contains),                        // address book
                    db::V(limit.empty() ? kContactPageSize : DecimalOrZero(limit)),
                    db::V(DecimalOrZero(FilterValue(m, "limitstart")))};
  auto rows = db::Query<EmailAddressLookUp>(sql, params);
  if (!rows) {
    log::Error("LookupEmails error", rows.error().message);
    return {};
  }
  // The user's own addresses are labelled "friend" whatever status the query gave them. An empty
  // result skips the extra address query.
  if (!rows->empty()) {
    std::set<std::string> own;
    for (const auto& a : GetAllEmailAccountAddressesByKezId(user.KezId)) own.insert(a.EmailAddress);
    for (auto& r : *rows) {
      if (own.count(r.EmailAddress)) r.KezUserStatus = "friend";
    }
  }
  return std::move(*rows);
}

}  // namespace kez::contacts
