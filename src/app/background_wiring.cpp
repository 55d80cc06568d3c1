// The background machinery's start-up steps and the bindings of the work it runs that lives in app.
#include "app/background_wiring.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "app/config.h"
#include "app/startup.h"
#include "app/update_check.h"
#include "db/database.h"
#include "jobs/background.h"
#include "store/account_settings.h"
#include "store/kez_notification.h"
#include "store/version.h"
#include "util/log.h"

namespace kez::app {
namespace {

// The one background machinery of this process, built by its start-up step.
std::unique_ptr<jobs::Background> g_background;

}  // namespace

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
  jobs::JobSettings settings{Config.CheckEmailTaskInterval, Config.ContactFetchingInterval,
                             Config.NotificationFetchingInterval, Config.DeviceNotificationProcessInterval};
  const char* seconds = std::getenv("KESTRUNE_JOB_STEPS_IN_SECONDS");
  settings.StepsInSeconds = seconds && std::strcmp(seconds, "1") == 0;
  return settings;
}

void StopBackgroundWork(std::chrono::milliseconds limit) {
  if (g_background && !g_background->StopWithin(limit)) log::Warning("background work still running at quit");
}

void WireBackgroundWork() {
  AddStartupHook(Stage::RegisterTables, "version and notification tables", []() -> Status {
    KEZ_CHECK(db::Register(store::Version::Table()));
    return db::Register(store::KezNotification::Table());
  }, true);

  AddStartupHook(Stage::BackgroundWork, "job kinds and first jobs", [] {
    jobs::Operations ops;
    ops.CheckForUpdate = [](bool force) -> Status {
      auto r = CheckForUpdate(force);
      if (!r) return Fail(r.error());
      return Ok();
    };
    g_background = std::make_unique<jobs::Background>(StartupJobSettings(), std::move(ops));
    return g_background->StartJobs(StartupBackgroundOptions());
  });

  AddStartupHook(Stage::RequestWorkers, "request workers", [] {
    if (g_background) g_background->StartRequestWorkers();
    return Ok();
  });

  // Bounded by the check's own time limit, so a silent update host delays start-up by at most that.
  AddStartupHook(Stage::UpdateCheck, "update check", [] {
    if (auto r = CheckForUpdate(false); !r) log::Error("Version Check Error:", r.error().message);
    return Ok();
  });
}

}  // namespace kez::app
