// This device's notification feed at the service: the import into device_notifications, the
// first mark of the feed, the dispatch of pending rows to the two request channels, and the
// handlers of contact and key notifications. Each runs on its request worker's thread.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "jobs/channels.h"
#include "util/result.h"

namespace kez::push {
class Hub;
}

namespace kez::service {

// Stores the notifications that arrived since the current user's feed mark, once per service
// id, as pending; the mark moves to the answer's only after every one of them is stored, so a
// failed insert is fetched again. Needs the user, its settings with a mark and its installation.
void ImportAllNotifications();
// Sets the feed mark once (while it is empty) from the service, importing nothing.
void InitializeLastNotificationSyncTime();

// Puts every pending row of the current user on a channel: key updates of the "invited",
// "accepted" and "keys" channels to PublishPendingNotificationProcess, the rest of those
// channels to PublishSingleContactRequest. Rows of other channels or with unreadable data stay.
void ProcessPendingNotifications(jobs::RequestChannels& channels);

// The contacts module's work that contact notifications need; the composition root supplies it.
struct ContactOperations {
  // Imports the service's contacts of that kind; answers the import's status (200 when whole).
  std::function<int(const std::string& kind)> ImportAllContactsByType;
  // Fetches and stores one contact by service id.
  std::function<Status(int64_t contact_id)> FetchSingleContact;
};
// "invited" imports the requested contacts, "accepted" fetches the contact; the row is marked
// processed when that succeeded (any other data type: at once).
void ProcessContactDeviceNotification(int64_t notification_id, int64_t contact_id, const ContactOperations& contacts);
// On the "keys" channel, "public_key_update" stores the user's keys from the service and
// "private_key_update" checks for a new private key; the row is then marked processed. A key
// download that fails, unreadable data or a missing row leaves the row pending.
void ProcessPendingDeviceNotification(push::Hub& hub, int64_t kez_user_id, int64_t notification_id);

}  // namespace kez::service
