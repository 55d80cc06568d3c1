// Remembered recipient addresses.
#include "outgoing/saved_email_user.h"

namespace kez::outgoing {

// Maps remembered addresses to their table and finds or adds the row for a user and address. The
// table description is built once, on first use, and its index covers the two columns the lookup
// filters on.
const db::Table<SavedEmailUser>& SavedEmailUser::Table() {
  using S = SavedEmailUser;
  static const auto t = db::Table<S>("saved_email_user")
                            .Col("Id", &S::Id)
                            .Col("KezUserId", &S::KezUserId)
                            .Col("EmailAddress", &S::EmailAddress, {.size = 128})
                            .Index({"KezUserId", "EmailAddress"});
  return t;
}

Result<int64_t> AddSavedEmailUser(SavedEmailUser& row) { return db::Add(row); }

Result<SavedEmailUser> GetSavedEmailUserByEmail(int64_t kez_user_id, const std::string& address) {
  return db::GetFirst<SavedEmailUser>({{"KezUserId", db::V(kez_user_id)}, {"EmailAddress", db::V(address)}});
}

Result<SavedEmailUser> FirstOrCreateSavedEmailUser(int64_t id, int64_t kez_user_id, const std::string& address) {
  auto found = GetSavedEmailUserByEmail(kez_user_id, address);
  if (found) return found;
  // Absence can show as the error kind or as the no-row message, so both are tested. Other errors
  // are returned, since inserting after a failed read could duplicate an existing row.
  if (found.error().kind != ErrorKind::NotFound && found.error().message != db::kNoRowError) return Fail(found.error());
  SavedEmailUser row;
  row.Id = id;
  row.KezUserId = static_cast<int>(kez_user_id);
  row.EmailAddress = address;
  KEZ_TRY(AddSavedEmailUser(row));
  return row;
}

}  // namespace kez::outgoing
