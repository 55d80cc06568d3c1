// Column mapping of the secure-contact query row.
#include "store/user_contact.h"

namespace kez::store {

const db::Table<UserContact>& UserContact::Table() {
  using U = UserContact;
  static const auto t = db::Table<U>("")
                            .Col("Id", &U::Id)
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
                            .Col("FullyTrusts", &U::FullyTrusts)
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
}

}  // namespace kez::store
