// What start-up hands the background machinery from the program's configuration and store.
#pragma once
#include <cstdint>
#include <optional>

#include "jobs/kinds.h"

namespace kez::app {

// The job kinds' schedule settings from the program's configuration.
jobs::JobSettings StartupJobSettings();

// The user's mail-check interval in minutes from their account settings; none when the user
// has no settings row (or it cannot be read).
std::optional<int64_t> MailCheckInterval(int64_t kez_user_id);

// What the start-up wiring of the job kinds reads from the store.
jobs::BackgroundOptions StartupBackgroundOptions();

}  // namespace kez::app
