// The version row and its three access functions.
#include "store/version.h"

#include <nlohmann/json.hpp>

#include "store/record_json.h"

namespace kez::store {

// Maps the version record to its table and passes reads and writes to the generic data layer; the
// JSON form comes from the shared record writer. The one-row rule is not enforced here: AddVersion
// inserts whatever it is given, so callers must look for a row first.
const db::Table<Version>& Version::Table() {
  static const auto t = db::Table<Version>("version")
                            .Col("Id", &Version::Id)
                            .Col("AppVersion", &Version::AppVersion, {.size = 128})
                            .Col("LatestVersion", &Version::LatestVersion, {.size = 128})
                            .Col("LatestVersionType", &Version::LatestVersionType, {.size = 128})
                            .Col("LatestVersionPath", &Version::LatestVersionPath, {.size = 128})
                            .Col("LastChecked", &Version::LastChecked, {.size = 255, .unique = false, .bigint = true})
                            .Col("Notified", &Version::Notified)
                            .Col("UpdateAvailable", &Version::UpdateAvailable);
  return t;
}

Result<int64_t> AddVersion(Version& v) { return db::Add(v); }

Result<std::vector<Version>> GetAllVersion(const db::ListQuery& query) {
  return db::GetAll<Version>(query, db::LimitMode::Uncapped);
}

Status UpdateVersionById(const Version& v) {
  // The row read is discarded; only a failure matters. Callers should start from the stored row,
  // since a field left at its default, such as LastChecked 0, overwrites the stored value.
  KEZ_CHECK(db::GetById<Version>(v.Id));
  return db::UpdateById(v);
}

nlohmann::ordered_json ToJson(const Version& v) { return RecordJson(v); }

}  // namespace kez::store
