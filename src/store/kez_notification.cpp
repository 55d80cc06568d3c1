// The notification rows: insert with creation time and the filtered count.
#include "store/kez_notification.h"

#include <ctime>

namespace kez::store {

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

Result<int64_t> AddKezNotification(KezNotification& n, const Clock& clock) {
  std::time_t s = static_cast<std::time_t>(clock.UnixSeconds());
  std::tm tm{};
  gmtime_r(&s, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  n.CreatedAt = buf;
  return db::Add(n);
}

Result<int64_t> GetAllKezNotificationTotal(const db::Filter& filter) { return db::Count<KezNotification>(filter); }

}  // namespace kez::store
