// What start-up hands the background machinery: schedule settings and the user's mail-check interval.
#include "app/background_wiring.h"

#include <cstdlib>
#include <cstring>

#include "app/config.h"
#include "store/account_settings.h"

namespace kez::app {

// Turns the configuration, one environment variable and the stored account settings into what the
// background jobs start with. The mail-check interval is handed over as a function, so each call
// reads the user's present setting.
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
  // Passed by position, so the order must follow JobSettings.
  jobs::JobSettings settings{Config.CheckEmailTaskInterval, Config.ContactFetchingInterval,
                             Config.NotificationFetchingInterval, Config.DeviceNotificationProcessInterval};
  const char* seconds = std::getenv("KESTRUNE_JOB_STEPS_IN_SECONDS");
  // Only exactly "1" counts; "true" or "01" leaves minutes.
  settings.StepsInSeconds = seconds && std::strcmp(seconds, "1") == 0;
  return settings;
}

}  // namespace kez::app
