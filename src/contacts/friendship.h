// Friendships (table friendship): the directed link from a service user's local row to a
// contact's, with the relation status, the trust level and the service's times; the upsert that
// raises the "wants to be" and "accepted" notifications and pushes status changes.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "contacts/context.h"
#include "db/entity.h"
#include "service/api_records.h"
#include "store/kez_user.h"
#include "util/result.h"

namespace kez::contacts {

struct Friendship {
  int64_t Id = 0;
  int64_t UserId = 0;        // local id of the owner of the link
  int64_t FriendUserId = 0;  // local id of the contact
  int ServerFriendUserId = 0;
  int64_t InvitedAt = 0;
  int64_t FriendshipExpiresAt = 0;
  int64_t AcceptedAt = 0;
  int64_t EndedAt = 0;
  std::string TrustLevel;  // "full", "partial" or empty
  int64_t BlockedAt = 0;
  int64_t RequestedAt = 0;
  std::string FriendshipStatus;  // "friend", "invited", "requested", "blocked" or the service's text
  int NumMutualContacts = 0;

  static const db::Table<Friendship>& Table();
};

Result<int64_t> AddFriendship(Friendship& f);
Result<std::vector<Friendship>> GetAllFriendship(const db::ListQuery& q);
Status UpdateFriendshipById(const Friendship& f);

// The Unix seconds stored for a time text of the service that does not parse.
inline constexpr int64_t kZeroTime = -62135596800;
// RFC 3339 text to Unix seconds; kZeroTime when it does not parse.
int64_t ServiceTime(const std::string& text);

struct FriendshipUpsert {
  bool inserted = false;
  Status status;
};

// Upserts the link owner -> contact from the service's record of the contact, raises the
// notification its change calls for and pushes a status change ("CONTACT_DELETED" at once,
// the contact's row after the context's delay). A save that fails raises and pushes nothing.
FriendshipUpsert InsertOrUpdateFriendship(Context& ctx, const store::KezUser& owner, int64_t friend_id,
                                          const service::model::KezUser& record);

// Whether `contact` is another service user than `user` to whom `user` has a link (any status):
// what a change of one of the user's contacts must hold before it touches the service or the store.
bool IsContactOf(const store::KezUser& user, const store::KezUser& contact);

// Set the trust level or the status of the owner's link to the contact; nothing when there is
// no link. Neither notifies nor pushes.
void TrustContact(const store::KezUser& user, const store::KezUser& contact, const std::string& trust_level);
void UpdateContactStatusDirectly(const store::KezUser& user, const store::KezUser& contact, const std::string& status);

}  // namespace kez::contacts
