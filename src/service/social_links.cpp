// The mirror of social-profile links.
#include "service/social_links.h"

#include <algorithm>
#include <set>

#include "store/social_media.h"
#include "util/log.h"

namespace kez::service {

void SyncSocialMedias(int64_t kez_user_id, const std::vector<model::SocialMediaSite>& sites, bool listed) {
  const bool complete =
      listed && std::all_of(sites.begin(), sites.end(), [](const model::SocialMediaSite& s) { return s.Id > 0; });
  if (complete) {
    std::set<int64_t> ids;
    for (const auto& s : sites) ids.insert(s.Id);
    for (const auto& row : store::GetAllSocialMediaByKezId(kez_user_id)) {
      if (ids.count(row.ServerId)) continue;
      if (auto st = store::DeleteSocialMedia(row.Id); !st) log::Error("[SyncSocialMedias]", st.error().message);
    }
  } else {
    log::Info("[SyncSocialMedias]", kez_user_id, "links not read as a whole list; nothing deleted");
  }
  for (const auto& s : sites) {
    if (s.Id <= 0) continue;
    store::SocialMedia row;
    row.ServerId = static_cast<int>(s.Id);
    row.KezUserId = static_cast<int>(kez_user_id);
    row.SiteType = s.SiteType;
    row.ProfileUrl = s.ProfileUrl;
    store::InsertOrUpdateSocialMedia(row);
  }
}

}  // namespace kez::service
