// Social-profile links of service users mirrored from the service (table social_media): the
// record, its access family and the upsert by the service's link id.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "db/entity.h"
#include "util/result.h"

namespace kez::store {

struct SocialMedia {
  int64_t Id = 0;
  int ServerId = 0;   // the service's id of the link; the upsert key
  int KezUserId = 0;  // service id of the user the link belongs to
  std::string ProfileUrl;
  std::string SiteType;

  static const db::Table<SocialMedia>& Table();
  static std::string TableName() { return "social_media"; }
};

Result<int64_t> AddSocialMedia(SocialMedia& s);
// The row with that service id, of any user.
Result<SocialMedia> GetSocialMediaByServerId(int64_t server_id);
Result<std::vector<SocialMedia>> GetAllSocialMedia(const db::ListQuery& q);
Status UpdateSocialMediaById(const SocialMedia& s);
Status DeleteSocialMedia(int64_t id);
// Every link of that service user, in the store's order; a failed query gives no rows.
std::vector<SocialMedia> GetAllSocialMediaByKezId(int64_t kez_user_id);
// Upsert by ServerId: a stored row takes the address and site type and keeps its owner.
// Errors are only logged.
void InsertOrUpdateSocialMedia(const SocialMedia& s);

}  // namespace kez::store
