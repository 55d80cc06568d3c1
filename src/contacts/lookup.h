// Recipient lookup: addresses matching what the user types, from the user's own and friends'
// mail accounts, the addresses the user wrote to, and the outside address book, labelled by source.
#pragma once
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "contacts/listings.h"
#include "db/table.h"
#include "store/kez_user.h"

namespace kez::contacts {

struct EmailAddressLookUp {
  std::string EmailAddress;
  std::string KezUserStatus;  // "friend", a friend's service status, "stored" or "address_book_contact"
  static const db::Table<EmailAddressLookUp>& Table();
};

nlohmann::ordered_json ToJson(const EmailAddressLookUp& row);

// Filter keys "q", "limitstart", "limit"; an empty list when nothing matches or the query fails.
std::vector<EmailAddressLookUp> LookupEmails(const store::KezUser& user, const FilterMap& m);

}  // namespace kez::contacts
