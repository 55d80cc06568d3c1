// Refusals of copies into Sent.
#include "outgoing/sent_copy_refusal.h"

#include "db/database.h"

namespace kez::outgoing {

const db::Table<SentCopyRefusal>& SentCopyRefusal::Table() {
  using R = SentCopyRefusal;
  static const auto t = db::Table<R>("sent_copy_refusal")
                            .Col("Id", &R::Id)
                            .Col("EmailId", &R::EmailId, {.bigint = true})
                            .Col("Reason", &R::Reason)
                            .Col("Times", &R::Times)
                            .UniqueTogether({"EmailId"});
  return t;
}

Result<int> NoteSentCopyRefusal(int64_t email_id, const std::string& reason) {
  KEZ_TRY(db::Exec(
      "INSERT INTO sent_copy_refusal (email_id, reason, times) VALUES (?, ?, 1) ON CONFLICT (email_id) DO UPDATE SET "
      "times = CASE WHEN reason = excluded.reason THEN times + 1 ELSE 1 END, reason = excluded.reason",
      {db::V(email_id), db::V(reason)}));
  return static_cast<int>(
      KEZ_TRY(db::QueryTotal("SELECT times AS total FROM sent_copy_refusal WHERE email_id = ?", {db::V(email_id)})));
}

}  // namespace kez::outgoing
