// The installation rows.
#include "store/installation.h"

namespace kez::store {

// Maps this device's registration to its table and finds the row that applies to a service user,
// trying the user's own row before the one kept under user id 0.
const db::Table<Installation>& Installation::Table() {
  using I = Installation;
  // Built on the first call and kept until the process ends, so the returned reference stays
  // valid.
  static const auto t = db::Table<I>("installation")
                            .Col("Id", &I::Id)
                            .Col("KezUserId", &I::KezUserId)
                            .Col("DeviceId", &I::DeviceId, {.size = 128})
                            .Col("AppIdentifier", &I::AppIdentifier, {.size = 128})
                            .Col("AppName", &I::AppName, {.size = 128})
                            .Col("AppVersion", &I::AppVersion, {.size = 128})
                            .Col("DeviceType", &I::DeviceType, {.size = 128})
                            .Col("DeviceToken", &I::DeviceToken, {.size = 128})
                            .Col("LocaleIdentifier", &I::LocaleIdentifier, {.size = 128})
                            .Col("ApiVersion", &I::ApiVersion, {.size = 128})
                            .Col("TimeZone", &I::TimeZone, {.size = 128})
                            .Col("Channels", &I::Channels, {.size = 128})
                            .Col("ServerId", &I::ServerId)
                            .Col("Os", &I::Os, {.size = 128})
                            .Col("OsVersion", &I::OsVersion, {.size = 128});
  return t;
}

Result<int64_t> AddInstallation(Installation& i) { return db::Add(i); }

Result<Installation> GetInstallationByKezId(int64_t kez_user_id) {
  return db::GetFirst<Installation>({{"KezUserId", db::V(kez_user_id)}});
}

Result<Installation> GetCurrentInstallation(int64_t kez_user_id) {
  // For user 42 the row under 42 wins; the row under 0 is read only when this lookup yields none.
  if (auto own = GetInstallationByKezId(kez_user_id)) return own;
  // If this lookup yields nothing either, its error is what the caller gets.
  return GetInstallationByKezId(0);
}

// The row is picked by Id, so pass a record read from the table, not a fresh one whose Id is 0.
Status UpdateInstallationById(const Installation& i) { return db::UpdateById(i); }

}  // namespace kez::store
