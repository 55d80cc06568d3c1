// Notifications of this device's feed at the service (table device_notifications): stored once
// per service id, pending until a handler has worked them off. Rows are never deleted.
#pragma once
#include <nlohmann/json_fwd.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "db/entity.h"
#include "util/result.h"

namespace kez::store {

struct DeviceNotification {
  int64_t Id = 0;
  int KezUserId = 0;  // the user the feed was fetched for
  int ServerId = 0;   // the service's notification id
  int SenderId = 0;
  int ReceiverId = 0;
  std::string Channel;
  std::string Alert;
  std::string Priority;
  std::string Data;  // {"type", "name", "friend_id"} as JSON
  int Status = 0;    // 0 pending, 1 processed

  static const db::Table<DeviceNotification>& Table();
  static std::string TableName() { return "device_notifications"; }
};

inline constexpr int kDeviceNotificationPending = 0;
inline constexpr int kDeviceNotificationProcessed = 1;

nlohmann::ordered_json ToJson(const DeviceNotification& n);

Result<int64_t> AddDeviceNotification(DeviceNotification& n);
Result<DeviceNotification> GetDeviceNotificationById(int64_t id);
// The row with that service id, of any user.
Result<DeviceNotification> GetDeviceNotificationBySeverId(int64_t server_id);
// The generic list query; a limit of -1 reads every row.
Result<std::vector<DeviceNotification>> GetAllDeviceNotification(const db::ListQuery& q);
Status UpdateDeviceNotificationById(const DeviceNotification& n);

}  // namespace kez::store
