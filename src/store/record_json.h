// JSON forms of stored records, built from their table descriptions: one key per column in the
// declared order, each value in the JSON type of its field.
#pragma once
#include <nlohmann/json_fwd.hpp>

#include "db/table.h"

namespace kez::store {

enum class JsonKeys {
  Column,  // the column names ("folder_email_account_id")
  Field,   // the declared field names ("ConversationID"), with the key field written "id"
};

// The row form carries booleans as 0 and 1; the column type brings them back as true and false.
nlohmann::ordered_json RowJson(const db::TableSchema& table, const db::Row& row, JsonKeys keys);

// J stays a template parameter so that this header needs only the forward declarations.
template <class E, class J = nlohmann::ordered_json>
J RecordJson(const E& record, JsonKeys keys = JsonKeys::Column) {
  return RowJson(E::Table(), E::Table().ToRow(record), keys);
}

}  // namespace kez::store
