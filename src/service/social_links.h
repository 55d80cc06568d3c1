// Mirroring of a service user's social-profile links (its "verification_links") into the
// social_media table.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "service/api_records.h"

namespace kez::service {

// Upserts every link of the list by its service id for that service user. Stored links of the
// user that the list lacks are deleted only when `listed` says the answer held the list and
// every entry carries a service id; entries without one are skipped. Errors are only logged.
void SyncSocialMedias(int64_t kez_user_id, const std::vector<model::SocialMediaSite>& sites, bool listed);

// The outcome of linking a profile whose ownership a provider proved: the status to answer and
// its JSON body.
struct SiteLinkOutcome {
  int Status = 0;
  std::string Body;
};
// Links the current user's profile of that site type at the service: refreshes the local mirror
// from the service's list (a failed listing leaves it as it is), then updates the user's stored
// link of the type (201 with {"id", "site_type", "profile_url"}) or adds a new one (201 with the
// service's record), mirroring the result locally. A refusal answers the service's status with
// {}. With `log_update` the update call is logged as an API call.
SiteLinkOutcome LinkVerifiedSite(const std::string& site_type, const std::string& profile_url, bool log_update);

}  // namespace kez::service
