// The one-row record of the running and the latest offered program version (table version).
#pragma once
#include <nlohmann/json_fwd.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "db/entity.h"
#include "util/result.h"

namespace kez::store {

struct Version {
  int64_t Id = 0;
  std::string AppVersion;
  std::string LatestVersion;
  std::string LatestVersionType;
  std::string LatestVersionPath;
  int64_t LastChecked = 0;  // Unix seconds
  int Notified = 0;
  bool UpdateAvailable = false;

  static const db::Table<Version>& Table();
};

// The row under its column names, "update_available" a boolean: what the version handlers
// answer and what the update notification carries.
nlohmann::ordered_json ToJson(const Version& v);

Result<int64_t> AddVersion(Version& v);
Result<std::vector<Version>> GetAllVersion(const db::ListQuery& query);
// Reads the row by Id first (its error is returned), then writes every column.
Status UpdateVersionById(const Version& v);

}  // namespace kez::store
