// The per-account unread count query.
#include "store/unread_count.h"

#include "db/database.h"

namespace kez::store {

Result<int64_t> GetUnreadEmailTotal(int64_t email_account_id, int64_t kez_user_id) {
  // Copies of one message in several folders share message_id and collapse into one group, as
  // do messages of one sender with one sent time.
  static const std::string sql =
      "SELECT COUNT(*) AS total FROM ("
      " SELECT email.email_account_id FROM email"
      " JOIN kez_email_data ON kez_email_data.message_id = email.message_id"
      "  AND kez_email_data.email_account_id = ?"
      " JOIN email_account ON email_account.id = email.email_account_id"
      "  AND kez_email_data.to_email_address = email_account.email_account_email"
      " WHERE email_account.email_account_enabled = 1 AND email.is_read = 0 AND email.is_deleted = 0"
      "  AND email_account.email_account_kez_user_id = ? AND email_account.id = ?"
      " GROUP BY email.email_account_id, email.time_sent, kez_email_data.from_email_address)";
  return db::QueryTotal(sql, {db::V(email_account_id), db::V(kez_user_id), db::V(email_account_id)});
}

}  // namespace kez::store
