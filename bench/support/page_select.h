// The bare indexed SELECT of one page of a folder's conversation list: the yardstick the list
// benchmarks compare the store's queries and the formatted pages with.
#pragma once
#include <cstdint>

#include "db/database.h"

namespace kez::bench {

// The page rows alone, read straight from the folder's link index, newest first.
inline Result<db::RawRows> BarePageSelect(int64_t folder, int64_t account, int64_t page) {
  return db::QueryRaw(
      "SELECT kez_email_conversations.id, kez_email_conversations.conversation_id, "
      "kez_email_conversations.num_messages, kez_email_conversations.subject, "
      "kez_email_conversation_folders.latest_time_sent FROM kez_email_conversation_folders INNER JOIN "
      "kez_email_conversations ON (kez_email_conversations.id = kez_email_conversation_folders.conversation_id) "
      "WHERE kez_email_conversation_folders.folder_id = ? AND kez_email_conversation_folders.email_account_id = ? "
      "ORDER BY kez_email_conversation_folders.latest_time_sent DESC LIMIT ?,?",
      {db::V(folder), db::V(account), db::V(int64_t{0}), db::V(page)});
}

}  // namespace kez::bench
