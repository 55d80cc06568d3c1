// Key store rows and the local password key pair over a real SQLite file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "crypto/pgp_key.h"
#include "pgp/helper.h"
#include "pgp/key_cache.h"
#include "db/database.h"
#include "pgp/key.h"
#include "store/email_account.h"
#include "store/kez_user.h"

namespace kez::crypto {
namespace {

// One database file for the whole suite (connections are per thread and outlive a test);
// every test starts from empty tables.
class KeyStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::filesystem::temp_directory_path() / ("kez-pgpkey-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    db::Close();
    ASSERT_TRUE(db::Open(dir_ / "t.sqlite"));
    ASSERT_TRUE(db::Register(store::KezUser::Table()));
    ASSERT_TRUE(db::Register(store::EmailAccount::Table()));
    ASSERT_TRUE(RegisterPgpKeyTable());
    ASSERT_TRUE(db::SyncSchema());
  }
  static void TearDownTestSuite() {
    db::Close();
    std::filesystem::remove_all(dir_);
  }
  void SetUp() override {
    ASSERT_TRUE(db::Exec("DELETE FROM pgp_key"));
    ASSERT_TRUE(db::Exec("DELETE FROM kez_user"));
    SetPasswordKeyPassphrase("");
    store::KezUser u;
    u.KezId = 42;
    u.FirstName = "Ann";
    u.LastName = "Lee";
    u.PrimaryEmailAddress = "ann@example.org";
    ASSERT_TRUE(store::AddKezUser(u));
  }
  static inline std::filesystem::path dir_;
  int64_t Rows(int64_t user) { return *db::Count<PgpKey>({{"PgpKeyKezUserId", db::V(user)}}); }
};

// The one test that lets a first use make the pair at its real size; the others make a smaller
// pair first to keep generation quick.
TEST_F(KeyStoreTest, FirstEncryptionCreatesOnePairAndSecretsRoundTrip) {
  for (const std::string secret : {"imap password", "", "ünïcode \r\n secret"}) {
    auto enc = EncryptEmailPassword(42, secret);
    ASSERT_TRUE(enc) << enc.error().message;
    EXPECT_NE(enc->find("-----BEGIN PGP MESSAGE-----"), std::string::npos);
    EXPECT_EQ(enc->find(secret.empty() ? "\x01" : secret), std::string::npos);
    auto dec = DecryptEmailPassword(42, *enc);
    ASSERT_TRUE(dec) << dec.error().message;
    EXPECT_EQ(*dec, secret);
  }
  EXPECT_EQ(Rows(42), 2);
  auto pub = GetAllPGPKeysByKezUserId(42, "public", "password");
  auto priv = GetAllPGPKeysByKezUserId(42, "private", "password");
  ASSERT_EQ(pub.size(), 1u);
  ASSERT_EQ(priv.size(), 1u);
  EXPECT_EQ(pub[0].KeyId, priv[0].KeyId);
  EXPECT_EQ(pub[0].Fingerprint, priv[0].Fingerprint);
  EXPECT_EQ(pub[0].IsActive, 1);
  // The stored private half is locked (under the empty default passphrase).
  auto key = pgp::NewKeyFromArmored(priv[0].Content);
  ASSERT_TRUE(key);
  EXPECT_TRUE(*key->IsLocked());
  // RSA 4096: the public form (two keys, two self-signatures) is about 2.2 KB; 2048 gives 1.1 KB.
  auto public_key = pgp::NewKeyFromArmored(pub[0].Content);
  ASSERT_TRUE(public_key);
  EXPECT_GT(public_key->Serialize().size(), 1800u);
  // The pair is the user's alone.
  EXPECT_TRUE(GetAllPGPKeysByKezUserId(43, "private", "password").empty());
  EXPECT_TRUE(GetAllPGPKeysByKezUserId(43, "public", "password").empty());
}

TEST_F(KeyStoreTest, PassphraseSettingLocksThePair) {
  SetPasswordKeyPassphrase("install secret");
  ASSERT_TRUE(GeneratePgpKeyForPassword(42, 2048));
  auto enc = EncryptEmailPassword(42, "pw");
  ASSERT_TRUE(enc);
  EXPECT_EQ(*DecryptEmailPassword(42, *enc), "pw");
  ASSERT_GT(pgp::GetKeyCacheStats().unlocked_kept, 0u);
  // A new passphrase forgets every key the old one opened.
  SetPasswordKeyPassphrase("");
  EXPECT_EQ(pgp::GetKeyCacheStats().unlocked_kept, 0u);
  auto wrong = DecryptEmailPassword(42, *enc);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().message.starts_with("pgp: error in unlocking key")) << wrong.error().message;
  SetPasswordKeyPassphrase("install secret");
  uint64_t unlocks = pgp::GetKeyCacheStats().unlocks;
  EXPECT_EQ(*DecryptEmailPassword(42, *enc), "pw");
  EXPECT_EQ(pgp::GetKeyCacheStats().unlocks, unlocks + 1);
}

TEST_F(KeyStoreTest, MissingUserOrPair) {
  auto enc = EncryptEmailPassword(7, "pw");
  ASSERT_FALSE(enc);
  EXPECT_EQ(enc.error().message, "user not found in DB.");
  EXPECT_EQ(Rows(7), 0);
  // Decryption never creates a pair: stored secrets are not orphaned silently.
  auto dec = DecryptEmailPassword(42, "-----BEGIN PGP MESSAGE-----\n\n-----END PGP MESSAGE-----\n");
  ASSERT_FALSE(dec);
  EXPECT_EQ(dec.error().message, "No pgp key found");
  EXPECT_EQ(Rows(42), 0);
}

TEST_F(KeyStoreTest, ConcurrentFirstUsesMakeOnePair) {
  std::vector<std::jthread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      if (GeneratePgpKeyForPassword(42, 2048) && EncryptEmailPassword(42, "x")) ++ok;
    });
  threads.clear();
  EXPECT_EQ(ok.load(), 4);
  EXPECT_EQ(Rows(42), 2);
}

// What a kill or a failed write between the pair's two rows leaves: a half pair is replaced by a
// whole one before anything is encrypted to it, and a failed write leaves no half behind.
TEST_F(KeyStoreTest, HalfAPasswordPairIsReplacedAndAFailedWriteLeavesNoHalf) {
  struct Case {
    const char* name;
    const char* lost;  // the half taken away by SQL
  };
  for (const Case& c : {Case{"private half lost", "private"}, Case{"public half lost", "public"}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db::Exec("DELETE FROM pgp_key"));
    ASSERT_TRUE(GeneratePgpKeyForPassword(42, 2048));
    auto lost_secret = EncryptEmailPassword(42, "before the kill");
    ASSERT_TRUE(lost_secret);
    ASSERT_TRUE(db::Exec(std::string("DELETE FROM pgp_key WHERE key_type = '") + c.lost + "'"));
    ASSERT_TRUE(GeneratePgpKeyForPassword(42, 2048));
    EXPECT_EQ(Rows(42), 2);
    EXPECT_EQ(*db::Count<PgpKey>({{"KeyType", db::V("private")}}), 1);
    auto sealed = EncryptEmailPassword(42, "after the kill");
    ASSERT_TRUE(sealed) << sealed.error().message;
    auto opened = DecryptEmailPassword(42, *sealed);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(*opened, "after the kill");
    // What was sealed to the lost pair fails (and is asked for again), never opens as something.
    EXPECT_FALSE(DecryptEmailPassword(42, *lost_secret));
  }

  // The private row cannot be written: no public half stays to encrypt secrets to.
  ASSERT_TRUE(db::Exec("DELETE FROM pgp_key"));
  ASSERT_TRUE(db::Exec("CREATE TEMP TRIGGER full_disk BEFORE INSERT ON pgp_key WHEN NEW.key_type = 'private' "
                       "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END"));
  auto refused = GeneratePgpKeyForPassword(42, 2048);
  ASSERT_TRUE(db::Exec("DROP TRIGGER full_disk"));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("disk is full"), std::string::npos) << refused.error().message;
  EXPECT_EQ(Rows(42), 0);
  ASSERT_TRUE(GeneratePgpKeyForPassword(42, 2048));
  EXPECT_EQ(Rows(42), 2);
}

TEST_F(KeyStoreTest, ReadersAndDeactivation) {
  auto add = [](int user, const char* type, const char* purpose, int active, int server_id) {
    PgpKey k;
    k.PgpKeyKezUserId = user;
    k.KeyType = type;
    k.Purpose = purpose;
    k.IsActive = active;
    k.ServerKeyId = server_id;
    k.KeyId = "K" + std::to_string(server_id);
    EXPECT_TRUE(AddPgpKey(k));
    return k;
  };
  add(42, "public", "email", 0, 1);
  add(42, "public", "email", 1, 2);
  add(42, "public", "password", 1, 3);
  add(42, "private", "email", 1, 4);
  add(43, "public", "email", 1, 5);
  auto both = GetAllPGPKeysByKezUserId(42, "public", "");
  ASSERT_EQ(both.size(), 3u);
  EXPECT_EQ(both[0].IsActive, 1);
  EXPECT_EQ(both[1].IsActive, 1);
  EXPECT_EQ(both[2].IsActive, 0);
  EXPECT_EQ(GetAllPGPKeysByKezUserId(42, "public", "email").size(), 2u);
  EXPECT_EQ(GetPgpKeyByServerId(4)->KeyType, "private");
  EXPECT_FALSE(GetPgpKeyByServerId(99).has_value());

  ASSERT_TRUE(DisableAllActivePgpKeys(42, "public"));
  for (const auto& k : GetAllPGPKeysByKezUserId(42, "public", "")) {
    SCOPED_TRACE(k.KeyId);
    EXPECT_EQ(k.IsActive, 0);
    // Only a row that was in use is stamped; the one inactive already is left as it was.
    if (k.ServerKeyId == 1) EXPECT_EQ(k.RevokedAt, 0);
    else EXPECT_GT(k.RevokedAt, 0);
  }
  EXPECT_EQ(GetAllPGPKeysByKezUserId(42, "private", "")[0].IsActive, 1);
  ASSERT_TRUE(DisableAllActivePgpKeys(42, ""));
  EXPECT_EQ(GetAllPGPKeysByKezUserId(42, "private", "")[0].IsActive, 0);
  EXPECT_EQ(GetAllPGPKeysByKezUserId(43, "public", "")[0].IsActive, 1);
}

// Rows an earlier version wrote take the mark of a key once in use only on evidence of use: that
// version stamped revoked_at on every row of the user at every key change, so a stamp shows none.
TEST_F(KeyStoreTest, RowsFromBeforeTheMarkAreMarkedOnlyOnEvidenceOfUse) {
  struct Case {
    const char* name;
    const char* type;
    const char* purpose;
    int active;
    const char* fingerprint;
    int server_key_id;
    int64_t uploaded_at;
    const char* uids;
    int was_active;
  } cases[] = {
      {"in use", "private", "email", 1, "F1", 0, 0, "", 1},
      {"the password pair, deactivated by a key change", "public", "password", 0, "F0", 0, 0, "", 1},
      {"a cut import's private row, stamped by a later key change", "private", "email", 0, "F2", 0, 0, "", 0},
      {"a cut import's public row, stamped by a later key change", "public", "email", 0, "F2", 0, 0, "", 0},
      {"a replaced key's private row", "private", "email", 0, "F3", 0, 0, R"(["a@mail.test"])", 1},
      {"a replaced key's public row, published from here", "public", "email", 0, "f3", 11, 1690000000, "", 1},
      {"a refused generation's private row", "private", "email", 0, "F4", 0, 0, R"(["a@mail.test"])", 0},
      {"a refused generation's public row", "public", "email", 0, "F4", 0, 0, "", 0},
      {"the key tool's secret of a published public key", "private", "email", 0, "F5", 0, 0, "", 0},
      {"a public key published from here", "public", "email", 0, "F5", 12, 1690000000, "", 1},
      {"a backed-up private key", "private", "email", 0, "F6", 13, 1690000000, "", 1},
      {"a key sync's record, never in use here", "public", "email", 0, "F7", 14, 0, "", 0},
  };
  std::vector<int64_t> ids;
  for (const auto& c : cases) {
    PgpKey k;
    k.PgpKeyKezUserId = 42;
    k.KeyType = c.type;
    k.Purpose = c.purpose;
    k.IsActive = c.active;
    k.Fingerprint = c.fingerprint;
    k.KeyId = c.fingerprint;
    k.ServerKeyId = c.server_key_id;
    k.UploadedAt = c.uploaded_at;
    k.Uids = c.uids;
    ASSERT_TRUE(AddPgpKey(k));
    ids.push_back(k.Id);
  }
  // What the earlier version's last key change left, and its table without the mark.
  ASSERT_TRUE(db::Exec("UPDATE pgp_key SET revoked_at = 1700000000 WHERE is_active = 0"));
  ASSERT_TRUE(db::Exec("ALTER TABLE pgp_key DROP COLUMN was_active"));
  const auto file = db::CurrentPath();
  db::Close();
  ASSERT_TRUE(db::Open(file));
  ASSERT_TRUE(db::Register(store::KezUser::Table()));
  ASSERT_TRUE(RegisterPgpKeyTable());
  ASSERT_TRUE(db::SyncSchema());
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto row = GetPgpKeyById(ids[i]);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->WasActive, cases[i].was_active);
  }
}

// A public row read by a reference takes a new text only of its own key, and only that goes to
// its service record; a row never published is stored only. What the row holds of its key stays:
// a text brought from an older copy of the key changes nothing, and one that adds while lacking
// what the row holds is merged with it. What the record holds now stays too (read before the
// update): where it cannot be read, the row takes the text and nothing is sent.
TEST_F(KeyStoreTest, ExportContentWritesOnlyTheRowsOwnKey) {
  auto own = pgp::GenerateKey("Own Key", "own@example.org", 2048), other = pgp::GenerateKey("Other Key", "other@example.org", 2048);
  ASSERT_TRUE(own && other);
  auto own_pub = own->GetArmoredPublicKey(), other_pub = other->GetArmoredPublicKey();
  ASSERT_TRUE(own_pub && other_pub);
  auto locked = own->Lock("own pass");
  ASSERT_TRUE(locked);
  auto renamed = locked->AddUids("own pass", {{"Own Key", "", "second@example.org"}});
  ASSERT_TRUE(renamed) << renamed.error().message;
  const std::string own_new = *renamed->GetArmoredPublicKey();
  ASSERT_NE(own_new, *own_pub);
  // Elsewhere the key took a third user id instead of the second.
  auto elsewhere = locked->AddUids("own pass", {{"Own Key", "", "third@example.org"}});
  ASSERT_TRUE(elsewhere) << elsewhere.error().message;
  const std::string own_elsewhere = *elsewhere->GetArmoredPublicKey();
  struct Case {
    const char* name;
    int server_key_id;
    std::string held, written;
    bool stored, sent;
    std::vector<std::string> emails;  // of the text stored and sent; none: the text written as given
    std::string record = "";          // the record's text at the service; empty: what the row holds
    long record_status = 200;         // how the service answers its read
  } cases[] = {
      {"the row's own key, published", 77, *own_pub, own_new, true, true, {}},
      {"the row's own key, never published", 0, *own_pub, own_new, true, false, {}},
      {"another key", 77, *own_pub, *other_pub, false, false, {}},
      {"no key at all", 77, *own_pub, "new content", false, false, {}},
      {"an older text of the row's key", 77, own_new, *own_pub, false, false, {}},
      {"a text that adds, lacking what the row holds", 77, own_elsewhere, own_new, true, true,
       {"own@example.org", "second@example.org", "third@example.org"}},
      {"another device's user id in the record", 77, *own_pub, own_new, true, true,
       {"own@example.org", "second@example.org", "third@example.org"}, own_elsewhere},
      {"the record cannot be read", 77, *own_pub, own_new, true, false, {}, "", 503},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PgpKey k;
    k.PgpKeyKezUserId = 42;
    k.ServerKeyId = c.server_key_id;
    k.KeyType = "public";
    k.Fingerprint = own->FingerPrint();
    k.KeyId = own->KeyIdString();
    k.Content = c.held;
    ASSERT_TRUE(AddPgpKey(k));
    std::string sent;
    int64_t sent_id = 0;
    SetKeyContentUploader([&](int64_t id, const std::string& body) {
      sent_id = id;
      sent = body;
      return std::pair<long, std::string>{404, "unknown key"};
    });
    SetKeyContentReader([&](int64_t id) {
      EXPECT_EQ(id, 77);
      return std::pair<long, std::string>{c.record_status, c.record.empty() ? c.held : c.record};
    });
    EXPECT_EQ(ExportContent(k, c.written), c.stored);
    SetKeyContentUploader(nullptr);
    SetKeyContentReader(nullptr);
    const std::string content = GetPgpKeyById(k.Id)->Content;
    if (c.emails.empty()) {
      EXPECT_EQ(content, c.stored ? c.written : c.held);
    } else {
      auto merged = pgp::VerifyPublicKey(content);
      ASSERT_TRUE(merged) << merged.error().message;
      auto emails = nlohmann::json::parse(merged->UidEmails).get<std::vector<std::string>>();
      std::sort(emails.begin(), emails.end());
      EXPECT_EQ(emails, c.emails);
    }
    EXPECT_EQ(sent_id, c.sent ? 77 : 0);
    const std::string expected_body = c.sent ? nlohmann::json{{"content", content}}.dump() : "";
    EXPECT_EQ(sent, expected_body);
  }
}

// What a private row keeps of a key the user brings: never secret material in the clear.
TEST(PrivateKeyContent, ProtectedTextKeptAsGivenOpenKeyStoredLocked) {
  auto open = pgp::GenerateKey("Brought Key", "brought@example.org", 2048);
  ASSERT_TRUE(open) << open.error().message;
  auto locked = open->Lock("their pass");
  ASSERT_TRUE(locked);

  // A protected armored key is kept byte for byte (headers and all), whatever passphrase comes.
  std::string given = "\n" + locked->Armor();
  auto kept = PrivateKeyContentToStore(given, "their pass");
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_EQ(*kept, given);

  struct Case {
    const char* name;
    std::string text, passphrase;
  } cases[] = {
      {"open armored key", open->Armor(), "typed pass"},
      {"open key with an empty passphrase", open->Armor(), ""},
      {"open binary key", open->Serialize(), "typed pass"},
      {"protected binary key", locked->Serialize(), "their pass"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stored = PrivateKeyContentToStore(c.text, c.passphrase);
    ASSERT_TRUE(stored) << stored.error().message;
    EXPECT_TRUE(stored->starts_with("-----BEGIN PGP PRIVATE KEY BLOCK-----\n")) << *stored;
    auto back = pgp::NewKeyFromArmored(*stored);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->FingerPrint(), open->FingerPrint());
    EXPECT_TRUE(*back->IsLocked());
    EXPECT_TRUE(back->Unlock(c.passphrase).has_value());
    EXPECT_FALSE(back->Unlock(c.passphrase + "x").has_value());
  }

  auto pub = open->GetArmoredPublicKey();
  ASSERT_TRUE(pub);
  auto refused = PrivateKeyContentToStore(*pub, "p");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Not a private key");
  EXPECT_FALSE(PrivateKeyContentToStore("no key here", "p").has_value());
}

}  // namespace
}  // namespace kez::crypto
