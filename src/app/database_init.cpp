// Database bootstrap on top of the data layer.
#include "app/database_init.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/config.h"
#include "db/database.h"
#include "store/email_attachment.h"
#include "util/log.h"
#include "util/text.h"
#include "util/runtime_settings.h"

namespace kez::app {

namespace fs = std::filesystem;

fs::path DatabasePath() { return fs::path(runtime::Get("AppUserConfigDir")) / "database" / "kez_db.sqlite"; }

fs::path DatabaseTemplatePath() {
  fs::path exe = ExecutableDir();
  if (runtime::Get("BuildMode") == "MacApp") return exe.parent_path() / "Resources" / "database" / "kez_db_structure.sqlite";
  return exe / "database" / "kez_db_structure.sqlite";
}

size_t RemoveCopyLeftovers(const fs::path& db_file) {
  // The copy's temporary name: "." + the file name + "." + six characters from mkstemp.
  const std::string prefix = "." + db_file.filename().string() + ".";
  size_t removed = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(db_file.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() != prefix.size() + 6 || name.rfind(prefix, 0) != 0) continue;
    std::error_code type_ec;
    if (!entry.is_regular_file(type_ec)) continue;
    std::error_code rm;
    if (fs::remove(entry.path(), rm)) {
      log::Info("Removed an unfinished database copy:", entry.path().string());
      ++removed;
    }
  }
  return removed;
}

Status CheckDatabase(const fs::path& db_file) {
  auto check = db::QueryRaw("PRAGMA quick_check");
  // SQLite stops the check itself with an error on some kinds of damage.
  if (!check) return Fail(ErrorKind::Db, db_file.string() + ": the database is damaged: " + check.error().message);
  std::vector<std::string> problems;
  for (const auto& row : check->rows) {
    for (const auto& v : row) {
      if (auto text = std::get_if<std::string>(&v); text && *text != "ok") problems.push_back(*text);
    }
  }
  if (!problems.empty() || check->rows.empty()) {
    return Fail(ErrorKind::Db, db_file.string() + ": the database is damaged: " + Join(problems, "; "));
  }
  // A write of the database itself (the header's user version, set to what it is) and of a
  // file beside it: a folder remounted read-only shows here and not as later failures.
  auto version = db::QueryRaw("PRAGMA user_version");
  int64_t current = 0;
  if (version && !version->rows.empty() && !version->rows[0].empty()) {
    if (auto n = std::get_if<int64_t>(&version->rows[0][0])) current = *n;
  }
  if (auto st = db::Exec("PRAGMA user_version = " + std::to_string(current)); !st) {
    return Fail(ErrorKind::Db, db_file.string() + ": the database cannot be written: " + st.error().message);
  }
  std::string probe = (db_file.parent_path() / ".kez_write_probe.XXXXXX").string();
  int fd = ::mkstemp(probe.data());
  if (fd < 0 || ::write(fd, "x", 1) != 1 || ::fsync(fd) != 0) {
    std::string err = std::strerror(errno);
    if (fd >= 0) {
      ::close(fd);
      ::unlink(probe.c_str());
    }
    return Fail(ErrorKind::Io, db_file.string() + ": the database folder cannot be written: " + err);
  }
  ::close(fd);
  ::unlink(probe.c_str());
  return Ok();
}

Status initDatabase() {
  fs::path file = DatabasePath();
  std::error_code ec;
  RemoveCopyLeftovers(file);
  if (!fs::exists(file, ec)) log::Info("dbDestPath:", file.string());
  // The data layer's errors already name the file they concern (database or template).
  KEZ_CHECK(db::InitDatabase(file, DatabaseTemplatePath()));
  return CheckDatabase(file);
}

void SettleAttachmentOwners(const fs::path& mail_root) {
  auto settled = store::ReownAttachmentRows();
  if (!settled) {
    log::Error("[attachment owners]", settled.error().message);
    return;
  }
  if (settled->reowned > 0 || settled->kept > 0 || !settled->dropped_paths.empty())
    log::Info("[attachment owners]", "rows given to a copy:", settled->reowned,
              "rows kept for the next copy:", settled->kept, "rows removed:", settled->dropped_paths.size());
  // Only the program's own message files, and only those that no row names any more.
  std::error_code ec;
  const fs::path root = mail_root.is_absolute() ? fs::canonical(mail_root, ec) : fs::path();
  if (ec || root.empty()) return;
  for (const auto& text : settled->dropped_paths) {
    const fs::path file = fs::canonical(text, ec);
    if (ec) continue;  // gone already
    const fs::path below = file.lexically_relative(root);
    if (below.empty() || *below.begin() == ".." || below == ".") continue;
    auto named = store::MessageFileNamed(text);
    if (!named || *named) continue;
    fs::remove(file, ec);
    if (ec) log::Error("[attachment owners]", "file removal failed:", ec.message());
  }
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
  db::Close();
  for (const char* suffix : {"-wal", "-shm"}) fs::remove(tmp.string() + suffix, ec);
  // The template is a file of the installation, read by every user of it: not private.
  fs::permissions(tmp, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read,
                  fs::perm_options::replace, ec);
  if (ec) return Fail(ErrorKind::Io, "chmod " + tmp.string() + ": " + ec.message());
  fs::rename(tmp, out, ec);
  if (ec) return Fail(ErrorKind::Io, "rename " + out.string() + ": " + ec.message());
  return Ok();
}

}  // namespace kez::app
