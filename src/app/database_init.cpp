// Database bootstrap on top of the data layer.
#include "app/database_init.h"

#include <cstdio>

#include "app/config.h"
#include "db/database.h"
#include "util/log.h"
#include "util/runtime_settings.h"

namespace kez::app {

namespace fs = std::filesystem;

fs::path DatabasePath() { return fs::path(runtime::Get("AppUserConfigDir")) / "database" / "kez_db.sqlite"; }

fs::path DatabaseTemplatePath() {
  fs::path exe = ExecutableDir();
  if (runtime::Get("BuildMode") == "MacApp") return exe.parent_path() / "Resources" / "database" / "kez_db_structure.sqlite";
  return exe / "database" / "kez_db_structure.sqlite";
}

Status initDatabase() {
  fs::path file = DatabasePath();
  std::error_code ec;
  if (!fs::exists(file, ec)) log::Info("dbDestPath:", file.string());
  // The data layer's errors already name the file they concern (database or template).
  return db::InitDatabase(file, DatabaseTemplatePath());
}

Status WriteDatabaseTemplate(const fs::path& out) {
  fs::path tmp = out;
  tmp += ".tmp";
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(tmp.string() + suffix, ec);
  KEZ_CHECK(db::Open(tmp));
  KEZ_CHECK(db::SyncSchema());
  // A template is one self-contained file: fold the WAL back and leave rollback-journal mode;
  // the data layer switches each user's copy to WAL when it opens it.
  KEZ_CHECK(db::Exec("PRAGMA wal_checkpoint(TRUNCATE);"));
  KEZ_CHECK(db::Exec("PRAGMA journal_mode=DELETE;"));
  db::ResetForTests();
  for (const char* suffix : {"-wal", "-shm"}) fs::remove(tmp.string() + suffix, ec);
  fs::rename(tmp, out, ec);
  if (ec) return Fail(ErrorKind::Io, "rename " + out.string() + ": " + ec.message());
  return Ok();
}

}  // namespace kez::app
