// Start-up steps of the background machinery: its tables, the job kinds and first jobs, the
// request workers and the update check.
#pragma once
#include <cstdint>
#include <optional>

#include "jobs/kinds.h"

namespace kez::app {

// Adds the steps at their hook points (call from WireStartup).
void WireBackgroundWork();

// The user's mail-check interval in minutes from their account settings; none when the user
// has no settings row (or it cannot be read).
std::optional<int64_t> MailCheckInterval(int64_t kez_user_id);

// What the start-up wiring of the job kinds reads from the store.
jobs::BackgroundOptions StartupBackgroundOptions();

}  // namespace kez::app
