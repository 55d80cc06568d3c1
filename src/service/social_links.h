// Mirroring of a service user's social-profile links (its "verification_links") into the
// social_media table.
#pragma once
#include <cstdint>
#include <vector>

#include "service/api_records.h"

namespace kez::service {

// Upserts every link of the list by its service id for that service user. Stored links of the
// user that the list lacks are deleted only when `listed` says the answer held the list and
// every entry carries a service id; entries without one are skipped. Errors are only logged.
void SyncSocialMedias(int64_t kez_user_id, const std::vector<model::SocialMediaSite>& sites, bool listed);

}  // namespace kez::service
