// Service-held messages the user removed before any server took them.
#include "store/removed_held_message.h"

#include "db/database.h"

namespace kez::store {

// Keeps a set of (account, serial) pairs in which a row's presence is the whole answer: one
// function adds a pair, the other looks for it.
const db::Table<RemovedHeldMessage>& RemovedHeldMessage::Table() {
  using R = RemovedHeldMessage;
  static const auto t = db::Table<R>("removed_held_message")
                            .Col("Id", &R::Id)
                            .Col("EmailAccountId", &R::EmailAccountId, {.bigint = true})
                            .Col("KezMessageId", &R::KezMessageId)
                            .UniqueTogether({"EmailAccountId", "KezMessageId"});
  return t;
}

Status AddRemovedHeldMessage(int64_t account_id, const std::string& serial) {
  // The conflict target has to match the table's unique pair, or SQLite rejects the statement.
  // Adding a pair again changes nothing and still succeeds.
  KEZ_TRY(db::Exec("INSERT INTO removed_held_message (email_account_id, kez_message_id) VALUES (?, ?) "
                   "ON CONFLICT (email_account_id, kez_message_id) DO NOTHING",
                   {db::V(account_id), db::V(serial)}));
  return Ok();
}

Result<bool> HeldMessageRemoved(int64_t account_id, const std::string& serial) {
  const int64_t n = KEZ_TRY(db::QueryTotal(
      "SELECT COUNT(*) AS total FROM removed_held_message WHERE email_account_id = ? AND kez_message_id = ?",
      {db::V(account_id), db::V(serial)}));
  // A failed query has already returned its error, so false means only that no row was found.
  return n > 0;
}

}  // namespace kez::store
