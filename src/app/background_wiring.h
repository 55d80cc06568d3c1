// Start-up steps of the background machinery: its tables, the job kinds and first jobs, the
// request workers and the update check.
#pragma once

namespace kez::app {

// Adds the steps at their hook points (call from WireStartup).
void WireBackgroundWork();

}  // namespace kez::app
