// Combined contact listings: the user's secure contacts and the visible address-book entries in
// one UNION statement, searched, ordered and paged together, with its count; and the listing of
// the entries the user removed, with its count.
#pragma once
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "contacts/listings.h"
#include "db/table.h"

namespace kez::contacts {

// A secure contact or an address-book entry in one record; Id is the contact's local id in
// decimal or "address_book_contact-<entry id>".
struct UserContactCombined {
  std::string Id;
  int KezId = 0;
  std::string FirstName;
  std::string LastName;
  std::string PrimaryEmailAddress;
  std::string AvatarFileName;
  std::string AvatarUrl;
  std::string MediumAvatarUrl;
  int64_t IsKezUser = 0;
  int64_t PrimaryEmailId = 0;
  std::string KezUserStatus;
  int64_t FullyTrustedBy = 0;
  int64_t PartiallyTrusts = 0;
  int64_t FullyTrusts = 0;
  int64_t UserId = 0;
  int64_t FriendUserId = 0;
  int64_t ServerFriendUserId = 0;
  int64_t InvitedAt = 0;
  int64_t FriendshipExpiresAt = 0;
  int64_t AcceptedAt = 0;
  int64_t EndedAt = 0;
  std::string TrustLevel;
  int64_t BlockedAt = 0;
  int64_t RequestedAt = 0;
  std::string FriendshipStatus;
  int64_t NumMutualContacts = 0;
  std::vector<EmailAddressItem> Emails;
  std::vector<SocialMedia> SocialMedias;

  static const db::Table<UserContactCombined>& Table();
};

nlohmann::ordered_json ToJson(const UserContactCombined& row);

// Filter keys: "q", "kez_id", "email", "order_by", "order_dir", "limitstart", "limit"; others
// are ignored. Lists are empty and counts 0 when their query fails.
std::vector<UserContactCombined> GetContactsIncludingAddressBook(int64_t user_id, int64_t kez_id, const FilterMap& m);
int64_t GetTotalContactsIncludingAddressBook(int64_t user_id, int64_t kez_id, const FilterMap& m);
std::vector<UserContactCombined> GetDeletedAddressBookContacts(int64_t user_id, int64_t kez_id, const FilterMap& m);
int64_t GetTotalDeletedAddressBookContacts(int64_t user_id, int64_t kez_id, const FilterMap& m);

}  // namespace kez::contacts
