// Record forms in JSON from a table description and a row.
#include "store/record_json.h"

#include <nlohmann/json.hpp>

namespace kez::store {

// Builds a JSON object by walking a table's columns and a row side by side. Values are matched by
// position, so the row must follow the declared column order; the walk ends with the shorter of
// the two.
nlohmann::ordered_json RowJson(const db::TableSchema& table, const db::Row& row, JsonKeys keys) {
  // Starting from an object makes a row without values come out as {} instead of null.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  const auto& cols = table.Columns();
  for (size_t i = 0; i < cols.size() && i < row.size(); ++i) {
    const auto& c = cols[i];
    const std::string key = keys == JsonKeys::Column ? c.column : (c.primary ? "id" : c.field);
    const db::Value& v = row[i];
    switch (c.type) {
      case db::ColumnType::Bool: out[key] = db::ToInt(v) != 0; break;
      case db::ColumnType::Integer:
      case db::ColumnType::BigInt: out[key] = db::ToInt(v); break;
      case db::ColumnType::Real: out[key] = db::ToDouble(v); break;
      case db::ColumnType::Text: out[key] = db::ToText(v); break;
    }
  }
  return out;
}

}  // namespace kez::store
