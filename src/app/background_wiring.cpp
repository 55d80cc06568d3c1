// What start-up hands the background machinery: schedule settings and the user's mail-check interval.
#include "app/background_wiring.h"

#include "app/config.h"
#include "app/startup.h"
#include "app/update_check.h"
#include "db/database.h"
#include "jobs/channels.h"
#include "jobs/kinds.h"
#include "store/account_settings.h"
#include "store/kez_notification.h"
#include "store/version.h"
#include "util/log.h"

namespace kez::app {

std::optional<int64_t> MailCheckInterval(int64_t kez_user_id) {
  auto settings = store::GetAccountSettingsByKezUserId(kez_user_id);
  if (!settings) return std::nullopt;
  return settings->CheckForNewEmailInterval;
}

jobs::BackgroundOptions StartupBackgroundOptions() {
  jobs::BackgroundOptions options;
  options.mail_check_interval = MailCheckInterval;
  return options;
}

jobs::JobSettings StartupJobSettings() {
  return {Config.CheckEmailTaskInterval, Config.ContactFetchingInterval, Config.NotificationFetchingInterval,
          Config.DeviceNotificationProcessInterval};
}

}  // namespace kez::app
