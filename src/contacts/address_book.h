// The outside address book kept locally (table address_book_contacts) and the marks a service
// user sets on its addresses (table address_book_contact_tracks): invited, or removed from the
// user's lists. Removing an entry for a user ends a secure contact of the same address.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "db/entity.h"
#include "store/kez_user.h"
#include "util/result.h"

namespace kez::contacts {

inline constexpr const char* kAddressBookIdPrefix = "address_book_contact-";
inline constexpr const char* kAddressBookAvatarRoute = "/address_book_avatar/preview/";

struct UserContactCombined;

struct AddressBookContact {
  int64_t Id = 0;
  std::string FirstName;
  std::string LastName;
  std::string PrimaryEmail;
  std::string Avatar;  // full path of the picture file, or empty
  std::string Uid;     // the provider's contact id

  static const db::Table<AddressBookContact>& Table();
  // The entry as a row of the combined list, without any user's state.
  UserContactCombined ToUserContactCombined() const;
  // Same names, address and picture; Id and Uid are not compared.
  bool Equal(const AddressBookContact& other) const;
};

struct AddressBookContactTrack {
  int64_t Id = 0;
  std::string PrimaryEmail;
  int KezId = 0;
  int64_t Invited = 0;  // 1: the user invited the address
  int64_t Deleted = 0;  // 1: the user removed the entry from their lists

  static const db::Table<AddressBookContactTrack>& Table();
};

Result<int64_t> AddAddressBookContact(AddressBookContact& c);
Result<AddressBookContact> GetAddressBookContactById(int64_t id);
Result<AddressBookContact> GetAddressBookContactByPrimaryEmail(const std::string& address);
Result<AddressBookContact> GetAddressBookContactByUid(const std::string& uid);
// A limit of -1 reads every row.
Result<std::vector<AddressBookContact>> GetAllAddressBookContact(const db::ListQuery& q);
Status UpdateAddressBookContactById(const AddressBookContact& c);
// Deletes the row, then (best effort) its picture file.
Status DeleteAddressBookContact(int64_t id);

Result<int64_t> AddAddressBookContactTrack(AddressBookContactTrack& t);
// The first mark of any user on that address.
Result<AddressBookContactTrack> GetAddressBookContactTrackByPrimaryEmail(const std::string& address);
// The user's own mark on that address, or the no-row error.
Result<AddressBookContactTrack> GetAddressBookContactTrackForUser(int64_t kez_id, const std::string& address);
Result<std::vector<AddressBookContactTrack>> GetAllAddressBookContactTrack(const db::ListQuery& q);
Status UpdateAddressBookContactTrackById(const AddressBookContactTrack& t);
Status DeleteAddressBookContactTrack(int64_t id);

// Marks the address removed for the user (sets deleted, clears invited), adding a mark when
// there is none.
Status DeleteAddressBookContactTrackByPrimaryEmailForce(int64_t kez_id, const std::string& address);
// Every mark of (user, address): deleted = 1 and invited = 0.
Status DeleteAddressBookContactTrackByPrimaryEmail(int64_t kez_id, const std::string& address);
// The user invited an address of the address book: sets invited on the user's mark, adding one
// (invited, not deleted) when there is none. Failures are logged; nothing stops an invitation.
void MarkAddressBookContactTrackInvited(int64_t kez_id, const std::string& address);
// Every mark of (user, address): invited = 0.
Status MarkAddressBookContactTrackNotInvitedByPrimaryEmail(int64_t kez_id, const std::string& address);

struct StatusAndError {
  int status = 0;
  Status error;
};
// Removes entry `entry_id` from the user's lists; a secure contact with the entry's address is
// ended at the service first (a refusal changes nothing locally). 204 on success, 404 for an
// unknown entry, the service's status with "Kez user contact deletion failed" otherwise.
StatusAndError DeleteAddressBookContactForKezUser(const store::KezUser& user, int64_t entry_id);

}  // namespace kez::contacts
