// Value conversions and table-description helpers.
#include <cstdlib>

#include <fmt/format.h>

#include "db/table.h"
#include "db/value.h"

namespace kez::db {

// Each get_if gives null unless the value holds that type, so NULL falls through to the empty
// text.
std::string ToText(const Value& v) {
  if (auto p = std::get_if<std::string>(&v)) return *p;
  if (auto p = std::get_if<int64_t>(&v)) return std::to_string(*p);
  if (auto p = std::get_if<double>(&v)) return fmt::format("{}", *p);
  return {};
}

int64_t ToInt(const Value& v) {
  if (auto p = std::get_if<int64_t>(&v)) return *p;
  if (auto p = std::get_if<double>(&v)) return static_cast<int64_t>(*p);
  if (auto p = std::get_if<std::string>(&v)) {
    if (*p == "true") return 1;
    // Parsing stops at the first character that is not part of a number: "12abc" gives 12 and
    // "abc" gives 0. Values out of range are clamped to the 64-bit limits.
    return std::strtoll(p->c_str(), nullptr, 10);
  }
  return 0;
}

double ToDouble(const Value& v) {
  if (auto p = std::get_if<double>(&v)) return *p;
  if (auto p = std::get_if<int64_t>(&v)) return static_cast<double>(*p);
  if (auto p = std::get_if<std::string>(&v)) return std::strtod(p->c_str(), nullptr);
  return 0;
}

std::string ColumnDef::SqlType() const {
  switch (type) {
    case ColumnType::Integer: return primary ? "integer" : "integer";
    case ColumnType::BigInt: return "bigint";
    case ColumnType::Bool: return "bool";
    case ColumnType::Real: return "real";
    case ColumnType::Text: return fmt::format("varchar({})", size);
  }
  return "text";
}

std::string ColumnDef::SqlDefault() const {
  if (auto p = std::get_if<std::string>(&def)) {
    std::string q = "'";
    // Quotes are doubled so that the text stays one SQL literal: it's becomes 'it''s'.
    for (char c : *p) q += c == '\'' ? std::string("''") : std::string(1, c);
    return q + "'";
  }
  if (auto p = std::get_if<double>(&def)) return fmt::format("{}", *p);
  if (auto p = std::get_if<int64_t>(&def)) return std::to_string(*p);
  return "''";
}

int TableSchema::Find(std::string_view name) const {
  // Field and column names are both accepted, case-sensitively, and the first column matching
  // either wins.
  for (size_t i = 0; i < cols_.size(); ++i)
    if (cols_[i].field == name || cols_[i].column == name) return static_cast<int>(i);
  return -1;
}

int TableSchema::PrimaryIndex() const {
  for (size_t i = 0; i < cols_.size(); ++i)
    if (cols_[i].primary) return static_cast<int>(i);
  // Reached when no field is named "Id", since Table::Col marks only that one as primary; callers
  // must expect -1 for such tables.
  return -1;
}

}  // namespace kez::db
