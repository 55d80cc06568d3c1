// The local notification list of the web application (table notifications): the record and
// the members the update notice needs.
#pragma once
#include <cstdint>
#include <string>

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

// Inserts the row with CreatedAt set to now; the new key is written into Id.
Result<int64_t> AddKezNotification(KezNotification& n, const Clock& clock = *Clock::System());
// Number of rows matching the filter ("." in a key read as "__").
Result<int64_t> GetAllKezNotificationTotal(const db::Filter& filter);

}  // namespace kez::store
