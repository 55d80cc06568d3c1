// The start of the program in its fixed order and the stop in reverse; every module is
// created, bound and started here (the bindings themselves are in wiring.cpp).
#include "app/application.h"

#include "app/hook_check.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "accounts/account_cleanup.h"
#include "accounts/imap_connections.h"
#include "app/background_wiring.h"
#include "app/config.h"
#include "app/crash_report.h"
#include "app/database_init.h"
#include "app/log_file.h"
#include "app/main_entry.h"
#include "app/tray.h"
#include "app/update_check.h"
#include "crypto/key_export.h"
#include "http/server.h"
#include "jobs/background.h"
#include "service/api_sdk.h"
#include "store/oauth_access_token.h"
#include "sync/idle_watchers.h"
#include "util/log.h"
#include "sync/sync_services.h"
#include "util/runtime_settings.h"

namespace kez::app {

std::filesystem::path InstallFolder() {
  auto exe = ExecutableDir();
  if (runtime::Get("BuildMode") == "MacApp") return exe.parent_path() / "Resources";
  return exe;
}

Result<int> TakeInstanceLock(const std::filesystem::path& config_dir, bool* taken) {
  *taken = false;
  const auto file = config_dir / "kestrune.lock";
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(ErrorKind::Io, file.string() + ": " + std::strerror(errno));
  // The kernel drops the lock when the process ends, however it ends.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      *taken = true;
      return -1;
    }
    return Fail(ErrorKind::Io, file.string() + ": " + std::strerror(err));
  }
  return fd;
}

Application::Application() = default;

Application::~Application() {
  Stop();
  if (instance_lock_ >= 0) ::close(instance_lock_);
}

std::string Application::BaseUrl() const { return "http://localhost:" + std::to_string(Config.HTTPPort); }

Status Application::Start() {
  ClearHookNotes();
  // Settings and folders first: everything after them reads both.
  KEZ_CHECK(LoadConfiguration());
  folders_ = SettleUserFolders();

  // One instance per profile, decided before the database is touched: a second start must not
  // run jobs or clean up rows of the first.
  bool taken = false;
  auto lock = TakeInstanceLock(folders_.config, &taken);
  if (!lock) return Fail(lock.error().Wrap("Cannot take the instance lock"));
  if (taken) {
    already_running_ = true;
    return Fail(ErrorKind::Invalid, "Kestrune is already running");
  }
  instance_lock_ = *lock;

  // Records register before the database opens, so the schema sync covers them all.
  KEZ_CHECK(RegisterTables());
  if (auto st = initDatabase(); !st) return Fail(st.error().Wrap("DB initialization failed"));
  // The login of the last session carries over: the first stored login token becomes current.
  // It is known before the log starts, so a rotation banner names the user.
  store::EnsureCurrentOauthAccessToken();
  KEZ_CHECK(BindModuleSettings(folders_));

  if (auto st = initLogger(folders_.logs); !st) log::Error("Log file not started:", st.error().message);
  InstallFatalSignalHandlers(Config.Log.LogEnabled ? (folders_.logs / "kez.log").string() : std::string());
  log::Info(logDeviceInfo());
  KEZ_CHECK(initSentry());
  configureSentryScope();

  // Stores last run by versions before conversations existed download their mail again.
  if (auto st = accounts::MigrateToEmailConversation(folders_.mail); !st) {
    log::Error("migrateToEmailConversation:", st.error().message);
  }

  // The push hub runs before anything that may publish.
  hub_thread_ = std::jthread([this](std::stop_token stop) { hub_.Run(stop); });

  // Background work: every operation the program has must be bound before anything runs.
  {
    sync::IdleOptions idle;
    // Watching ends for good once the user is no longer the one logged in here.
    idle.user_logged_in = [](int64_t user) { return store::GetCurrentKezUserId() == user; };
    NoteHooks("sync::IdleOptions", {KEZ_HOOK(idle, user_logged_in)});
    idle_ = std::make_unique<sync::IdleWatchers>(std::move(idle));
    AttachIdleWatchers(idle_.get());
  }
  jobs::Operations ops = MakeOperations(hub_);
  KEZ_CHECK(CheckOperations(ops));
  background_ = std::make_unique<jobs::Background>(StartupJobSettings(), std::move(ops));
  AttachRequestChannels(&background_->Requests());
  KEZ_CHECK(BindOutgoing(hub_, *background_));
  {
    const jobs::BackgroundOptions options = StartupBackgroundOptions();
    NoteHooks("jobs::BackgroundOptions", {KEZ_HOOK(options, mail_check_interval)});
    KEZ_CHECK(background_->StartJobs(options));
  }
  // Outbox records a stop left unfinished get their next job.
  SweepOutbox();
  background_->StartRequestWorkers();

  // Bounded by the check's own time limit, so a silent update host delays start-up by at most that.
  if (auto r = CheckForUpdate(false, DefaultUpdateCheckOptions(hub_)); !r) {
    log::Error("Version Check Error:", r.error().message);
  }

  // The local server: its handlers are bound before it accepts the first request, and a port
  // that cannot be bound ends the start (the program has no other interface).
  KEZ_CHECK(BindRoutes(router_, hub_, *background_));
  // Every hook a module declared for start-up to fill is bound by now, or named as optional.
  KEZ_CHECK(CheckHooks());
  LogHooks();
  http::ServerSettings s;
  s.port = static_cast<uint16_t>(Config.HTTPPort);
  s.static_dir = InstallFolder() / "static";
  // Upload bodies wait in a private folder of this profile; what a crash left there is stale.
  s.upload_dir = folders_.cache / "uploads";
  {
    std::error_code ignored;
    std::filesystem::remove_all(s.upload_dir, ignored);
  }
  // An export the key-export program was writing when the program was killed left an unlocked
  // private key in the temporary folder.
  crypto::RemoveKeyExportLeftovers();
  s.views_dir = InstallFolder() / "views";
  s.app = {Config.RestApi.ClientId, Config.RestApi.ClientSecret};
  s.session_cookie_name = Config.Session.SessionName.empty() ? "begoosessionID" : Config.Session.SessionName;
  s.session_max_idle_seconds = Config.Session.SessionGCMaxLifetime;
  // The server names itself only in the "dev" run mode.
  if (Config.RunMode == "dev") s.server_name = Config.ServerName;
  server_ = std::make_unique<http::Server>(s, hub_, router_);
  KEZ_CHECK(server_->Start());

  const std::string base = BaseUrl();
  auto open = [this](const std::string& url) { return OpenUrl(url, reaper_); };
  menu_ = std::make_unique<TrayMenu>(
      base,
      [open](const std::string& url) {
        if (auto st = open(url); !st) log::Error("Cannot open the browser:", st.error().message);
      },
      [] { RequestQuit(); });
  menu_->onReady(store::GetCurrentKezUserId());
  SetTrayMenu(menu_.get());
  // No notification area on this platform: the menu's actions exist but nothing shows them.
  log::Info("Notification-area menu ready (no notification area here; the menu is inert)");
  if (ShouldOpenBrowser(runtime::Get("BuildMode"))) {
    BrowserLauncher launcher{base};
    launcher.open = open;
    browser_ = std::jthread([launcher](std::stop_token stop) { openBrowserWhenReady(launcher, stop); });
  }
  return Ok();
}

void Application::Stop() { (void)StopWithin(std::chrono::milliseconds::max()); }

bool Application::StopWithin(std::chrono::milliseconds limit) {
  if (browser_.joinable()) {
    browser_.request_stop();
    browser_.join();
  }
  reaper_.Stop();
  SetTrayMenu(nullptr);
  // No new requests, and none in flight, before the work they start goes away.
  if (server_) server_->Stop();
  bool ended = true;
  if (background_) {
    ended = limit == std::chrono::milliseconds::max() ? (background_->Stop(), true) : background_->StopWithin(limit);
    if (!ended) log::Warning("background work still running at quit");
    // Work still running keeps the channels it may put requests on until the owner goes.
    if (ended) {
      AttachRequestChannels(nullptr);
      UnbindOutgoing();
    }
  }
  StopMailboxOperations();
  // The download passes' threads that are still running (a folder download ending starts IDLE
  // on its folder) find the watchers detached; detaching waits for the calls under way, so the
  // watchers go with nothing left that reaches them.
  if (ended && idle_) {
    AttachIdleWatchers(nullptr);
    idle_.reset();
  }
  // The download passes' short-lived threads (pushes, prefetch) push through the hub: they end
  // before it does. Only after the background work ended in time, so quit stays bounded.
  if (ended) sync::WaitForBackgroundWork();
  // The idle IMAP connections go with the work that used them (dropped without a word, so the
  // quit waits on no server); nothing borrows them any more.
  if (ended) accounts::DeleteAllImapConnectionPools();
  if (hub_thread_.joinable()) {
    hub_thread_.request_stop();
    hub_thread_.join();
  }
  // The service settings bound at start go with the work that used them, so a later Start in
  // this process binds them afresh.
  if (ended) service::ClearApiConfig();
  return ended;
}

}  // namespace kez::app
