// Fixture of the identity tests: the fake service, a fresh store with every table of the store
// and the key store, a logged-in user 7 holding the fake's tokens, and real OpenPGP keys
// (generated once per test program) for the addresses the tests use.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "accounts/account_setup.h"
#include "crypto/pgp_key.h"
#include "db/database.h"
#include "fixture.h"
#include "pgp/helper.h"
#include "service/kez_user_sync.h"
#include "store/email_account.h"
#include "store/kez_notification.h"
#include "store/kez_user.h"
#include "store/register.h"
#include "support/temp_database.h"

namespace kez::service::testing {

struct TestKey {
  std::string armored_public;
  std::string armored_private;
  std::string passphrase;
};

// A 2048-bit RSA key with one user id per address, locked with the passphrase.
inline TestKey MakeTestKey(const std::string& name, const std::vector<std::string>& addresses,
                           const std::string& passphrase) {
  std::vector<pgp::PGPKeyUid> uids;
  for (const auto& a : addresses) uids.push_back({name, "", a});
  auto m = pgp::helper::GenerateKey(pgp::ToJson(uids), passphrase, "rsa", 2048);
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().message);
  if (!m) return {};
  return {(*m)["PublicKey"], (*m)["PrivateKey"], passphrase};
}

inline const TestKey& AdaKey() {
  static const TestKey k = MakeTestKey("Ada Lovelace", {"ada@example.org"}, "ada pass");
  return k;
}
inline const TestKey& BobKey() {
  static const TestKey k = MakeTestKey("Bob Contact", {"bob@example.net"}, "");
  return k;
}

class IdentityTest : public FakeServiceTest {
 protected:
  void SetUp() override {
    FakeServiceTest::SetUp();
    if (HasFatalFailure()) return;
    db_ = std::make_unique<kez::testing::TempDatabase>("kez-identity");
    ASSERT_TRUE(db_->opened());
    ASSERT_TRUE(store::RegisterTables());
    ASSERT_TRUE(crypto::RegisterPgpKeyTable());
    ASSERT_TRUE(db::Register(store::KezNotification::Table()));
    ASSERT_TRUE(db::SyncSchema());
    // The friendship links belong to the contacts; the owner lookup reads only these two columns.
    ASSERT_TRUE(db::Exec("CREATE TABLE IF NOT EXISTS friendship (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                         "user_id INTEGER NOT NULL DEFAULT 0, friend_user_id INTEGER NOT NULL DEFAULT 0)"));
    login_ = StoreCurrentLogin(7, tokens);
    // As the program binds it: an account the service no longer lists goes with all it holds.
    SetEmailAccountRemover(accounts::RemoveEmailAccountData);
  }
  void TearDown() override {
    SetEmailAccountRemover(nullptr);
    crypto::SetKeyContentUploader(nullptr);
    crypto::SetKeyContentReader(nullptr);
    store::ClearOauthAccessToken();
    db_.reset();
    FakeServiceTest::TearDown();
  }

  // A local service user with one mail account and, when given, an active public key.
  static store::KezUser AddUserWithAccount(int kez_id, const std::string& address, int active_public_key = 0) {
    store::KezUser u;
    u.KezId = kez_id;
    u.ActivePublicKeyId = active_public_key;
    EXPECT_TRUE(store::AddKezUser(u));
    store::EmailAccount a;
    a.EmailAccountEmail = address;
    a.EmailAccountKezUserId = kez_id;
    EXPECT_TRUE(store::AddEmailAccount(a));
    return u;
  }
  static void Befriend(int64_t user_local_id, int64_t friend_local_id) {
    ASSERT_TRUE(db::Exec("INSERT INTO friendship (user_id, friend_user_id) VALUES (?, ?)",
                         {db::V(user_local_id), db::V(friend_local_id)}));
  }
  static int64_t Count(const std::string& sql) {
    auto n = db::QueryTotal(sql);
    EXPECT_TRUE(n) << (n ? "" : n.error().message);
    return n ? *n : -1;
  }
  // Every row of a table as text, for comparing the whole store before and after.
  static std::string Dump(const std::string& table) {
    auto rows = db::QueryRaw("SELECT * FROM " + table + " ORDER BY id");
    EXPECT_TRUE(rows) << (rows ? "" : rows.error().message);
    std::string out;
    if (!rows) return out;
    for (const auto& r : rows->rows) {
      for (const auto& v : r) out += db::ToText(v) + "|";
      out += "\n";
    }
    return out;
  }
  static std::string DumpIdentity() {
    std::string out;
    for (const char* t : {"kez_user", "email_account", "email_settings", "account_settings", "pgp_key", "social_media"}) {
      out += std::string(t) + ":\n" + Dump(t);
    }
    return out;
  }

  std::unique_ptr<kez::testing::TempDatabase> db_;
  store::OauthAccessToken login_;
};

// A service key record as JSON.
inline nlohmann::ordered_json KeyRecord(long long id, const std::string& content, bool active,
                                        const std::string& uploaded_at = "2024-01-02T03:04:05Z",
                                        const std::string& type = "public") {
  return {{"id", id},           {"active", active},        {"key_type", type},
          {"purpose", "email"}, {"key_id", "K" + std::to_string(id)}, {"content", content},
          {"time_to_live", 0},  {"uploaded_at", uploaded_at}};
}

}  // namespace kez::service::testing
