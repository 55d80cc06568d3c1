// The bootstrap: configuration, per-user folders and run-time keys, database, log file, crash
// reports, then each subsystem's registered step in its place.
#include "app/startup.h"

#include <map>
#include <vector>

#include "app/config.h"
#include "app/crash_report.h"
#include "app/database_init.h"
#include "app/folders.h"
#include "app/log_file.h"
#include "util/log.h"
#include "util/runtime_settings.h"

namespace kez::app {
namespace {

namespace fs = std::filesystem;

struct Hook {
  std::string name;
  std::function<Status()> run;
  bool required;
};

std::map<Stage, std::vector<Hook>>& Hooks() {
  static std::map<Stage, std::vector<Hook>> hooks;
  return hooks;
}

// The base folder or, when it cannot be determined, an empty base (relative folders) after a critical line.
std::string BaseOrEmpty(const Result<std::string>& base) {
  if (base) return *base;
  log::Critical(base.error().message);
  return {};
}

fs::path Settle(const fs::path& dir, const std::string& key) {
  if (auto st = EnsureFolder(dir); !st) log::Error("Cannot create folder", dir.string(), st.error().message);
  runtime::Set(key, dir.string());
  return dir;
}

}  // namespace

const char* StageName(Stage stage) {
  switch (stage) {
    case Stage::RegisterTables: return "register tables";
    case Stage::WebSessions: return "web sessions";
    case Stage::ServiceClient: return "service client";
    case Stage::Migration: return "migration";
    case Stage::BackgroundWork: return "background work";
    case Stage::PushHub: return "push hub";
    case Stage::RequestWorkers: return "request workers";
    case Stage::UpdateCheck: return "update check";
    case Stage::Servers: return "servers";
  }
  return "?";
}

void AddStartupHook(Stage stage, std::string name, std::function<Status()> run, bool required) {
  Hooks()[stage].push_back(Hook{std::move(name), std::move(run), required});
}

Status RunStage(Stage stage) {
  auto it = Hooks().find(stage);
  if (it == Hooks().end()) return Ok();
  for (const auto& hook : it->second) {
    auto st = hook.run();
    if (st) continue;
    if (hook.required) return Fail(st.error().Wrap(hook.name));
    log::Error(Sprintf("[%s] %s: %s", StageName(stage), hook.name, st.error().message));
  }
  return Ok();
}

void ClearStartupHooks() { Hooks().clear(); }

UserFolders SettleUserFolders() {
  runtime::Set("BuildMode", BuildMode);
  log::Notice("BuildMode:", runtime::Get("BuildMode"));

  std::string suffix;
  if (Config.RunMode == "dev") {
    log::Warning("RunMode:", Config.RunMode);
    suffix = "dev";
  } else {
    log::Notice("RunMode:", Config.RunMode);
  }

  UserFolders f;
  f.config = Settle(JoinNonEmpty(BaseOrEmpty(UserConfigDir()), Config.AppName, suffix), "AppUserConfigDir");
  log::Info("AppUserConfigDir:", f.config.string());
  f.cache = Settle(JoinNonEmpty(BaseOrEmpty(UserCacheDir()), Config.AppName, suffix), "AppUserCacheDir");
  log::Info("AppUserCacheDir:", f.cache.string());
  f.logs = Settle(JoinNonEmpty(BaseOrEmpty(UserCacheDir()), Config.AppName, suffix) / "Logs", "AppUserLogDir");
  log::Info("AppUserLogDir:", f.logs.string());

  runtime::Set("CommitId", CommitId);
  log::Info("CommitId:", runtime::Get("CommitId"));

  f.mail = Settle(f.cache / "mail", "kez_mail_dir");
  f.signature_attachments = Settle(f.mail / "signature" / "attachment", "kez_signature_attachment_dir");
  f.avatars = Settle(f.cache / "address_book_avatar", "address_book_avatar_dir");
  log::Info("address_book_avatar_dir:", f.avatars.string());
  return f;
}

Status Bootstrap() {
  KEZ_CHECK(LoadConfiguration());
  UserFolders folders = SettleUserFolders();
  KEZ_CHECK(RunStage(Stage::WebSessions));

  // Records register before the database is opened; the schema sync then covers them all.
  KEZ_CHECK(RunStage(Stage::RegisterTables));
  if (auto st = initDatabase(); !st) return Fail(st.error().Wrap("DB initialization failed"));

  if (auto st = initLogger(folders.logs); !st) {
    log::Error("Log file not started:", st.error().message);
  }
  InstallFatalSignalHandlers(Config.Log.LogEnabled ? (folders.logs / "kez.log").string() : std::string());
  log::Info(logDeviceInfo());

  KEZ_CHECK(RunStage(Stage::ServiceClient));
  initSentry();
  configureSentryScope();
  KEZ_CHECK(RunStage(Stage::Migration));
  KEZ_CHECK(RunStage(Stage::BackgroundWork));
  KEZ_CHECK(RunStage(Stage::PushHub));
  KEZ_CHECK(RunStage(Stage::RequestWorkers));
  KEZ_CHECK(RunStage(Stage::UpdateCheck));
  return Ok();
}

}  // namespace kez::app
