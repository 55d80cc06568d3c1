// The per-user database at start: first-run copy of the shipped template, open, schema sync.
#pragma once
#include <filesystem>

#include "util/result.h"

namespace kez::app {

// "AppUserConfigDir"/database/kez_db.sqlite
std::filesystem::path DatabasePath();
// The shipped empty database: install folder (or Resources in the "MacApp" build)/database/kez_db_structure.sqlite
std::filesystem::path DatabaseTemplatePath();

// Makes sure the database exists, opens it and synchronises the schema, then checks that its
// pages are sound and that it can be written; an error (naming the file) means there is no
// usable database. Call it only while holding the instance lock: it removes what an
// interrupted first-start copy left behind.
Status initDatabase();

// Removes the temporary files of a first-start copy of `db_file` that never finished
// (".kez_db.sqlite.XXXXXX" beside it); returns how many went.
size_t RemoveCopyLeftovers(const std::filesystem::path& db_file);

// "PRAGMA quick_check" and a write to the open database and its folder.
Status CheckDatabase(const std::filesystem::path& db_file);

// Gives every attachment row of a stored message that was left without its copy (as earlier
// versions left them) to a live copy of its own account; rows no account can own go, and so do
// their files when they lie below `mail_root` and no stored row names them. Idempotent; failures
// are logged.
void SettleAttachmentOwners(const std::filesystem::path& mail_root);

// Writes an empty database holding every registered table to `out` (the build's template).
Status WriteDatabaseTemplate(const std::filesystem::path& out);

}  // namespace kez::app
