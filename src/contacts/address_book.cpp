// Address-book entries and marks: their access functions, the combined-list form of an entry,
// the marks by address and the removal of an entry for a user.
#include "contacts/address_book.h"

#include <filesystem>

#include "contacts/combined.h"
#include "contacts/entity_ops.h"
#include "contacts/listings.h"
#include "db/database.h"
#include "service/api.h"
#include "service/current_login.h"
#include "store/oauth_access_token.h"
#include "store/device_users.h"
#include "util/api_log.h"
#include "util/log.h"

namespace kez::contacts {

// Keeps two tables behind thin calls to the data layer: the entries of the outside address book,
// and the marks that record what a service user did with an address. A mark refers to its entry by
// address and not by row id, so it does not depend on the entry's row. Removing an entry for a
// user therefore leaves the row in place: the code looks up the address, ends a secure contact
// with that address at the service if there is one, and then sets the user's mark to deleted. The
// removal paths share one SQL update and one lookup by user and address.
const db::Table<AddressBookContact>& AddressBookContact::Table() {
  using A = AddressBookContact;
  static const auto t = db::Table<A>("address_book_contacts")
                            .Col("Id", &A::Id)
                            .Col("FirstName", &A::FirstName, {.size = 128})
                            .Col("LastName", &A::LastName, {.size = 128})
                            .Col("PrimaryEmail", &A::PrimaryEmail, {.size = 128})
                            .Col("Avatar", &A::Avatar, {.size = 128})
                            .Col("Uid", &A::Uid, {.size = 128})
                            .Index({"PrimaryEmail"})
                            .Index({"Uid"});
  return t;
}

const db::Table<AddressBookContactTrack>& AddressBookContactTrack::Table() {
  using T = AddressBookContactTrack;
  // UpdateMarks names these columns in raw SQL as kez_id, primary_email, invited and deleted, so
  // renaming one here means changing that text too. The index covers the user and address pair
  // that it filters on.
  static const auto t = db::Table<T>("address_book_contact_tracks")
                            .Col("Id", &T::Id)
                            .Col("PrimaryEmail", &T::PrimaryEmail, {.size = 128})
                            .Col("KezId", &T::KezId)
                            .Col("Invited", &T::Invited, {.bigint = true})
                            .Col("Deleted", &T::Deleted, {.bigint = true})
                            .Index({"KezId", "PrimaryEmail"});
  return t;
}

// Entry 7 becomes id "address_book_contact-7", and its picture becomes
// "/address_book_avatar/preview/7". The file's local path is not put in the row, and an entry
// without a picture leaves the URL unset.
UserContactCombined AddressBookContact::ToUserContactCombined() const {
  UserContactCombined c;
  c.Id = kAddressBookIdPrefix + std::to_string(Id);
  c.FirstName = FirstName;
  c.LastName = LastName;
  c.PrimaryEmailAddress = PrimaryEmail;
  if (!Avatar.empty()) c.MediumAvatarUrl = kAddressBookAvatarRoute + std::to_string(Id);
  c.KezUserStatus = "address_book_contact";
  c.FriendshipStatus = "not-invited";
  return c;
}

// The import uses this to decide whether a matched entry is pushed again. Avatar is compared as a
// path; the image bytes are not read.
bool AddressBookContact::Equal(const AddressBookContact& o) const {
  return FirstName == o.FirstName && LastName == o.LastName && PrimaryEmail == o.PrimaryEmail && Avatar == o.Avatar;
}

Result<int64_t> AddAddressBookContact(AddressBookContact& c) { return db::Add(c); }

Result<AddressBookContact> GetAddressBookContactById(int64_t id) { return db::GetById<AddressBookContact>(id); }

Result<AddressBookContact> GetAddressBookContactByPrimaryEmail(const std::string& address) {
  return db::GetFirst<AddressBookContact>({{"PrimaryEmail", db::V(address)}});
}

Result<AddressBookContact> GetAddressBookContactByUid(const std::string& uid) {
  return db::GetFirst<AddressBookContact>({{"Uid", db::V(uid)}});
}

// Uncapped lets the import's clean-up see the whole table; with a partial list it would miss stale
// entries.
Result<std::vector<AddressBookContact>> GetAllAddressBookContact(const db::ListQuery& q) {
  return db::GetAll<AddressBookContact>(q, db::LimitMode::Uncapped);
}

Status UpdateAddressBookContactById(const AddressBookContact& c) { return detail::UpdateExisting(c); }

Status DeleteAddressBookContact(int64_t id) {
  // The row is read first because its picture path is needed after the delete. An unknown id ends
  // here with the read's error.
  auto old = db::GetById<AddressBookContact>(id);
  if (!old) return Fail(old.error());
  // A failed delete returns here, so the picture stays while a row still refers to it.
  KEZ_CHECK(db::Delete<AddressBookContact>(id));
  if (!old->Avatar.empty()) {
    std::error_code ec;
    // The error_code form does not throw, and its result is ignored because the row is already
    // gone.
    std::filesystem::remove(old->Avatar, ec);
  }
  return Ok();
}

Result<int64_t> AddAddressBookContactTrack(AddressBookContactTrack& t) { return db::Add(t); }

Result<AddressBookContactTrack> GetAddressBookContactTrackByPrimaryEmail(const std::string& address) {
  return db::GetFirst<AddressBookContactTrack>({{"PrimaryEmail", db::V(address)}});
}

Result<std::vector<AddressBookContactTrack>> GetAllAddressBookContactTrack(const db::ListQuery& q) {
  return db::GetAll<AddressBookContactTrack>(q, db::LimitMode::Capped);
}

Status UpdateAddressBookContactTrackById(const AddressBookContactTrack& t) { return detail::UpdateExisting(t); }

Status DeleteAddressBookContactTrack(int64_t id) { return detail::DeleteExisting<AddressBookContactTrack>(id); }

namespace {

// `set` is pasted into the statement, so pass only constant text; the user id and address are
// bound as values. Matching no row is still Ok, with a count of 0 in the log.
Status UpdateMarks(const char* what, const std::string& set, int64_t kez_id, const std::string& address) {
  auto n = db::Exec("UPDATE address_book_contact_tracks SET " + set + " WHERE kez_id = ? AND primary_email = ?",
                    {db::V(kez_id), db::V(address)});
  if (!n) {
    log::Error(what, "error", n.error().message);
    return Fail(n.error());
  }
  log::Info(what, "rows changed:", *n);
  return Ok();
}

}  // namespace

// The rows stay in the table with deleted = 1.
Status DeleteAddressBookContactTrackByPrimaryEmail(int64_t kez_id, const std::string& address) {
  return UpdateMarks("DeleteAddressBookContactTrackByPrimaryEmail", "deleted = 1, invited = 0", kez_id, address);
}

Status MarkAddressBookContactTrackNotInvitedByPrimaryEmail(int64_t kez_id, const std::string& address) {
  return UpdateMarks("MarkAddressBookContactTrackNotInvitedByPrimaryEmail", "invited = 0", kez_id, address);
}

Result<AddressBookContactTrack> GetAddressBookContactTrackForUser(int64_t kez_id, const std::string& address) {
  db::ListQuery q;
  q.filter = {{"KezId", db::V(std::to_string(kez_id))}, {"PrimaryEmail", db::V(address)}};
  q.limit = 1;
  auto found = GetAllAddressBookContactTrack(q);
  if (!found) return Fail(found.error());
  // An empty list becomes NotFound, so callers can test the result as "has a mark".
  if (found->empty()) return Fail(ErrorKind::NotFound, db::kNoRowError);
  return found->front();
}

void MarkAddressBookContactTrackInvited(int64_t kez_id, const std::string& address) {
  if (auto track = GetAddressBookContactTrackForUser(kez_id, address)) {
    // Only Invited changes on an existing mark: one with Deleted = 1 and Invited = 0 ends with
    // both at 1.
    track->Invited = 1;
    if (auto s = UpdateAddressBookContactTrackById(*track); !s) {
      log::Error("UpdateAddressBookContactTrackById error " + s.error().message);
    }
    return;
  }
  AddressBookContactTrack t;
  t.PrimaryEmail = address;
  t.KezId = static_cast<int>(kez_id);
  t.Invited = 1;
  if (auto added = AddAddressBookContactTrack(t); !added) {
    log::Error("AddAddressBookContactTrack error " + added.error().message);
  }
}

Status DeleteAddressBookContactTrackByPrimaryEmailForce(int64_t kez_id, const std::string& address) {
  // The update alone would succeed without changing anything when the user has no mark, so the
  // lookup decides between updating and adding.
  if (GetAddressBookContactTrackForUser(kez_id, address)) return DeleteAddressBookContactTrackByPrimaryEmail(kez_id, address);
  AddressBookContactTrack t;
  t.PrimaryEmail = address;
  t.KezId = static_cast<int>(kez_id);
  t.Deleted = 1;
  if (auto added = AddAddressBookContactTrack(t); !added) {
    log::Error("AddAddressBookContactTrack error", added.error().message);
  }
  return Ok();
}

StatusAndError DeleteAddressBookContactForKezUser(const store::KezUser& user, int64_t entry_id) {
  auto entry = GetAddressBookContactById(entry_id);
  if (!entry) return {404, Fail(entry.error())};
  FilterMap m{{"user_id", std::to_string(user.Id)},
              {"ignore_contact_type", "yes"},
              {"primary_email_address", entry->PrimaryEmail}};
  auto contacts = GetUserContactsByType(user.Id, "", m);
  // Without a secure contact on the address there is nothing to end at the service, and the mark
  // alone completes the removal.
  if (contacts.empty()) {
    DeleteAddressBookContactTrackByPrimaryEmailForce(user.KezId, entry->PrimaryEmail);
    return {204, Ok()};
  }
  const auto& c = contacts.front();
  auto [access, refresh] = store::GetKezAPIAccessToken();
  service::YesNo answer = service::DeleteContact(access, refresh, c.KezId);
  // Renewed tokens are kept before the status is examined, so a refused deletion does not lose
  // them.
  service::KeepRenewedTokens(answer.Renewed);
  const std::string path = "contacts/" + std::to_string(c.KezId);
  // Anything but 204 returns before the local contact and the mark are touched.
  if (answer.Status != 204) {
    LogApiResponse("error", "DELETE", path, "", answer.Status);
    return {answer.Status, Fail(ErrorKind::Generic, "Kez user contact deletion failed")};
  }
  // The service has already ended the contact, so a local failure is logged and the removal goes
  // on to the mark.
  if (auto end = store::EndContact(user.Id, user.KezId, c.Id, c.KezId); !end) {
    log::Error("EndContact error", end.error().message);
  }
  LogApiResponse("success", "DELETE", path, "", answer.Status);
  DeleteAddressBookContactTrackByPrimaryEmailForce(user.KezId, c.PrimaryEmailAddress);
  return {204, Ok()};
}

}  // namespace kez::contacts
