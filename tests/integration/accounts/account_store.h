// The store beneath the account tests: a database file with every table, and a service user
// whose password key pair encrypts the stored mail passwords.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>

#include "crypto/pgp_key.h"
#include "db/database.h"
#include "store/kez_user.h"
#include "store/register.h"

namespace kez::testing {

inline void OpenAccountStore(const std::filesystem::path& dir, int64_t kez_user) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  db::ResetForTests();
  ASSERT_TRUE(db::Open(dir / "t.sqlite"));
  ASSERT_TRUE(store::RegisterTables());
  ASSERT_TRUE(crypto::RegisterPgpKeyTable());
  ASSERT_TRUE(db::SyncSchema());
  store::KezUser u;
  u.KezId = static_cast<int>(kez_user);
  u.FirstName = "Ann";
  u.LastName = "Lee";
  u.PrimaryEmailAddress = "ann@example.org";
  ASSERT_TRUE(store::AddKezUser(u));
  crypto::SetPasswordKeyPassphrase("");
  ASSERT_TRUE(crypto::GeneratePgpKeyForPassword(kez_user, 2048));
}

}  // namespace kez::testing
