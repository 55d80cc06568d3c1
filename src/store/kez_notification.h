// The local notification list of the web application (table notifications): the record, its
// JSON form and its access family. Readers list and count rows with Status above -1 and count
// the unread ones with Status 0; hidden rows (-1) stay until deleted.
#pragma once
#include <nlohmann/json_fwd.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "db/entity.h"
#include "util/clock.h"
#include "util/result.h"

namespace kez::store {

struct KezNotification {
  int64_t Id = 0;
  std::string Title;
  std::string Content;
  std::string NotificationType;
  std::string ResourceType;
  int64_t ResourceId = 0;
  std::string Params;  // JSON object
  int KezUserId = 0;
  int Status = 0;         // 0 unread, 1 read, -1 hidden
  std::string CreatedAt;  // RFC 3339 UTC, set on insert
  std::string Icon;
  std::string Action;

  static const db::Table<KezNotification>& Table();
};

inline constexpr int kNotificationUnread = 0;
inline constexpr int kNotificationRead = 1;
inline constexpr int kNotificationHidden = -1;

// The row as the web application receives it: the column names as keys, in table order.
nlohmann::ordered_json ToJson(const KezNotification& n);

// Inserts the row with CreatedAt set to now; the new key is written into Id.
Result<int64_t> AddKezNotification(KezNotification& n, const Clock& clock = *Clock::System());
Result<KezNotification> GetKezNotificationById(int64_t id);
// The generic list query (filters, sorting, paging; a limit of -1 is capped at 1000 rows).
Result<std::vector<KezNotification>> GetAllKezNotification(const db::ListQuery& q);
// The same query with a field list: one map of the named fields per row.
Result<std::vector<db::FieldMap>> GetAllKezNotificationFields(const db::ListQuery& q);
// Number of rows matching the filter ("." in a key read as "__").
Result<int64_t> GetAllKezNotificationTotal(const db::Filter& filter);
// Both read the row by Id first: a missing row gives the no-row error and changes nothing.
Status UpdateKezNotificationById(const KezNotification& n);
Status DeleteKezNotification(int64_t id);

}  // namespace kez::store
