// Secure-contact listings: the row of a listing (a contact's kez_user columns with the user's
// friendship), the listing and its count by relation, the trust and request counters, the mutual
// contacts, and the "CONTACTS" push of one contact.
#pragma once
#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "contacts/context.h"
#include "db/entity.h"
#include "store/kez_user.h"
#include "store/user_contact.h"

namespace kez::contacts {

// Default page of the listings and of the service's contact pages.
inline constexpr int64_t kContactPageSize = 20;

// Filter maps of the listings: a key counts only when its value is not empty.
using FilterMap = std::map<std::string, std::string>;

struct EmailAddressItem {
  std::string EmailAddress;
  std::string Domain;  // "gmail", "yahoo", "hotmail", "outlook" or "other"; empty for a malformed address
};

// A social-profile link of a service user as stored locally (table social_media).
struct SocialMedia {
  int64_t Id = 0;
  int64_t ServerId = 0;
  int KezUserId = 0;
  std::string ProfileUrl;
  std::string SiteType;
  static const db::Table<SocialMedia>& Table();
};

// The provider key of an address's domain; empty when the address has not exactly one "@".
std::string DomainKey(const std::string& address);
// The primary address of the service user (when known and set), then its other account addresses.
std::vector<EmailAddressItem> GetAllEmailAccountAddressesByKezId(int64_t kez_id);
std::vector<SocialMedia> GetAllSocialMediaByKezId(int64_t kez_id);

struct UserContactRow : store::UserContact {
  std::vector<EmailAddressItem> Emails;
  std::vector<SocialMedia> SocialMedias;
};

// The JSON form of a row, keys as the web application reads them.
nlohmann::ordered_json ToJson(const UserContactRow& row);

// Text to integer for the paging keys: anything but a decimal integer is 0.
int64_t DecimalOrZero(const std::string& text);
// Value of a filter key, or "" when absent.
std::string FilterValue(const FilterMap& m, const std::string& key);
// "%text%" for the contact searches: "%" and "_" in the user's text stay wildcards, so a
// search can skip letters it does not know; the pattern is always a bound value.
std::string ContainsPattern(const std::string& text);

// Page of the user's contacts of one relation ("" = friends and any status but invited,
// requested and blocked); filter keys "ignore_contact_type", "q", "kez_id", "email",
// "primary_email_address", "order_by", "order_dir", "limitstart", "limit". Empty on failure.
std::vector<UserContactRow> GetUserContactsByType(int64_t user_id, const std::string& type, const FilterMap& m);
// Rows of that listing without paging; 0 on failure.
int64_t GetTotalUserContactsByType(int64_t user_id, const std::string& type, const FilterMap& m);

// Conditions ("user_id", "friendship_status", "trust_level", "q") and their bound values.
struct Where {
  std::vector<std::string> conditions;
  db::Params params;
};
Where ContactsWhere(const FilterMap& m);

// Links matching the map with that trust level; writes "trust_level" into the map.
int64_t GetTrustedContactsTotal(FilterMap& m, const std::string& trust_level);
// Links matching the map with status "requested"; writes "trust_level" = "" and
// "friendship_status" = "requested" into the map. The user comes from the map's "user_id".
int64_t GetRequestedContactsTotal(int64_t user_id, FilterMap& m);

struct MutualContact {
  int64_t Id = 0;
  int KezId = 0;
  std::string FirstName;
  std::string LastName;
  std::string PrimaryEmailAddress;
  static const db::Table<MutualContact>& Table();
};
std::vector<MutualContact> GetMutualContacts(int64_t user_id, int64_t contact_id);

// The counters of the "CONTACTS" frame.
struct ContactCounters {
  int64_t FullyTrusted = 0;
  int64_t MostlyTrusted = 0;
  int64_t Requested = 0;
};
nlohmann::ordered_json CountersJson(const ContactCounters& c);

// Pushes the contact's row of the current user's listing with the counters as "CONTACTS";
// nothing without a logged-in user.
void BroadcastContactResponse(Context& ctx, const store::KezUser& contact);

}  // namespace kez::contacts
