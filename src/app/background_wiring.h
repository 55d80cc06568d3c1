// What start-up hands the background machinery from the program's configuration and store.
#pragma once
#include <cstdint>
#include <optional>

#include "jobs/background.h"

namespace kez::app {

// The user's mail-check interval in minutes from their account settings; none when the user
// has no settings row (or it cannot be read).
std::optional<int64_t> MailCheckInterval(int64_t kez_user_id);

// What the start-up wiring of the job kinds reads from the store.
jobs::BackgroundOptions StartupBackgroundOptions();

// The job settings from the configuration. KESTRUNE_JOB_STEPS_IN_SECONDS=1 in the environment
// makes the periodic kinds step seconds instead of minutes (start tests watch whole chains).
jobs::JobSettings StartupJobSettings();

}  // namespace kez::app
