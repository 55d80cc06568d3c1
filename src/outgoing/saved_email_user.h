// Remembered recipient addresses (table saved_email_user): one row per service user and
// address as written, offered again by the contacts' address lookup.
#pragma once
#include <cstdint>
#include <string>

#include "db/entity.h"
#include "util/result.h"

namespace kez::outgoing {

struct SavedEmailUser {
  int64_t Id = 0;
  int KezUserId = 0;
  std::string EmailAddress;
  static const db::Table<SavedEmailUser>& Table();
};

Result<int64_t> AddSavedEmailUser(SavedEmailUser& row);
// The row of the user with exactly that address, or the data layer's no-row error.
Result<SavedEmailUser> GetSavedEmailUserByEmail(int64_t kez_user_id, const std::string& address);
// The existing row of the pair, else a new one (id 0: assigned by the database).
Result<SavedEmailUser> FirstOrCreateSavedEmailUser(int64_t id, int64_t kez_user_id, const std::string& address);

}  // namespace kez::outgoing
