// The background machinery's start-up steps and the bindings of the work it runs that lives in app.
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

void WireBackgroundWork() {
  AddStartupHook(Stage::RegisterTables, "version and notification tables", []() -> Status {
    KEZ_CHECK(db::Register(store::Version::Table()));
    return db::Register(store::KezNotification::Table());
  }, true);

  AddStartupHook(Stage::BackgroundWork, "job kinds and first jobs", [] {
    jobs::SetJobSettings({Config.CheckEmailTaskInterval, Config.ContactFetchingInterval,
                          Config.NotificationFetchingInterval, Config.DeviceNotificationProcessInterval});
    jobs::BindOperations([](jobs::Operations& ops) {
      ops.CheckForUpdate = [](bool force) -> Status {
        auto r = CheckForUpdate(force);
        if (!r) return Fail(r.error());
        return Ok();
      };
    });
    jobs::InitBackgroundTask(StartupBackgroundOptions());
    return Ok();
  });

  AddStartupHook(Stage::RequestWorkers, "request workers", [] {
    jobs::InitializeEmailAndContactPolling();
    return Ok();
  });

  // Bounded by the check's own time limit, so a silent update host delays start-up by at most that.
  AddStartupHook(Stage::UpdateCheck, "update check", [] {
    if (auto r = CheckForUpdate(false); !r) log::Error("Version Check Error:", r.error().message);
    return Ok();
  });
}

}  // namespace kez::app
