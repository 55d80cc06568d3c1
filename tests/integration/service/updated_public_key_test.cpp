// A public key re-exported from a real GnuPG keyring through the key-export program, stored as the
// user's new active key and uploaded to the fake service for the current login.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#include "crypto/key_export.h"
#include "crypto/pgp_key.h"
#include "db/database.h"
#include "fixture.h"
#include "pgp/helper.h"
#include "service/current_login.h"
#include "store/kez_user.h"
#include "store/oauth_access_token.h"
#include "support/temp_database.h"
#include "support/tool_runner.h"

namespace kez::service::testing {
namespace {

namespace fs = std::filesystem;

using kez::testing::Sh;

// Runs the updated-key upload against a real keyring, a temporary database and the fake service,
// then checks what each of them holds afterwards. The suite generates one key pair in a temporary
// GnuPG home, and every test shares that home and its fingerprint. SetUp points GNUPGHOME at it,
// stores the login and user, and adds an active public and private row with outdated content, so
// an export from the keyring differs from what is stored. The uploader hook and the environment
// variable are process-wide, so TearDown has to undo both.
class UpdatedPublicKeyTest : public FakeServiceTest {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/kez-updated-key-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    fs::permissions(home_, fs::perms::owner_all);
    auto gen = Sh("gpg --homedir '" + home_.string() +
                  "' --batch --pinentry-mode loopback --passphrase '' --quick-gen-key "
                  "'Una Updated <una@example.org>' ed25519 default never");
    ASSERT_EQ(gen.status, 0) << gen.out;
    auto list = Sh("gpg --homedir '" + home_.string() + "' --batch --with-colons --list-keys una@example.org");
    size_t at = list.out.find("\nfpr:");
    ASSERT_NE(at, std::string::npos) << list.out;
    std::string line = list.out.substr(at + 1, list.out.find('\n', at + 1) - at - 1);
    // The colon listing puts empty fields between the tag and the value. Skipping the characters
    // f, p, r and colon lands on the first hex digit, because gpg prints fingerprints in upper
    // case and none of those digits is in the set.
    fingerprint_ = line.substr(line.find_first_not_of("fpr:"));
    fingerprint_ = fingerprint_.substr(0, fingerprint_.find(':'));
    ASSERT_EQ(fingerprint_.size(), 40u);
  }
  static void TearDownTestSuite() {
    kez::testing::RemoveGnupgHome(home_, home_);
  }

  void SetUp() override {
    FakeServiceTest::SetUp();
    // An ASSERT in the base SetUp returns only from that function, so the failure has to be tested
    // here before its state is used.
    if (HasFatalFailure()) return;
    ::setenv("GNUPGHOME", home_.c_str(), 1);
    db_ = std::make_unique<kez::testing::TempDatabase>("kez-updated-key");
    ASSERT_TRUE(db_->opened());
    ASSERT_TRUE(db::Register(store::OauthAccessToken::Table()));
    ASSERT_TRUE(db::Register(store::KezUser::Table()));
    ASSERT_TRUE(crypto::RegisterPgpKeyTable());
    ASSERT_TRUE(db::SyncSchema());
    StoreCurrentLogin(7, tokens);
    store::KezUser user;
    user.KezId = 7;
    user.PrimaryEmailAddress = "una@example.org";
    ASSERT_TRUE(store::AddKezUser(user));
    // The user's key pair as the store knows it: the public half is out of date.
    for (const char* type : {"public", "private"}) {
      crypto::PgpKey row;
      row.PgpKeyKezUserId = 7;
      row.ServerKeyId = 31;
      // Dropping the first 24 of the 40 hex digits leaves the last 16, which is the long key ID of
      // a version 4 key.
      row.KeyId = fingerprint_.substr(24);
      row.Fingerprint = fingerprint_;
      row.Content = std::string("-----BEGIN PGP ") + (type[1] == 'u' ? "PUBLIC" : "PRIVATE") + " KEY BLOCK-----\nold\n";
      row.KeyType = type;
      row.Purpose = "email";
      row.IsActive = 1;
      // The row is copied into the fixture after the insert, because the tests later find the
      // stored rows by the Id of these copies.
      ASSERT_TRUE(crypto::AddPgpKey(row));
      (type[1] == 'u' ? public_row_ : private_row_) = row;
    }
    crypto::SetNewKeyUploader(UploadNewKey);
  }
  void TearDown() override {
    crypto::SetNewKeyUploader(nullptr);
    store::ClearOauthAccessToken();
    db_.reset();
    ::unsetenv("GNUPGHOME");
    FakeServiceTest::TearDown();
  }

  std::vector<crypto::PgpKey> PublicRows() { return crypto::GetAllPGPKeysByKezUserId(7, "public", ""); }
  int ActivePublicKeyId() { return store::GetKezUserByKezId(7)->ActivePublicKeyId; }

  // Static because the suite hooks fill them once; generating a key for each test would be slow,
  // and no test changes the keyring.
  static inline fs::path home_;
  static inline std::string fingerprint_;
  crypto::KeyExportTool tool_{fs::path(KEZ_BINARY_DIR) / "install" / "kez-keyexport"};
  std::unique_ptr<kez::testing::TempDatabase> db_;
  crypto::PgpKey public_row_, private_row_;
};

TEST_F(UpdatedPublicKeyTest, ChangedKeyBecomesTheActiveUploadedKeyAndRenewedTokensAreKept) {
  fake->RejectNextAuthorized();  // the upload renews the tokens on the way
  auto done = crypto::UploadUpdatedPublicKey(public_row_, tool_);
  ASSERT_TRUE(done) << done.error().message;

  auto exported = tool_.GetPublicKeyContent(public_row_.KeyId);
  ASSERT_TRUE(exported) << exported.error().message;
  auto pair = pgp::VerifyPublicKey(*exported);
  ASSERT_TRUE(pair) << pair.error().message;
  EXPECT_EQ(pair->Fingerprint, fingerprint_);

  auto posts = fake->RequestsTo("POST", "keys");
  ASSERT_FALSE(posts.empty());
  // The last request is the one to inspect, since the first authorized call was set up to be
  // rejected and the upload had to be repeated with renewed tokens.
  auto body = nlohmann::json::parse(posts.back().body);
  EXPECT_EQ(body["key_type"], "public");
  EXPECT_EQ(body["purpose"], "email");
  EXPECT_EQ(body["key_id"], public_row_.KeyId);
  EXPECT_EQ(body["content"], *exported);
  EXPECT_EQ(posts.back().Header("Authorization"), "Bearer " + fake->CurrentTokens().access);

  auto rows = PublicRows();
  ASSERT_EQ(rows.size(), 2u);
  const crypto::PgpKey& fresh = rows[0];  // active first
  EXPECT_EQ(fresh.IsActive, 1);
  EXPECT_EQ(fresh.Content, *exported);
  EXPECT_EQ(fresh.Purpose, "email");
  EXPECT_EQ(fresh.PgpKeyKezUserId, 7);
  EXPECT_GT(fresh.ServerKeyId, 3000);  // the fake numbers new keys from 3001
  EXPECT_EQ(fresh.UploadedAt, 1704164645);  // 2024-01-02T03:04:05Z as the fake answers
  EXPECT_EQ(rows[1].Id, public_row_.Id);
  EXPECT_EQ(rows[1].IsActive, 0);
  EXPECT_GT(rows[1].RevokedAt, 0);
  // Replacing the public half must leave the private row active, although both rows carry the same
  // key ID.
  EXPECT_EQ(crypto::GetPgpKeyById(private_row_.Id)->IsActive, 1);
  EXPECT_EQ(ActivePublicKeyId(), fresh.Id);

  auto current = store::GetKezAPIAccessToken();
  EXPECT_EQ(current, std::make_pair(fake->CurrentTokens().access, fake->CurrentTokens().refresh));
  EXPECT_NE(current.first, tokens.access);
  auto stored = store::GetOauthAccessTokenByKezUserId(7);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->ServerToken, current.first);
}

TEST_F(UpdatedPublicKeyTest, UnchangedUnknownAndRefusedKeys) {
  // Exported once before the loop. It stays valid while the loop rebuilds the fixture, because the
  // keyring belongs to the suite and not to a single SetUp.
  auto exported = tool_.GetPublicKeyContent(public_row_.KeyId);
  ASSERT_TRUE(exported) << exported.error().message;
  struct Case {
    std::string name;
    std::string key_id;
    std::string content;
    std::function<void()> arrange;
    bool ok;
    size_t public_rows;  // afterwards
    bool new_active;     // the user's active public key is a new row
    size_t posts;
  };
  // An unchanged key succeeds with one row and no request. An unknown key ID fails before anything
  // is stored. A refusal with 422 comes after the new row has become active, so two rows and one
  // request remain even though the call reports failure.
  const std::vector<Case> cases = {
      {"same as stored", public_row_.KeyId, *exported, [] {}, true, 1, false, 0},
      {"not in the keyring", "0123456789ABCDEF", "old", [] {}, false, 1, false, 0},
      {"refused by the service", public_row_.KeyId, "old",
       [&] { fake->Override("POST", "keys", 422, R"({"error":"bad_key","error_description":"refused"})"); }, false,
       2, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh database, login and fake for each case; the fixture's TearDown ends the last.
    TearDown();
    SetUp();
    if (HasFatalFailure()) return;
    // Must follow SetUp, because the override has to land on the fake that this round uses; the
    // lambda reads the fixture's member when it is called.
    c.arrange();
    crypto::PgpKey key = public_row_;
    key.KeyId = c.key_id;
    // Only the struct handed to the call is changed. The database row keeps its old block, so the
    // first case is a no-op because of the content passed in.
    key.Content = c.content;
    auto done = crypto::UploadUpdatedPublicKey(key, tool_);
    EXPECT_EQ(done.has_value(), c.ok) << (done ? "" : done.error().message);
    auto rows = PublicRows();
    EXPECT_EQ(rows.size(), c.public_rows);
    EXPECT_EQ(fake->RequestsTo("POST", "keys").size(), c.posts);
    if (c.new_active) {
      ASSERT_EQ(rows.size(), 2u);
      EXPECT_EQ(rows[0].IsActive, 1);
      // Zero in both fields marks a key that is active locally but was never accepted by the
      // service.
      EXPECT_EQ(rows[0].ServerKeyId, 0);
      EXPECT_EQ(rows[0].UploadedAt, 0);
      EXPECT_EQ(ActivePublicKeyId(), rows[0].Id);
      EXPECT_NE(done.error().message.find("bad_key: refused"), std::string::npos);
    } else {
      EXPECT_EQ(rows[0].IsActive, 1);
      // SetUp never sets the user's active key ID, so it still reads 0 when nothing was replaced.
      EXPECT_EQ(ActivePublicKeyId(), 0);
    }
  }
}

}  // namespace
}  // namespace kez::service::testing
