// The notification rows: insert with creation time, lists, counts, updates and deletes.
#include "store/kez_notification.h"

#include <ctime>
#include <nlohmann/json.hpp>

#include "store/record_json.h"

namespace kez::store {

// Stores the notification rows and hands them out as records, field maps, counts or JSON. The
// table description drives the generic db helpers that do this work; only the insert adds a step
// of its own, stamping the creation time. The index starts with KezUserId and then Status, which
// suits reading one user's rows by status.
const db::Table<KezNotification>& KezNotification::Table() {
  static const auto t = db::Table<KezNotification>("notifications")
                            .Col("Id", &KezNotification::Id)
                            .Col("Title", &KezNotification::Title, {.size = 128})
                            .Col("Content", &KezNotification::Content, {.size = 4096})
                            .Col("NotificationType", &KezNotification::NotificationType, {.size = 128})
                            .Col("ResourceType", &KezNotification::ResourceType, {.size = 128})
                            .Col("ResourceId", &KezNotification::ResourceId, {.size = 255, .unique = false, .bigint = true})
                            .Col("Params", &KezNotification::Params, {.size = 4096})
                            .Col("KezUserId", &KezNotification::KezUserId)
                            .Col("Status", &KezNotification::Status)
                            .Col("CreatedAt", &KezNotification::CreatedAt)
                            .Col("Icon", &KezNotification::Icon, {.size = 4096})
                            .Col("Action", &KezNotification::Action, {.size = 128})
                            .Index({"KezUserId", "Status"});
  return t;
}

// Overwrites whatever CreatedAt the caller had set, in the caller's record too. The clock is a
// parameter, so a fixed one gives a repeatable time: 0 seconds becomes "1970-01-01T00:00:00Z".
Result<int64_t> AddKezNotification(KezNotification& n, const Clock& clock) {
  std::time_t s = static_cast<std::time_t>(clock.UnixSeconds());
  std::tm tm{};
  // Converts to UTC, which the literal Z in the format below promises; the _r form fills the local
  // tm and not a shared one.
  gmtime_r(&s, &tm);
  // A four-digit year gives 20 characters plus the terminator, so 32 leaves room.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  n.CreatedAt = buf;
  return db::Add(n);
}

nlohmann::ordered_json ToJson(const KezNotification& n) { return RecordJson(n); }

Result<KezNotification> GetKezNotificationById(int64_t id) { return db::GetById<KezNotification>(id); }
// Capped mode limits even a request for all rows, so a longer list has to be read in pages by
// offset.
Result<std::vector<KezNotification>> GetAllKezNotification(const db::ListQuery& q) {
  return db::GetAll<KezNotification>(q, db::LimitMode::Capped);
}
Result<std::vector<db::FieldMap>> GetAllKezNotificationFields(const db::ListQuery& q) {
  return db::GetAllFields<KezNotification>(q, db::LimitMode::Capped);
}
Result<int64_t> GetAllKezNotificationTotal(const db::Filter& filter) { return db::Count<KezNotification>(filter); }
Status UpdateKezNotificationById(const KezNotification& n) { return db::UpdateById(n); }
Status DeleteKezNotification(int64_t id) { return db::Delete<KezNotification>(id); }

}  // namespace kez::store
