// Main entry (start-up is filled in as the subsystems land).
#include "app/main_entry.h"

#include "util/log.h"

namespace kez::app {
int Main(int, char**) {
  log::Info("Kestrune starting");
  return 0;
}
}  // namespace kez::app
