// The store beneath the account tests: a database file with every table, and a service user
// whose password key pair encrypts the stored mail passwords and OAuth tokens.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "crypto/pgp_key.h"
#include "db/database.h"
#include "store/email_account.h"
#include "store/email_provider.h"
#include "store/email_settings.h"
#include "store/kez_user.h"
#include "store/register.h"
#include "store/secret_codec.h"

namespace kez::testing {

// `also_register`: the tables of another module the test needs beside the store's.
inline void OpenAccountStore(const std::filesystem::path& dir, int64_t kez_user,
                             const std::function<Status()>& also_register = nullptr) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  db::Close();
  ASSERT_TRUE(db::Open(dir / "t.sqlite"));
  ASSERT_TRUE(store::RegisterTables());
  ASSERT_TRUE(crypto::RegisterPgpKeyTable());
  ASSERT_TRUE(store::RegisterEmailProviderTables());
  if (also_register) {
    ASSERT_TRUE(also_register());
  }
  ASSERT_TRUE(db::SyncSchema());
  store::KezUser u;
  u.KezId = static_cast<int>(kez_user);
  u.FirstName = "Ann";
  u.LastName = "Lee";
  u.PrimaryEmailAddress = "ann@example.org";
  ASSERT_TRUE(store::AddKezUser(u));
  crypto::SetPasswordKeyPassphrase("");
  // OAuth tokens are sealed by the store with the same key pair, as start-up binds it.
  store::SetSecretCodec(crypto::EncryptEmailPassword, crypto::DecryptEmailPassword);
  ASSERT_TRUE(crypto::GeneratePgpKeyForPassword(kez_user, 2048));
}

// An enabled mail account of that user with a settings row reading mail from localhost:port;
// the caller fills the login fields of the row.
inline store::EmailSettings IncomingSettings(const std::string& address, int64_t kez_user, int port,
                                             const std::string& security) {
  store::EmailAccount a;
  a.EmailAccountEmail = address;
  a.EmailAccountKezUserId = static_cast<int>(kez_user);
  a.EmailAccountEnabled = 1;
  auto id = store::AddEmailAccount(a);
  EXPECT_TRUE(id);
  store::EmailSettings s;
  s.EmailAccountId = id ? *id : 0;
  s.EmailAddress = address;
  s.IncomingUsername = address;
  s.IncomingServerHost = "localhost";
  s.IncomingServerPort = port;
  s.IncomingSecurityType = security;
  s.IsAuthenticated = 1;
  return s;
}

}  // namespace kez::testing
