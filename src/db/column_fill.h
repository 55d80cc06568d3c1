// The one data step of a schema change: the value that rows already stored take when the schema
// sync adds a column to an existing table.
#pragma once
#include <string>

#include "util/result.h"

namespace kez::db {

// Registers, before the schema sync, an SQL expression over the table's other columns that the
// rows stored take when the column is added: one UPDATE statement, in the transaction that adds
// the column, so a stop between the two leaves neither. New rows and new tables take the
// column's default.
Status FillWhenAdded(const std::string& table, const std::string& column, const std::string& expression);

}  // namespace kez::db
