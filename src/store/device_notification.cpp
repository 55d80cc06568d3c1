// The device_notifications rows.
#include "store/device_notification.h"

#include <nlohmann/json.hpp>

#include "store/record_json.h"

namespace kez::store {

// Maps device notifications to their table and gives the rest of the program a thin way to add,
// read, list and update them. The functions pass straight to the generic db layer, which works
// from the column table built here, so a new field needs its column here to be stored. The two
// indexes serve the lookup by service id and the search for one user's rows in a given status.
const db::Table<DeviceNotification>& DeviceNotification::Table() {
  using N = DeviceNotification;
  static const auto t = db::Table<N>("device_notifications")
                            .Col("Id", &N::Id)
                            .Col("KezUserId", &N::KezUserId)
                            .Col("ServerId", &N::ServerId)
                            .Col("SenderId", &N::SenderId)
                            .Col("ReceiverId", &N::ReceiverId)
                            .Col("Channel", &N::Channel, {.size = 128})
                            .Col("Alert", &N::Alert, {.size = 128})
                            .Col("Priority", &N::Priority, {.size = 128})
                            .Col("Data", &N::Data, {.size = 128})
                            .Col("Status", &N::Status)
                            .Index({"ServerId"})
                            .Index({"KezUserId", "Status"});
  return t;
}

nlohmann::ordered_json ToJson(const DeviceNotification& n) { return RecordJson(n); }

Result<int64_t> AddDeviceNotification(DeviceNotification& n) { return db::Add(n); }
Result<DeviceNotification> GetDeviceNotificationById(int64_t id) { return db::GetById<DeviceNotification>(id); }
Result<DeviceNotification> GetDeviceNotificationBySeverId(int64_t server_id) {
  // ServerId is the sole condition, so a row fetched for another user is found as well.
  return db::GetFirst<DeviceNotification>({{"ServerId", db::V(server_id)}});
}
// Uncapped because a caller may ask for every row with a limit of -1.
Result<std::vector<DeviceNotification>> GetAllDeviceNotification(const db::ListQuery& q) {
  return db::GetAll<DeviceNotification>(q, db::LimitMode::Uncapped);
}
Status UpdateDeviceNotificationById(const DeviceNotification& n) { return db::UpdateById(n); }

}  // namespace kez::store
