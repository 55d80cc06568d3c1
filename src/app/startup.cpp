// The per-user folders of this run and their run-time keys.
#include "app/startup.h"

#include "app/config.h"
#include "app/folders.h"
#include "util/log.h"
#include "util/runtime_settings.h"

namespace kez::app {
namespace {

namespace fs = std::filesystem;

// The base folder or, when it cannot be determined, an empty base (relative folders) after a critical line.
std::string BaseOrEmpty(const Result<std::string>& base) {
  if (base) return *base;
  log::Critical(base.error().message);
  return {};
}

// A folder that cannot be created is only logged: the key is still set and the path still
// returned, so start-up goes on and the caller cannot tell from the result that the folder is
// missing.
fs::path Settle(const fs::path& dir, const std::string& key) {
  if (auto st = EnsureFolder(dir); !st) log::Error("Cannot create folder", dir.string(), st.error().message);
  runtime::Set(key, dir.string());
  return dir;
}

}  // namespace

// Config must be loaded before this runs, since RunMode and AppName decide the paths.
UserFolders SettleUserFolders() {
  runtime::Set("BuildMode", BuildMode);
  log::Notice("BuildMode:", runtime::Get("BuildMode"));

  // Only the exact value "dev" sets the suffix, which keeps a development run's folders apart; in
  // any other mode it stays empty.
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

  // These paths are built on f.cache and f.mail, so each parent has to be settled first.
  f.mail = Settle(f.cache / "mail", "kez_mail_dir");
  f.signature_attachments = Settle(f.mail / "signature" / "attachment", "kez_signature_attachment_dir");
  f.avatars = Settle(f.cache / "address_book_avatar", "address_book_avatar_dir");
  log::Info("address_book_avatar_dir:", f.avatars.string());
  return f;
}

}  // namespace kez::app
