// The secure-contact query row: a contact's kez_user columns with the columns of the friendship
// that links the logged-in user to it, read by column name.
#pragma once
#include <cstdint>
#include <string>

#include "db/table.h"
#include "store/kez_user.h"

namespace kez::store {

struct UserContact : KezUser {
  int64_t UserId = 0;
  int64_t FriendUserId = 0;
  int ServerFriendUserId = 0;
  int64_t InvitedAt = 0;
  int64_t FriendshipExpiresAt = 0;
  int64_t AcceptedAt = 0;
  int64_t EndedAt = 0;
  std::string TrustLevel;
  int64_t BlockedAt = 0;
  int64_t RequestedAt = 0;
  std::string FriendshipStatus;
  int NumMutualContacts = 0;

  static const db::Table<UserContact>& Table();
};

// The friendship columns of a contact query row, in the listings' order; shared by every row
// type that carries the link under these member names.
template <class T>
db::Table<T>& AddFriendshipLinkColumns(db::Table<T>& t) {
  return t.Col("UserId", &T::UserId)
      .Col("FriendUserId", &T::FriendUserId)
      .Col("ServerFriendUserId", &T::ServerFriendUserId)
      .Col("InvitedAt", &T::InvitedAt)
      .Col("FriendshipExpiresAt", &T::FriendshipExpiresAt)
      .Col("AcceptedAt", &T::AcceptedAt)
      .Col("EndedAt", &T::EndedAt)
      .Col("TrustLevel", &T::TrustLevel)
      .Col("BlockedAt", &T::BlockedAt)
      .Col("RequestedAt", &T::RequestedAt)
      .Col("FriendshipStatus", &T::FriendshipStatus)
      .Col("NumMutualContacts", &T::NumMutualContacts);
}

}  // namespace kez::store
