// The JSON form shared by the rows of the secure-contact listing and of the combined listing:
// the same keys in the same order, the id as the caller gives it.
#pragma once
#include <nlohmann/json.hpp>

#include "contacts/listings.h"

namespace kez::contacts::detail {

nlohmann::ordered_json EmailsJson(const std::vector<EmailAddressItem>& emails);
nlohmann::ordered_json SocialMediasJson(const std::vector<SocialMedia>& links);

template <class Row>
nlohmann::ordered_json ContactJson(const Row& r, nlohmann::ordered_json id) {
  nlohmann::ordered_json j;
  j["id"] = std::move(id);
  j["kez_id"] = r.KezId;
  j["first_name"] = r.FirstName;
  j["last_name"] = r.LastName;
  j["primary_email_address"] = r.PrimaryEmailAddress;
  j["avatar_file_name"] = r.AvatarFileName;
  j["avatar_url"] = r.AvatarUrl;
  j["medium_avatar_url"] = r.MediumAvatarUrl;
  j["is_kez_user"] = r.IsKezUser;
  j["primary_email_id"] = r.PrimaryEmailId;
  j["kez_user_status"] = r.KezUserStatus;
  j["fully_trusted_by"] = r.FullyTrustedBy;
  j["partially_trusts"] = r.PartiallyTrusts;
  j["fully_trusts"] = r.FullyTrusts;
  j["user_id"] = r.UserId;
  j["friend_user_id"] = r.FriendUserId;
  j["server_friend_id"] = r.ServerFriendUserId;
  j["invited_at"] = r.InvitedAt;
  j["friendship_expires_at"] = r.FriendshipExpiresAt;
  j["accepted_at"] = r.AcceptedAt;
  j["ended_at"] = r.EndedAt;
  j["trust_level"] = r.TrustLevel;
  j["blocked_at"] = r.BlockedAt;
  j["requested_at"] = r.RequestedAt;
  j["friendship_status"] = r.FriendshipStatus;
  j["num_mutual_contacts"] = r.NumMutualContacts;
  j["emails"] = EmailsJson(r.Emails);
  j["social_medias"] = SocialMediasJson(r.SocialMedias);
  return j;
}

// The search over a contact: full name, primary address or any of its account addresses;
// three parameters, each the pattern ("%" and "_" of the user's text are wildcards).
inline constexpr const char* kContactSearch =
    "((kez_user.first_name || ' ' || kez_user.last_name) LIKE ? "
    "OR kez_user.primary_email_address LIKE ? "
    "OR kez_user.kez_id IN (SELECT email_account_kez_user_id FROM email_account "
    "WHERE email_account_email LIKE ?))";

// "ORDER BY" clause of an allowed sort key, else "" (no ordering).
std::string OrderClause(const FilterMap& m, const std::string& collate);

}  // namespace kez::contacts::detail
