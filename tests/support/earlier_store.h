// The store as the version before this one wrote what it stored: content records without what the
// server says of their message, owed draft removals noted without the numbering of Drafts, and
// waiting marks without their road. A test stores its data through today's code, then makes it so
// here, as an update finds it.
#pragma once
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "db/database.h"

namespace kez::testing {

inline void AsAnEarlierVersionWroteIt() {
  ASSERT_TRUE(db::Exec("UPDATE kez_email_data SET server_facts = ''"));
  ASSERT_TRUE(db::Exec("UPDATE email_move_waiting SET road = ''"));
  auto notes = db::QueryRaw("SELECT id, draft_message_ids FROM email_meta WHERE draft_message_ids <> ''", {});
  ASSERT_TRUE(notes) << notes.error().message;
  for (const auto& row : notes->rows) {
    auto all = nlohmann::json::parse(db::ToText(row[1]), nullptr, false);
    ASSERT_TRUE(all.is_object()) << db::ToText(row[1]);
    for (auto& [identifier, entry] : all.items()) {
      entry.erase("uid_validity");
      entry.erase("folder");
    }
    ASSERT_TRUE(db::Exec("UPDATE email_meta SET draft_message_ids = ? WHERE id = ?", {db::V(all.dump()), row[0]}));
  }
}

}  // namespace kez::testing
