// Refusals of copies into Sent.
#include "outgoing/sent_copy_refusal.h"

#include "db/database.h"
#include "outgoing/server_copies.h"

namespace kez::outgoing {

// Keeps one row per message, which the unique EmailId gives the upsert to conflict on.
// NoteCopyRefusal looks for the row before writing it, and the two readers turn a failed query
// into false.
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

namespace {

Result<bool> Noted(int64_t email_id) {
  return KEZ_TRY(db::QueryTotal("SELECT COUNT(*) AS total FROM sent_copy_refusal WHERE email_id = ?",
                                {db::V(email_id)})) > 0;
}

}  // namespace

Result<bool> NoteCopyRefusal(int64_t email_id, const std::string& reason) {
  // One copy job of a message runs at a time: nothing notes between the look and the write.
  const bool first = !KEZ_TRY(Noted(email_id));
  // On the right of SET, a bare reason is the row's old value, so the comparison still sees the
  // previous answer: refusals A, A, B leave times at 1, 2, then 1.
  KEZ_TRY(db::Exec(
      "INSERT INTO sent_copy_refusal (email_id, reason, times) VALUES (?, ?, 1) ON CONFLICT (email_id) DO UPDATE SET "
      "times = CASE WHEN reason = excluded.reason THEN times + 1 ELSE 1 END, reason = excluded.reason",
      {db::V(email_id), db::V(reason)}));
  return first;
}

// Only the latest reason counts: "[TOOBIG]" gives true, and a later "[OVERQUOTA]" replaces it and
// gives false.
bool EndedByRefusal(int64_t email_id) {
  auto rows = db::QueryRaw("SELECT reason FROM sent_copy_refusal WHERE email_id = ?", {db::V(email_id)});
  // std::get below would throw on a value that is not a string.
  if (!rows || rows->rows.empty() || !std::holds_alternative<std::string>(rows->rows[0][0])) return false;
  return RefusalCannotPass(std::get<std::string>(rows->rows[0][0]));
}

bool CopyRefused(int64_t email_id) {
  auto noted = Noted(email_id);
  return noted && *noted;
}

}  // namespace kez::outgoing
