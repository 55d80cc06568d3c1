// This device's registration with the service (table installation): one row per service user
// on this machine, plus at most one made before any login (KezUserId 0).
#pragma once
#include <cstdint>
#include <string>

#include "db/entity.h"
#include "util/result.h"

namespace kez::store {

struct Installation {
  int64_t Id = 0;
  int KezUserId = 0;
  std::string DeviceId;  // names the device's notification feed
  std::string AppIdentifier;
  std::string AppName;
  std::string AppVersion;
  std::string DeviceType;
  std::string DeviceToken;
  std::string LocaleIdentifier;
  std::string ApiVersion;
  std::string TimeZone;
  std::string Channels;
  int ServerId = 0;  // the service's id of the device
  std::string Os;
  std::string OsVersion;

  static const db::Table<Installation>& Table();
};

Result<int64_t> AddInstallation(Installation& i);
// The row of that service user.
Result<Installation> GetInstallationByKezId(int64_t kez_user_id);
// The row of that service user, else the row made before login.
Result<Installation> GetCurrentInstallation(int64_t kez_user_id);
Status UpdateInstallationById(const Installation& i);

}  // namespace kez::store
