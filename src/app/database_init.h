// The per-user database at start: first-run copy of the shipped template, open, schema sync.
#pragma once
#include <filesystem>

#include "util/result.h"

namespace kez::app {

// "AppUserConfigDir"/database/kez_db.sqlite
std::filesystem::path DatabasePath();
// The shipped empty database: install folder (or Resources in the "MacApp" build)/database/kez_db_structure.sqlite
std::filesystem::path DatabaseTemplatePath();

// Makes sure the database exists, opens it and synchronises the schema; an error means there is
// no usable database.
Status initDatabase();

// Writes an empty database holding every registered table to `out` (the build's template).
Status WriteDatabaseTemplate(const std::filesystem::path& out);

}  // namespace kez::app
