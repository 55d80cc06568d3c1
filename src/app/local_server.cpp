// The local server's start: hub thread, HTTP server, menu model and browser launcher.
#include "app/local_server.h"

#include <memory>
#include <thread>

#include "app/browser.h"
#include "app/config.h"
#include "app/main_entry.h"
#include "app/tray.h"
#include "http/server.h"
#include "push/hub.h"
#include "store/oauth_access_token.h"
#include "util/log.h"
#include "util/runtime_settings.h"

namespace kez::app {

namespace {
// The web files, templates and database template of the "MacApp" layout lie in Resources.
std::filesystem::path InstallFolder() {
  auto exe = ExecutableDir();
  if (runtime::Get("BuildMode") == "MacApp") return exe.parent_path() / "Resources";
  return exe;
}
}  // namespace

Status StartPushHub() {
  std::thread([] { push::InitializeWebsocket(); }).detach();
  return Ok();
}

Status StartLocalServer() {
  http::ServerSettings s;
  s.port = static_cast<uint16_t>(Config.HTTPPort);
  s.static_dir = InstallFolder() / "static";
  s.views_dir = InstallFolder() / "views";
  s.app = {Config.RestApi.ClientId, Config.RestApi.ClientSecret};
  s.session_cookie_name = Config.Session.SessionName.empty() ? "begoosessionID" : Config.Session.SessionName;
  s.session_max_idle_seconds = Config.Session.SessionGCMaxLifetime;
  // The server names itself only in the "dev" run mode.
  if (Config.RunMode == "dev") s.server_name = Config.ServerName;
  // Lives for the process: nothing is closed at quit.
  static auto* server = new http::Server(s);
  if (auto st = server->Start(); !st) log::Critical(st.error().message);

  std::string base = "http://localhost:" + std::to_string(Config.HTTPPort);
  static auto* menu = new TrayMenu(
      base,
      [](const std::string& url) {
        if (auto st = OpenUrl(url); !st) log::Error("Cannot open the browser:", st.error().message);
      },
      [] { RequestQuit(); });
  menu->onReady(store::GetCurrentKezUserId());
  SetTrayMenu(menu);
  // No notification area on this platform: the menu's actions exist but nothing shows them.
  log::Info("Notification-area menu ready (no notification area here; the menu is inert)");

  if (ShouldOpenBrowser(runtime::Get("BuildMode"))) {
    std::thread([base] {
      std::stop_source never;
      openBrowserWhenReady(BrowserLauncher{base}, never.get_token());
    }).detach();
  }
  return Ok();
}

}  // namespace kez::app
