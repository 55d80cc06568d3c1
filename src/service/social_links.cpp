// The mirror of social-profile links.
#include "service/social_links.h"

#include <algorithm>
#include <set>

#include "service/api.h"
#include "service/record_json.h"
#include "store/oauth_access_token.h"
#include "store/social_media.h"
#include "util/api_log.h"
#include "util/log.h"

namespace kez::service {

// Keeps the local table of social links in step with the service and links newly proved profiles.
// LinkVerifiedSite first mirrors the service's list through SyncSocialMedias, then looks in the
// refreshed table to choose between updating a link and adding one, and stores the result only
// after the service accepted it. Access tokens are shared through the store: a renewed pair is
// saved before the next call reads it.
void SyncSocialMedias(int64_t kez_user_id, const std::vector<model::SocialMediaSite>& sites, bool listed) {
  // An empty list that was really read counts as complete, since all_of is true for no elements,
  // and so removes every stored link of the user. One entry without an id blocks all deletion,
  // because it might be one of the stored links.
  const bool complete =
      listed && std::all_of(sites.begin(), sites.end(), [](const model::SocialMediaSite& s) { return s.Id > 0; });
  if (complete) {
    std::set<int64_t> ids;
    for (const auto& s : sites) ids.insert(s.Id);
    for (const auto& row : store::GetAllSocialMediaByKezId(kez_user_id)) {
      // Compared by service id but deleted by local row id. With 4 and 7 listed and 4, 7 and 9
      // stored, only the row for 9 goes.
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

namespace {

void StoreRenewed(const ReplyStatus& reply) {
  // Without a renewal the stored pair stays as it is.
  if (reply.Renewed) store::UpdateKezAPIAccessToken(reply.Renewed->AccessToken, reply.Renewed->RefreshToken);
}

std::string SiteJson(int64_t id, const std::string& site_type, const std::string& profile_url) {
  model::SocialMediaSite site;
  site.Id = id;
  site.SiteType = site_type;
  site.ProfileUrl = profile_url;
  return RecordJson(site);
}

}  // namespace

SiteLinkOutcome LinkVerifiedSite(const std::string& site_type, const std::string& profile_url, bool log_update) {
  const int64_t me = store::GetCurrentKezUserId();
  auto [access, refresh] = store::GetKezAPIAccessToken();
  auto listed = GetSocialMediaSites(access, refresh);
  if (listed.Status == 200 && listed.Value) {
    StoreRenewed(listed);
    SyncSocialMedias(me, *listed.Value, true);
  }

  db::ListQuery q;
  // The lookup comes after the mirroring, so a link made elsewhere is found and updated, not added
  // twice.
  q.filter = {{"SiteType", db::V(site_type)}, {"KezUserId", db::V(std::to_string(me))}};
  q.limit = 1;
  auto stored = store::GetAllSocialMedia(q);
  // Read again because the listing may have renewed the pair, which would leave the first copies
  // out of date.
  std::tie(access, refresh) = store::GetKezAPIAccessToken();

  if (stored && !stored->empty()) {
    const store::SocialMedia link = stored->front();
    auto updated = UpdateSocialMediaSite(access, refresh, link.ServerId, site_type, profile_url);
    if (log_update) {
      LogApiResponse(updated.Status == 204 ? "success" : "error", "PUT", "/sites/" + std::to_string(link.ServerId), "",
                     updated.Status);
    }
    // Nothing is stored on a refusal, so the local row keeps the old URL.
    if (updated.Status != 204) {
      log::Error("Social media update failed api");
      return {updated.Status, "{}"};
    }
    StoreRenewed(updated);
    store::SocialMedia row;
    row.ServerId = link.ServerId;
    row.KezUserId = static_cast<int>(me);
    row.ProfileUrl = profile_url;
    row.SiteType = link.SiteType;
    store::InsertOrUpdateSocialMedia(row);
    // The update is judged by its 204 alone, so the answer is built from local values and reported
    // as 201, like an added link.
    return {201, "{\"site\":" + SiteJson(link.ServerId, link.SiteType, profile_url) + "}"};
  }

  auto added = SubmitSocialMediaSite(access, refresh, site_type, profile_url);
  // The record is required as well as the 201, because the local row takes its service id from it.
  if (added.Status != 201 || !added.Value) {
    log::Error("Social media add failed api");
    return {added.Status, "{}"};
  }
  StoreRenewed(added);
  store::SocialMedia row;
  row.ServerId = static_cast<int>(added.Value->Id);
  row.KezUserId = static_cast<int>(me);
  row.ProfileUrl = added.Value->ProfileUrl;
  row.SiteType = added.Value->SiteType;
  store::InsertOrUpdateSocialMedia(row);
  return {201, "{\"site\":" + RecordJson(*added.Value) + "}"};
}

}  // namespace kez::service
