// Column mapping of the secure-contact query row.
#include "store/user_contact.h"

namespace kez::store {

const db::Table<UserContact>& UserContact::Table() {
  using U = UserContact;
  static const auto t = [] {
    db::Table<U> t("");
    AddKezUserColumns(t)
        .Col("UserId", &U::UserId)
        .Col("FriendUserId", &U::FriendUserId)
        .Col("ServerFriendUserId", &U::ServerFriendUserId)
        .Col("InvitedAt", &U::InvitedAt)
        .Col("FriendshipExpiresAt", &U::FriendshipExpiresAt)
        .Col("AcceptedAt", &U::AcceptedAt)
        .Col("EndedAt", &U::EndedAt)
        .Col("TrustLevel", &U::TrustLevel)
        .Col("BlockedAt", &U::BlockedAt)
        .Col("RequestedAt", &U::RequestedAt)
        .Col("FriendshipStatus", &U::FriendshipStatus)
        .Col("NumMutualContacts", &U::NumMutualContacts);
    return t;
  }();
  return t;
}

}  // namespace kez::store
