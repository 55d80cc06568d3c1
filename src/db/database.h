// The database: one SQLite file shared by every thread. Each thread gets its own connection,
// opened on first use with the pragmas every connection needs (busy wait 60000 ms, synchronous
// NORMAL); WAL mode is stored in the file. Tables are registered before the schema is synchronised.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "db/table.h"
#include "db/value.h"
#include "util/result.h"

namespace kez::db {

// Registers a table description; refused (with an error) once the schema has been synchronised.
// Registering the same description twice is harmless.
Status Register(const TableSchema& table);
// Opens (or switches to) the database file: sets WAL mode on it and makes every later
// connection of every thread use it. Errors of the pragmas are written to standard error
// with their own texts and do not fail the open; a file that cannot be opened or read as a
// database does.
Status Open(const std::filesystem::path& file);
// Path of the open database, empty when none.
std::filesystem::path CurrentPath();
bool IsOpen();
// Creates every registered table, column and index that is missing; never drops or alters.
Status SyncSchema();
// Synchronises the given tables only (tests and tools).
Status SyncTables(const std::vector<const TableSchema*>& tables);
// Closes the database: forgets the open file and the table registrations, so that a later
// Register and Open start afresh (the template writer, and anyone opening a second database).
// Each thread's connection is dropped at its next use.
void Close();

// Bootstrap of the per-user database: when `file` does not exist it is made from `template_file`
// (copied to a temporary file in the same folder, then renamed, so a failed copy leaves
// nothing behind); then the file is opened and the schema synchronised. A part of the schema
// that cannot be brought up to date is reported on standard error ("Migration error: ...") and
// does not fail the bootstrap: the database is still usable.
Status InitDatabase(const std::filesystem::path& file, const std::filesystem::path& template_file);

// Raw SQL with positional "?" parameters.
// Exec returns the number of rows changed.
Result<int64_t> Exec(const std::string& sql, const Params& params = {});
struct RawRows {
  std::vector<std::string> columns;
  std::vector<Row> rows;
};
Result<RawRows> QueryRaw(const std::string& sql, const Params& params = {});
// A SELECT whose single result column is named total.
Result<int64_t> QueryTotal(const std::string& sql, const Params& params = {});
// Last insert id of this thread's connection.
int64_t LastInsertId();

// Escapes "%", "_" and "\" for a LIKE pattern written with ESCAPE '\'.
std::string EscapeLike(std::string_view text);

}  // namespace kez::db
