// The social_media rows and their upsert.
#include "store/social_media.h"

#include "util/log.h"

namespace kez::store {

// Stores profile links under local ids and looks them up by service id or by user. The ServerId
// index is not unique, so keeping one row per link rests on the upsert, which looks for a stored
// row before it inserts. Errors reach the caller from the plain access functions, while the upsert
// and the per-user listing log them instead.
const db::Table<SocialMedia>& SocialMedia::Table() {
  using S = SocialMedia;
  static const auto t = db::Table<S>("social_media")
                            .Col("Id", &S::Id)
                            .Col("ServerId", &S::ServerId)
                            .Col("KezUserId", &S::KezUserId)
                            .Col("ProfileUrl", &S::ProfileUrl, {.size = 128})
                            .Col("SiteType", &S::SiteType, {.size = 128})
                            .Index({"KezUserId"})
                            .Index({"ServerId"});
  return t;
}

Result<int64_t> AddSocialMedia(SocialMedia& s) { return db::Add(s); }
Result<SocialMedia> GetSocialMediaByServerId(int64_t server_id) {
  return db::GetFirst<SocialMedia>({{"ServerId", db::V(server_id)}});
}
Result<std::vector<SocialMedia>> GetAllSocialMedia(const db::ListQuery& q) {
  return db::GetAll<SocialMedia>(q, db::LimitMode::Capped);
}
Status UpdateSocialMediaById(const SocialMedia& s) { return db::UpdateById(s); }
Status DeleteSocialMedia(int64_t id) { return db::Delete<SocialMedia>(id); }

std::vector<SocialMedia> GetAllSocialMediaByKezId(int64_t kez_user_id) {
  auto rows = db::Query<SocialMedia>("SELECT * FROM social_media WHERE kez_user_id = ?", {db::V(kez_user_id)});
  if (!rows) {
    log::Error("[GetAllSocialMediaByKezId]", kez_user_id, rows.error().message);
    // The caller cannot tell this empty list from a user without links; only the log shows the
    // difference.
    return {};
  }
  return std::move(*rows);
}

void InsertOrUpdateSocialMedia(const SocialMedia& s) {
  if (auto stored = GetSocialMediaByServerId(s.ServerId)) {
    // The changes go into the row just read, so its local Id, which the update needs, and its
    // KezUserId are written back as they were.
    stored->ServerId = s.ServerId;
    stored->ProfileUrl = s.ProfileUrl;
    stored->SiteType = s.SiteType;
    if (auto st = UpdateSocialMediaById(*stored); !st) log::Error("[InsertOrUpdateSocialMedia]", st.error().message);
    return;
  }
  SocialMedia row = s;
  // The insert works on a copy because AddSocialMedia takes a mutable reference, and the Id is
  // cleared so that none of the caller's goes into it.
  row.Id = 0;
  if (auto id = AddSocialMedia(row); !id) log::Error("[InsertOrUpdateSocialMedia]", id.error().message);
}

}  // namespace kez::store
