// The store as earlier versions wrote what they stored. A test stores its data through today's
// code, then makes it so here, as an update finds it.
//
// AsTheVersionBeforeWroteIt: the version before this one. It kept what the server says of a
// message on every record a pass stored, a road on every waiting mark and the numbering of Drafts
// in every owed draft removal; what it left blank are the facts of its own filings (a draft saved
// here, a message sent while the server was away, a prepared service-held message), and it kept no
// UID the server named for a copy whose folder's numbering it had not read yet. The store marks no
// record as filed here once its copy is filed: the test names the keys of those it filed.
//
// FolderNamesCutAsTheVersionBeforeCutThem: the version before keyed a folder's row by its
// mailbox's name with the blanks at both ends cut off ("Notes" for "Notes "), its identifier the
// digest of that name.
//
// AsTwoVersionsBackWroteIt: the version before that one. It kept no server facts on any record,
// no road on a waiting mark and no numbering in an owed draft removal, and remembered no user id
// taken off a key. MessageAsTwoVersionsBackWroteIt makes it so for one message alone (its content
// records, under its Message-ID as the rows keep it or a distinct key of it, and the waiting marks
// of its rows), where a test's other messages keep what this version wrote.
#pragma once
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "db/database.h"
#include "util/encoding.h"

namespace kez::testing {

inline void AsTheVersionBeforeWroteIt(const std::vector<std::string>& filed_here = {}) {
  // Prepared service-held messages, and messages still in the outbox, are its own filings too.
  ASSERT_TRUE(db::Exec(
      "UPDATE kez_email_data SET server_facts = '' WHERE kez_message_id <> '' OR EXISTS (SELECT 1 FROM email e "
      "JOIN email_meta m ON m.email_id = e.id WHERE e.email_account_id = kez_email_data.email_account_id AND "
      "e.message_id = kez_email_data.message_id)"));
  for (const auto& key : filed_here)
    ASSERT_TRUE(db::Exec("UPDATE kez_email_data SET server_facts = '' WHERE message_id = ?", {db::V(key)}));
  ASSERT_TRUE(db::Exec("UPDATE email_move_waiting SET named_uid_validity = 0, named_uid = 0"));
}

inline void FolderNamesCutAsTheVersionBeforeCutThem() {
  auto rows = db::QueryRaw("SELECT id, full_name FROM folder", {});
  ASSERT_TRUE(rows) << rows.error().message;
  for (const auto& row : rows->rows) {
    const std::string full = db::ToText(row[1]);
    const size_t first = full.find_first_not_of(' ');
    const std::string cut = first == std::string::npos ? "" : full.substr(first, full.find_last_not_of(' ') - first + 1);
    if (cut == full) continue;
    ASSERT_TRUE(db::Exec("UPDATE folder SET full_name = ?, identifier = ? WHERE id = ?",
                         {db::V(cut), db::V(Md5Hex(cut)), row[0]}));
  }
}

inline void AsTwoVersionsBackWroteIt() {
  ASSERT_NO_FATAL_FAILURE(AsTheVersionBeforeWroteIt());
  ASSERT_TRUE(db::Exec("UPDATE kez_email_data SET server_facts = ''"));
  ASSERT_TRUE(db::Exec("UPDATE email_move_waiting SET road = ''"));
  ASSERT_TRUE(db::Exec("UPDATE pgp_key SET uids_taken_off = ''"));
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

inline void MessageAsTwoVersionsBackWroteIt(const std::string& message_id) {
  const std::string carries = "(message_id = ?1 OR substr(message_id, 1, length(?1) + 1) = ?1 || '>')";
  auto records = db::Exec("UPDATE kez_email_data SET server_facts = '' WHERE " + carries, {db::V(message_id)});
  ASSERT_TRUE(records) << records.error().message;
  if (*records == 0) {
    std::string keys;
    if (auto all = db::QueryRaw("SELECT message_id FROM kez_email_data", {}))
      for (const auto& row : all->rows) keys += " " + db::ToText(row[0]);
    FAIL() << "no content record carries " << message_id << "; the records' keys:" << keys;
  }
  ASSERT_TRUE(db::Exec("UPDATE email_move_waiting SET road = '', named_uid_validity = 0, named_uid = 0 WHERE email_id IN "
                       "(SELECT id FROM email WHERE " + carries + ")",
                       {db::V(message_id)}));
}

}  // namespace kez::testing
