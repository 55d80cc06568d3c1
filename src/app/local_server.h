// Start of the push hub, the local HTTP server, the notification-area menu model and the
// browser launcher, as start-up steps.
#pragma once
#include "util/result.h"

namespace kez::app {

// Runs the push hub loop on a thread of its own for the life of the process.
Status StartPushHub();
// Starts the local HTTP server from the configuration, builds the menu model and, where this
// build and session open the browser by themselves, starts the launcher. A taken port is
// logged ("ListenAndServe: ") and start-up goes on, as the menu and launcher keep working.
Status StartLocalServer();

}  // namespace kez::app
