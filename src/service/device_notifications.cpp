// The device notification feed: import, first mark, dispatch and the two handlers.
#include "service/device_notifications.h"

#include <nlohmann/json.hpp>
#include <optional>

#include "service/api.h"
#include "service/current_login.h"
#include "service/key_sync.h"
#include "store/account_settings.h"
#include "store/device_notification.h"
#include "store/installation.h"
#include "store/kez_user.h"
#include "store/oauth_access_token.h"
#include "util/api_log.h"
#include "util/log.h"

namespace kez::service {
namespace {

// Notifications pass through three stages: fetched from the service and stored as pending rows,
// put on a request channel by row id, then handled and marked processed. FeedOwner holds what the
// two feed calls need, read once per run. Those calls share the settings'
// LastNotificationSyncTime: one fills it only while it is empty, the other imports only once it is
// filled, so nothing is imported before a mark exists. A row whose handler gives up early keeps
// its pending status and is picked up by the next dispatch.
struct FeedOwner {
  int64_t user_id = 0;
  store::AccountSettings settings;
  store::Installation installation;
};

// The current user's settings and installation, when the user, both rows and (for an import)
// a feed mark exist.
std::optional<FeedOwner> CurrentFeedOwner() {
  FeedOwner o;
  o.user_id = store::GetCurrentKezUserId();
  if (!store::GetKezUserByKezId(o.user_id)) return std::nullopt;
  auto settings = store::GetAccountSettingsByKezUserId(o.user_id);
  auto installation = store::GetInstallationByKezId(o.user_id);
  // The settings hold the feed mark and the installation gives the device id, so neither can be
  // missing. Whether the mark is empty is left to the callers, since one needs it set and the
  // other needs it unset.
  if (!settings || !installation) return std::nullopt;
  o.settings = std::move(*settings);
  o.installation = std::move(*installation);
  return o;
}

struct NotificationData {
  std::string type;
  int64_t friend_id = 0;
};

// Reads leniently: a member that is missing or of another type keeps its default.
// {"type":"invited","friend_id":"12"} gives type "invited" and friend_id 0, because the id is a
// text.
std::optional<NotificationData> ParseData(const std::string& text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  // With exceptions turned off, broken text parses to a discarded value, which is not an object
  // either, so this one test covers both cases.
  if (!j.is_object()) return std::nullopt;
  NotificationData d;
  if (auto it = j.find("type"); it != j.end() && it->is_string()) d.type = it->get<std::string>();
  if (auto it = j.find("friend_id"); it != j.end() && it->is_number_integer()) d.friend_id = it->get<int64_t>();
  return d;
}

// Writes the "type" and "friend_id" keys that ParseData later looks up in the stored row; renaming
// one here means renaming it there, and rows already stored keep the old key.
std::string DataJson(const response::NotificationData& d) {
  nlohmann::ordered_json j;
  j["type"] = d.NotificationType;
  j["name"] = d.Name;
  j["friend_id"] = d.FriendId;
  // Without the replace handler, dump throws on bytes that are not UTF-8, and one odd name would
  // end the whole import.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void MarkProcessed(store::DeviceNotification& row) {
  row.Status = store::kDeviceNotificationProcessed;
  (void)store::UpdateDeviceNotificationById(row);
}

std::string ErrorText(const NotificationsReply& reply) {
  return reply.Error ? reply.Error->Error + " " + reply.Error->ErrorDescription : std::string();
}

// Stores the answer's notifications not stored yet; true when none failed.
bool StoreNotifications(int64_t user_id, const std::vector<response::Notification>& notifications) {
  // A failure does not end the loop. If 5, 6 and 7 arrive and 6 cannot be inserted, 5 and 7 are
  // stored and the result is false, so the caller keeps the old mark and only 6 is new next time.
  bool all_stored = true;
  for (const auto& n : notifications) {
    if (n.Id <= 0) {
      // Nothing to keep it apart from the others by; a garbled entry.
      log::Error("device_notification insert error", "a notification without an id");
      all_stored = false;
      continue;
    }
    // A notification already stored is no failure; it must not hold the mark back.
    if (store::GetDeviceNotificationBySeverId(n.Id)) continue;
    store::DeviceNotification row;
    row.KezUserId = static_cast<int>(user_id);
    row.ServerId = static_cast<int>(n.Id);
    row.SenderId = static_cast<int>(n.SenderId);
    row.ReceiverId = static_cast<int>(n.ReceiverId);
    row.Channel = n.Channel;
    row.Alert = n.Alert;
    row.Priority = n.Priority;
    row.Data = DataJson(n.Data);
    row.Status = store::kDeviceNotificationPending;
    if (auto id = store::AddDeviceNotification(row)) {
      log::Info("device_notification_id", *id);
    } else {
      log::Error("device_notification insert error", id.error().message);
      all_stored = false;
    }
  }
  return all_stored;
}

// One call of the feed since `mark`, logged under `path`; the answer only on 200 (304 and
// failures are logged and give none).
std::optional<response::NotificationResponse> FetchFeed(const FeedOwner& owner, const std::string& mark,
                                                        const std::string& path) {
  auto [access, refresh] = store::GetKezAPIAccessToken();
  auto reply = GetNotifications(access, refresh, mark, owner.installation.DeviceId);
  // Renewed tokens are kept before the outcome is examined, since the early returns below would
  // otherwise drop them.
  KeepRenewedTokens(reply.Renewed);
  // Tested ahead of Ok(), so that an unchanged feed is logged as a success.
  if (reply.NotModified) {
    LogApiResponse("success", "GET", path, "Not modified", reply.Status);
    return std::nullopt;
  }
  if (!reply.Ok()) {
    LogApiResponse("error", "GET", path, ErrorText(reply), reply.Status);
    return std::nullopt;
  }
  LogApiResponse("success", "GET", path, "", reply.Status);
  return std::move(reply.Value);
}

// Saves the answer's feed mark; an answer without one leaves the old mark.
void SaveMark(FeedOwner& owner, const std::string& mark) {
  if (mark.empty()) return;
  owner.settings.LastNotificationSyncTime = mark;
  // The settings were read before the feed was asked for: the mark alone is written.
  if (auto st = store::SetLastNotificationSyncTime(owner.settings.Id, mark); !st) {
    log::Error("[LastNotificationSyncTime] the feed mark was not saved:", st.error().message);
  }
}

}  // namespace

void ImportAllNotifications() {
  auto owner = CurrentFeedOwner();
  if (!owner || owner->settings.LastNotificationSyncTime.empty()) return;
  const std::string mark = owner->settings.LastNotificationSyncTime;
  // The path built here serves the log alone; FetchFeed passes the mark and the device id to the
  // request itself.
  auto answer = FetchFeed(*owner, mark, "/notifications/" + owner->installation.DeviceId + "?last_sync_time=" + mark);
  if (!answer) return;
  // The mark moves only past notifications that are stored: one that failed comes again next
  // time (and those stored meanwhile are skipped by their service id).
  if (!StoreNotifications(owner->user_id, answer->Notifications)) return;
  // An answer with an empty list also gets here, because nothing failed, and its mark is saved.
  SaveMark(*owner, answer->LastSyncTime);
}

void InitializeLastNotificationSyncTime() {
  auto owner = CurrentFeedOwner();
  if (!owner || !owner->settings.LastNotificationSyncTime.empty()) return;
  auto answer = FetchFeed(*owner, "", "/notifications/" + owner->installation.DeviceId);
  // Only the mark is taken from this answer; its notifications are dropped, and later imports ask
  // for what came after that mark.
  if (answer) SaveMark(*owner, answer->LastSyncTime);
}

void ProcessPendingNotifications(jobs::RequestChannels& channels) {
  const int64_t user_id = store::GetCurrentKezUserId();
  db::ListQuery q;
  q.filter = {{"KezUserId", db::V(user_id)}, {"Status", db::V(store::kDeviceNotificationPending)}};
  q.limit = -1;
  auto rows = store::GetAllDeviceNotification(q);
  if (!rows) {
    log::Error("[ProcessPendingNotifications]", rows.error().message);
    return;
  }
  // Rows keep their pending status here, so a second dispatch before the handler has run puts the
  // same row on a channel again. Handlers must cope with seeing a row twice.
  for (const auto& row : *rows) {
    auto data = ParseData(row.Data);
    if (!data) continue;
    if (row.Channel != "invited" && row.Channel != "accepted" && row.Channel != "keys") continue;
    // The data's type, not the row's channel, picks the request channel, and the first number
    // differs between them. For row 3, a key update of user 5 goes out as {5, 3}, while "accepted"
    // with friend_id 12 goes out as {12, 3}.
    if (data->type == "public_key_update" || data->type == "private_key_update") {
      channels.PublishPendingNotificationProcess.Put({user_id, row.Id});
    } else {
      channels.PublishSingleContactRequest.Put({data->friend_id, row.Id});
    }
  }
}

void ProcessContactDeviceNotification(int64_t notification_id, int64_t contact_id, const ContactOperations& contacts) {
  log::Info("ProcessContactDeviceNotification", notification_id, contact_id);
  auto row = store::GetDeviceNotificationById(notification_id);
  if (!row) return;
  // Unreadable data yields an empty type and so ends in the last branch.
  const std::string type = ParseData(row->Data).value_or(NotificationData{}).type;
  if (type == "invited") {
    // Calling an empty std::function throws, so it is tested first; an unset operation leaves the
    // row pending. The notification type "invited" corresponds to the contact kind "requested".
    if (contacts.ImportAllContactsByType && contacts.ImportAllContactsByType("requested") == 200) MarkProcessed(*row);
  } else if (type == "accepted") {
    if (contacts.FetchSingleContact && contacts.FetchSingleContact(contact_id)) MarkProcessed(*row);
  } else {
    // No work belongs to this type; left pending, the row would be dispatched again and again.
    MarkProcessed(*row);
  }
}

void ProcessPendingDeviceNotification(push::Hub& hub, int64_t kez_user_id, int64_t notification_id) {
  log::Info("ProcessPendingDeviceNotification", kez_user_id, notification_id);
  auto row = store::GetDeviceNotificationById(notification_id);
  auto user = store::GetKezUserByKezId(kez_user_id);
  if (!row || !user) return;
  if (row->Channel == "keys") {
    auto data = ParseData(row->Data);
    if (!data) return;
    if (data->type == "public_key_update") {
      log::Info("ProcessPendingNotifications for public_key_update");
      auto [access, refresh] = store::GetKezAPIAccessToken();
      auto keys = GetPGPKeys(access, refresh, "email");
      if (!keys.Ok()) {
        LogApiResponse("error", "GET", "keys/", keys.Error ? keys.Error->ErrorDescription : "", keys.Status);
        // Returning before MarkProcessed is what keeps the row for another try.
        return;
      }
      LogApiResponse("success", "GET", "keys/", "", keys.Status);
      KeepRenewedTokens(keys.Renewed);
      SyncPGPKeys(*user, *keys.Value);
    } else if (data->type == "private_key_update") {
      log::Info("ProcessPendingNotifications for private_key_update");
      NotifyNewPrivateKey(hub, kez_user_id);
    }
  }
  // Rows of other channels or types come straight here, so they do not stay pending.
  MarkProcessed(*row);
}

}  // namespace kez::service
