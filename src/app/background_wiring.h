// Start-up steps of the background machinery: its tables, the job kinds and first jobs, the
// request workers and the update check.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>

#include "jobs/background.h"

namespace kez::app {

// Adds the steps at their hook points (call from WireStartup).
void WireBackgroundWork();

// The user's mail-check interval in minutes from their account settings; none when the user
// has no settings row (or it cannot be read).
std::optional<int64_t> MailCheckInterval(int64_t kez_user_id);

// What the start-up wiring of the job kinds reads from the store.
jobs::BackgroundOptions StartupBackgroundOptions();

// The job settings from the configuration. KESTRUNE_JOB_STEPS_IN_SECONDS=1 in the environment
// makes the periodic kinds step seconds instead of minutes (start tests watch whole chains).
jobs::JobSettings StartupJobSettings();

// Stops the background machinery built at start-up, waiting at most `limit` for work still
// running (quit must stay quick); does nothing when none was built.
void StopBackgroundWork(std::chrono::milliseconds limit);

}  // namespace kez::app
