// Start-up steps of the subsystems, registered at their hook points in start-up order.
// A subsystem that lands adds its step here (and its library to src/app/CMakeLists.txt).
#include "app/wiring.h"

#include "app/startup.h"
#include "store/oauth_access_token.h"
#include "store/register.h"

namespace kez::app {

void WireStartup() {
  AddStartupHook(Stage::RegisterTables, "store tables", [] { return store::RegisterTables(); }, true);

  // The login of the last session carries over: the first stored login token becomes current.
  AddStartupHook(Stage::BackgroundWork, "current login token", [] {
    store::EnsureCurrentOauthAccessToken();
    return Ok();
  });
}

}  // namespace kez::app
