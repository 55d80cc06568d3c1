// Key synchronisation against real keys and the fake service: the public keys a user record
// lists, the private key the service keeps, and the user ids of the user's own key pair.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "identity_fixture.h"
#include "pgp/helper.h"
#include "service/api_json.h"
#include "service/current_login.h"
#include "service/key_sync.h"
#include "store/account_settings.h"
#include "store/email_account.h"
#include "store/kez_user.h"
#include "store/secret_codec.h"
#include "support/earlier_store.h"
#include "support/fake_clock.h"
#include "support/push_recorder.h"
#include "support/tool_runner.h"

namespace kez::service::testing {
namespace {

using nlohmann::ordered_json;

std::vector<model::PgpKey> Keys(const ordered_json& list) {
  std::vector<model::PgpKey> out;
  json::Decode(list.dump(), out);
  return out;
}

// The public key of a test key in another text: the same key material and fingerprint, with one
// more user id signed by the key.
std::string WithAnotherUserId(const TestKey& k) {
  auto changed = pgp::AddUids(k.armored_private, k.passphrase,
                              pgp::ToJson(std::vector<pgp::PGPKeyUid>{{"Another Name", "", "another@example.com"}}));
  EXPECT_TRUE(changed) << (changed ? "" : changed.error().message);
  if (!changed) return "";
  EXPECT_EQ(changed->Fingerprint, pgp::VerifyPublicKey(k.armored_public)->Fingerprint);
  return changed->PublicKey;
}

// The same key as sq writes it: its packets sorted (user ids by their text), where gpg and this
// program keep the order they came in.
std::string InSqOrder(const std::string& armored) {
  auto sorted = kez::testing::Sh("sq keyring merge", armored);
  EXPECT_EQ(sorted.status, 0) << sorted.out;
  EXPECT_NE(sorted.out, armored);
  return sorted.out;
}

class KeySyncTest : public IdentityTest {
 protected:
  void SetUp() override {
    IdentityTest::SetUp();
    if (HasFatalFailure()) return;
    user_.KezId = 41;
    ASSERT_TRUE(store::AddKezUser(user_));
  }
  int ActiveId() { return store::GetKezUserByKezId(41)->ActivePublicKeyId; }
  int64_t StoredId(int server_id) {
    auto k = crypto::GetPgpKeyByServerId(server_id);
    return k ? k->Id : 0;
  }
  store::KezUser user_;
};

TEST_F(KeySyncTest, PublicKeysAreStoredOnceAndTheLastActiveOneWins) {
  // A key this device uploaded itself whose answer was lost: stored without a service id.
  crypto::PgpKey own;
  own.PgpKeyKezUserId = 41;
  own.KeyType = "public";
  own.Content = BobKey().armored_public;
  own.Fingerprint = pgp::VerifyPublicKey(own.Content)->Fingerprint;
  ASSERT_TRUE(crypto::AddPgpKey(own));
  // A key stored under service id 80 with older content: never rewritten.
  crypto::PgpKey known;
  known.PgpKeyKezUserId = 41;
  known.ServerKeyId = 80;
  known.KeyType = "public";
  known.Content = "KNOWN";
  ASSERT_TRUE(crypto::AddPgpKey(known));

  // Bob's key as it stands after another device gave it a user id.
  const std::string bob_renamed = WithAnotherUserId(BobKey());
  struct Row {
    const char* name;
    ordered_json keys;
    int64_t active;     // expected ActivePublicKeyId afterwards (negative: the row stored for that service id)
    int64_t key_rows;   // pgp_key rows afterwards
  };
  const std::vector<Row> rows = {
      {"bad upload time is skipped even when active",
       ordered_json::array({KeyRecord(90, AdaKey().armored_public, true, "yesterday")}), 0, 2},
      {"empty upload time is skipped", ordered_json::array({KeyRecord(90, AdaKey().armored_public, true, "")}), 0, 2},
      {"content that is no key is skipped", ordered_json::array({KeyRecord(90, "not a key", true)}), 0, 2},
      {"known service id activates without rewriting",
       ordered_json::array({KeyRecord(80, AdaKey().armored_public, true, "junk")}), known.Id, 2},
      {"the record the service made of an own upload is its record and activates it, no second row",
       ordered_json::array({KeyRecord(85, BobKey().armored_public, true)}), own.Id, 2},
      {"inactive new key is stored but not made active",
       ordered_json::array({KeyRecord(90, AdaKey().armored_public, false)}), own.Id, 3},
      {"last active of the list wins",
       ordered_json::array({KeyRecord(85, BobKey().armored_public, true), KeyRecord(80, "x", true),
                            KeyRecord(90, "y", false)}),
       known.Id, 3},
      {"a second record of a key held already adds no row and moves nothing",
       ordered_json::array({KeyRecord(86, BobKey().armored_public, true)}), known.Id, 3},
      {"a second record of a key held, in a text that adds, is merged into the key's row and followed",
       ordered_json::array({KeyRecord(87, bob_renamed, true)}), own.Id, 3},
      {"the same key in another packet order adds no row and moves nothing",
       ordered_json::array({KeyRecord(80, "x", true), KeyRecord(88, InSqOrder(bob_renamed), true)}), known.Id, 3},
      {"an older text of a key held, marked active, adds no row and moves nothing",
       ordered_json::array({KeyRecord(80, "x", true), KeyRecord(89, BobKey().armored_public, true)}), known.Id, 3},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto user = *store::GetKezUserByKezId(41);
    SyncPGPKeys(user, Keys(row.keys));
    if (row.active < 0) ASSERT_NE(StoredId(static_cast<int>(-row.active)), 0) << "not stored";
    EXPECT_EQ(ActiveId(), row.active < 0 ? StoredId(static_cast<int>(-row.active)) : row.active);
    EXPECT_EQ(Count("SELECT COUNT(*) AS total FROM pgp_key"), row.key_rows);
  }
  EXPECT_EQ(crypto::GetPgpKeyById(known.Id)->Content, "KNOWN");
  EXPECT_EQ(crypto::GetPgpKeyById(own.Id)->ServerKeyId, 85) << "the own upload takes the record's id";
  // The key's row keeps what it took: neither text adds to the other.
  const std::string own_text = crypto::GetPgpKeyById(own.Id)->Content;
  EXPECT_EQ(pgp::KeyTextAdds(own_text, bob_renamed).value_or(true), false) << "the key's row keeps what it took";
  EXPECT_EQ(pgp::KeyTextAdds(bob_renamed, own_text).value_or(true), false) << "the key's row keeps what it took";
  auto stored = crypto::GetPgpKeyByServerId(90);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Content, AdaKey().armored_public);
  EXPECT_EQ(stored->IsActive, 0);
  EXPECT_EQ(stored->KeyId, "K90");
  EXPECT_FALSE(stored->Fingerprint.empty());
}

// Mail to the user's active public key has to open with the private key he has in use: a key
// the service marks active moves the reference only when it is that key, or when the user has
// no private key here at all (a contact). A key whose private half is here but inactive (a pair
// the service took whose activation did not finish) is kept inactive and moves nothing.
TEST_F(KeySyncTest, TheActivePublicKeyFollowsOnlyTheKeyInUseHere) {
  const std::string ada_fp = pgp::VerifyPublicKey(AdaKey().armored_public)->Fingerprint;
  const std::string bob_fp = pgp::VerifyPublicKey(BobKey().armored_public)->Fingerprint;
  ASSERT_FALSE(ada_fp.empty());
  auto add_private = [](const std::string& fingerprint, int active) {
    crypto::PgpKey k;
    k.PgpKeyKezUserId = 41;
    k.KeyType = "private";
    k.Purpose = "email";
    k.Fingerprint = fingerprint;
    k.IsActive = active;
    k.Content = "PRIVATE " + fingerprint;
    EXPECT_TRUE(crypto::AddPgpKey(k));
    return k.Id;
  };
  struct Row {
    const char* name;
    std::function<int64_t()> arrange;  // the private rows; answers the id the user's reference names
    std::string listed;                // the public key the service marks active
    bool follows;
  };
  const std::vector<Row> rows = {
      {"the key in use", [&] { return add_private(ada_fp, 1); }, AdaKey().armored_public, true},
      {"another key than the one in use", [&] { return add_private(ada_fp, 1); }, BobKey().armored_public, false},
      {"a pair whose private half is here inactive",
       [&] {
         add_private(bob_fp, 0);
         return int64_t{0};
       },
       BobKey().armored_public, false},
      {"no private key here", [] { return int64_t{0}; }, BobKey().armored_public, true},
      {"the key in use, held in another text under another record",
       [&] {
         crypto::PgpKey held;
         held.PgpKeyKezUserId = 41;
         held.KeyType = "public";
         held.Purpose = "email";
         held.Fingerprint = ada_fp;
         held.ServerKeyId = 94;
         held.Content = AdaKey().armored_public;
         EXPECT_TRUE(crypto::AddListedPgpKey(held));
         return add_private(ada_fp, 1);
       },
       WithAnotherUserId(AdaKey()), true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(db::Exec("DELETE FROM pgp_key"));
    auto user = *store::GetKezUserByKezId(41);
    user.ActivePublicKeyId = 0;
    user.ActivePrivateKeyId = static_cast<int>(row.arrange());
    ASSERT_TRUE(store::UpdateKezUserById(user));
    SyncPGPKeys(user, Keys(ordered_json::array({KeyRecord(95, row.listed, true)})));
    // The user's one public row of the listed key: stored for the record, or the one he held.
    const std::string listed_fp = pgp::VerifyPublicKey(row.listed)->Fingerprint;
    auto of_key = crypto::PublicRowsOfKey(41, listed_fp);
    ASSERT_TRUE(of_key && of_key->size() == 1u);
    auto stored = crypto::GetPgpKeyById(of_key->front().Id);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(crypto::HoldsKeyText(*stored, row.listed));
    EXPECT_EQ(stored->IsActive, row.follows ? 1 : 0);
    EXPECT_EQ(ActiveId(), row.follows ? stored->Id : 0);
    // Known already (by service id), the key is judged the same way.
    SyncPGPKeys(user, Keys(ordered_json::array({KeyRecord(95, row.listed, true)})));
    EXPECT_EQ(ActiveId(), row.follows ? stored->Id : 0);
  }
}

TEST_F(KeySyncTest, ActiveKeyLookupsFollowTheUsersIds) {
  auto user = *store::GetKezUserByKezId(41);
  EXPECT_FALSE(GetActivePublicKey(user));
  EXPECT_FALSE(GetActivePrivateKey(user));
  crypto::PgpKey pub, priv;
  pub.Content = "PUB";
  priv.Content = "PRIV";
  ASSERT_TRUE(crypto::AddPgpKey(pub));
  ASSERT_TRUE(crypto::AddPgpKey(priv));
  user.ActivePublicKeyId = static_cast<int>(pub.Id);
  user.ActivePrivateKeyId = static_cast<int>(priv.Id);
  EXPECT_EQ(GetActivePublicKey(user)->Content, "PUB");
  EXPECT_EQ(GetActivePrivateKey(user)->Content, "PRIV");
  user.ActivePrivateKeyId = 999;
  EXPECT_FALSE(GetActivePrivateKey(user));
}

TEST_F(KeySyncTest, NewPrivateKeyAtTheServiceIsAnnouncedOnce) {
  struct Row {
    const char* name;
    std::function<void(fakes::FakeService&)> arrange;
    bool stored_locally;
    bool pushed;
  };
  const std::vector<Row> rows = {
      {"new private key", [](fakes::FakeService&) {}, false, true},
      {"already stored here", [](fakes::FakeService&) {}, true, false},
      {"service unreachable", [](fakes::FakeService& f) { f.Override("GET", "keys/private_key", 503, ""); }, false, false},
      {"service error", [](fakes::FakeService& f) { f.Override("GET", "keys/private_key", 500, "{}"); }, false, false},
      {"no private key at the service", [](fakes::FakeService& f) { f.SetKeys("[]"); }, false, false},
      {"garbled answer", [](fakes::FakeService& f) { f.Garble("GET", "keys/private_key"); }, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    kez::testing::PushRecorder push;
    ASSERT_TRUE(db::Exec("DELETE FROM pgp_key"));
    if (row.stored_locally) {
      crypto::PgpKey k;
      k.ServerKeyId = 32;
      k.KeyType = "private";
      ASSERT_TRUE(crypto::AddPgpKey(k));
    }
    row.arrange(*fake);
    NotifyNewPrivateKey(push.hub(), 7);
    auto events = push.Delivered();
    if (row.pushed) {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].first, "SYNC_PRIVATE_KEY");
      EXPECT_EQ(events[0].second, nlohmann::json({{"new_private_key", true}}));
    } else {
      EXPECT_TRUE(events.empty());
    }
    fake->ClearOverrides();
  }
}

TEST_F(KeySyncTest, PrivateKeyStatusTellsFoundAndSynched) {
  struct Row {
    const char* name;
    std::function<void(fakes::FakeService&)> arrange;
    bool stored_locally;
    std::optional<std::pair<bool, bool>> status;  // key_found, synched
  };
  const std::vector<Row> rows = {
      {"204: none kept", [](fakes::FakeService& f) { f.SetKeys("[]"); }, false, std::make_pair(false, false)},
      {"200 not stored", [](fakes::FakeService& f) { f.SetKeys(ordered_json::array({KeyRecord(32, "P", true, "2024-01-02T03:04:05Z", "private")}).dump()); },
       false, std::make_pair(true, false)},
      {"200 stored", [](fakes::FakeService&) {}, true, std::make_pair(true, true)},
      {"500", [](fakes::FakeService& f) { f.Override("GET", "keys/private_key", 500, "{}"); }, true, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(db::Exec("DELETE FROM pgp_key"));
    if (row.stored_locally) {
      crypto::PgpKey k;
      k.ServerKeyId = 32;
      ASSERT_TRUE(crypto::AddPgpKey(k));
    }
    row.arrange(*fake);
    auto status = CheckPrivateKeySyncStatus();
    ASSERT_EQ(status.has_value(), row.status.has_value());
    if (status) {
      EXPECT_EQ(status->KeyFound, row.status->first);
      EXPECT_EQ(status->Synched, row.status->second);
    }
    fake->ClearOverrides();
  }
}

TEST(UserIdStrings, UidListOfAddresses) {
  store::KezUser named;
  named.FirstName = "Ada";
  EXPECT_EQ(UidListJson(named, {}), "null");
  EXPECT_EQ(UidListJson(named, {"a@x"}), R"([{"Name":"Ada ","Comment":"","Email":"a@x"}])");
}

// The logged-in user's own key pair against their mail accounts.
class UidSyncTest : public IdentityTest {
 protected:
  void SetUp() override {
    IdentityTest::SetUp();
    if (HasFatalFailure()) return;
    store::SetSecretCodec([](int64_t, const std::string& t) -> Result<std::string> { return "enc:" + t; },
                          [](int64_t, const std::string& t) -> Result<std::string> {
                            if (!t.starts_with("enc:")) return Fail(ErrorKind::Crypto, "not sealed here");
                            return t.substr(4);
                          });
    store::SetPassphraseDir(db_->dir() / "passphrases");
    crypto::SetKeyContentUploader(UploadKeyContent);
    crypto::SetKeyContentReader(ReadKeyContent);
    // The service's record of the pair's public key, as the import published it.
    fake->SetKeys(ordered_json::array({KeyRecord(31, AdaKey().armored_public, true)}).dump());

    // The pair's rows as an import writes them: each records its key.
    auto ada = pgp::VerifyPublicKey(AdaKey().armored_public);
    ASSERT_TRUE(ada);
    crypto::PgpKey priv;
    priv.PgpKeyKezUserId = 7;
    priv.KeyType = "private";
    priv.Fingerprint = ada->Fingerprint;
    priv.KeyId = ada->KeyId;
    priv.Content = AdaKey().armored_private;
    priv.Uids = R"(["ada@example.org"])";
    priv.IsActive = 1;
    ASSERT_TRUE(crypto::AddPgpKey(priv));
    crypto::PgpKey pub;
    pub.PgpKeyKezUserId = 7;
    pub.Fingerprint = ada->Fingerprint;
    pub.KeyId = ada->KeyId;
    pub.ServerKeyId = 31;
    pub.KeyType = "public";
    pub.Content = AdaKey().armored_public;
    pub.IsActive = 1;
    ASSERT_TRUE(crypto::AddPgpKey(pub));
    user_.KezId = 7;
    user_.FirstName = "Ada";
    user_.LastName = "Lovelace";
    user_.PrimaryEmailAddress = "ada@example.org";
    user_.ActivePrivateKeyId = static_cast<int>(priv.Id);
    user_.ActivePublicKeyId = static_cast<int>(pub.Id);
    ASSERT_TRUE(store::AddKezUser(user_));
    for (auto [address, primary] : {std::pair{"ada@example.org", 1}, std::pair{"Ada@Work.example", 0}}) {
      store::EmailAccount a;
      a.EmailAccountEmail = address;
      a.EmailAccountKezUserId = 7;
      a.EmailAccountIsPrimary = primary;
      ASSERT_TRUE(store::AddEmailAccount(a));
    }
    settings_.KezAccountId = 7;
    settings_.RememberPassphraseDuration = store::kRememberForever;
    ASSERT_TRUE(store::AddAccountSettings(settings_));
  }
  void TearDown() override {
    store::SetSecretCodec(nullptr, nullptr);
    IdentityTest::TearDown();
  }

  // The user ids of an armored key as the helper reads them back.
  static std::vector<std::string> UidsOf(const std::string& armored) {
    auto pair = pgp::VerifyPublicKey(armored);
    EXPECT_TRUE(pair) << (pair ? "" : pair.error().message);
    std::vector<std::string> out;
    if (pair) {
      for (const auto& e : nlohmann::json::parse(pair->UidEmails)) out.push_back(e.get<std::string>());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // The user-id packets gpg finds in an armored key.
  std::string GpgUserIds(const std::string& armored) {
    auto dir = db_->dir() / "gpg";
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    kez::testing::WriteFile(dir / "key.asc", armored);
    auto listed = kez::testing::Sh("gpg --homedir '" + dir.string() + "' --list-packets '" + (dir / "key.asc").string() + "'");
    kez::testing::RemoveGnupgHome(dir, dir);
    EXPECT_EQ(listed.status, 0) << listed.out;
    std::string ids;
    for (const auto& line : Split(listed.out, "\n")) {
      if (line.starts_with(":user ID packet:")) ids += line + "\n";
    }
    return ids;
  }

  // The text of the service's record with that id; empty when it holds none.
  std::string RecordText(int64_t id) {
    for (const auto& r : nlohmann::json::parse(fake->Keys()))
      if (r["id"] == id) return r["content"].get<std::string>();
    return "";
  }
  // The mail account of the address set up (stored as the setup stores it) or removed (with all
  // it holds, as the removal does after the key lost its user id).
  void SetAccount(const std::string& address, bool present) {
    auto found = store::GetEmailAccountsByKezUserId(7, address);
    ASSERT_TRUE(found);
    if (present && found->empty()) {
      store::EmailAccount a;
      a.EmailAccountEmail = address;
      a.EmailAccountKezUserId = 7;
      ASSERT_TRUE(store::AddEmailAccount(a));
    }
    if (!present)
      for (const auto& a : *found) ASSERT_TRUE(accounts::RemoveEmailAccountData(a));
  }
  // The public key of a private key as gpg leaves it once another device renewed it there: valid
  // `period` from now.
  std::string RenewedByGpg(const std::string& armored_private, const std::string& passphrase, const std::string& period) {
    std::filesystem::path dir, home;
    kez::testing::MakeGnupgHome("kez-renew", dir, home);
    kez::testing::WriteFile(dir / "secret.asc", armored_private);
    const std::string unlock = "--batch --pinentry-mode loopback --passphrase '" + passphrase + "' ";
    auto imported = kez::testing::Gpg(home, unlock + "--import '" + (dir / "secret.asc").string() + "'");
    EXPECT_EQ(imported.status, 0) << imported.out;
    const std::string fingerprint = pgp::VerifyPublicKey(AdaKey().armored_public)->Fingerprint;
    auto renewed = kez::testing::Gpg(home, unlock + "--quick-set-expire " + fingerprint + " " + period);
    EXPECT_EQ(renewed.status, 0) << renewed.out;
    auto exported = kez::testing::Gpg(home, "--armor --export " + fingerprint + " 2>/dev/null");
    EXPECT_EQ(exported.status, 0) << exported.out;
    kez::testing::RemoveGnupgHome(home, dir);
    return exported.out;
  }
  // When the key expires as gpg reads an armored text of it (its colon listing's expiry field).
  std::string GpgExpiry(const std::string& armored) {
    std::filesystem::path dir, home;
    kez::testing::MakeGnupgHome("kez-expiry", dir, home);
    kez::testing::WriteFile(dir / "key.asc", armored);
    auto listed = kez::testing::Gpg(
        home, "--with-colons --import-options show-only --import '" + (dir / "key.asc").string() + "' 2>/dev/null");
    kez::testing::RemoveGnupgHome(home, dir);
    EXPECT_EQ(listed.status, 0) << listed.out;
    for (const auto& line : Split(listed.out, "\n")) {
      if (!line.starts_with("pub:")) continue;
      auto fields = Split(line, ":");
      return fields.size() > 6 ? std::string(fields[6]) : "";
    }
    ADD_FAILURE() << "gpg lists no key: " << listed.out;
    return "";
  }

  store::KezUser user_;
  store::AccountSettings settings_;
};

TEST_F(UidSyncTest, WithoutARememberedPassphraseTheWebApplicationIsAsked) {
  kez::testing::PushRecorder push;
  EXPECT_TRUE(CheckUidsNeedSync(push.hub(), user_));
  auto events = push.Delivered();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "SYNC_UID");
  EXPECT_EQ(events[0].second, nlohmann::json::object());
  EXPECT_EQ(crypto::GetPgpKeyById(user_.ActivePrivateKeyId)->Content, AdaKey().armored_private);
  EXPECT_TRUE(fake->RequestsTo("PUT", "keys/31").empty());
}

TEST_F(UidSyncTest, RememberedPassphraseAddsAndRemovesUserIdsOnTheRealKey) {
  store::SetPassphraseValue(settings_, AdaKey().passphrase);
  kez::testing::PushRecorder push;
  // The key address differs from the account's only in letter case: both count.
  EXPECT_TRUE(CheckUidsNeedSync(push.hub(), user_));
  EXPECT_TRUE(push.Delivered().empty());

  auto priv = *crypto::GetPgpKeyById(user_.ActivePrivateKeyId);
  auto pub = *crypto::GetPgpKeyById(user_.ActivePublicKeyId);
  EXPECT_EQ(nlohmann::json::parse(priv.Uids), nlohmann::json::parse(R"(["ada@example.org","Ada@Work.example"])"));
  EXPECT_EQ(UidsOf(pub.Content), (std::vector<std::string>{"Ada@Work.example", "ada@example.org"}));
  const std::string ids = GpgUserIds(pub.Content);
  EXPECT_NE(ids.find("Ada Lovelace <Ada@Work.example>"), std::string::npos) << ids;
  EXPECT_NE(ids.find("<ada@example.org>"), std::string::npos) << ids;
  auto puts = fake->RequestsTo("PUT", "keys/31");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(puts[0].body)["content"], pub.Content);

  // In step now: nothing more to do.
  EXPECT_FALSE(CheckUidsNeedSync(push.hub(), user_));

  // The work account goes; its user id leaves the key.
  ASSERT_TRUE(DeleteUserIdFromKey(user_, "Ada@Work.example", AdaKey().passphrase));
  pub = *crypto::GetPgpKeyById(user_.ActivePublicKeyId);
  EXPECT_EQ(UidsOf(pub.Content), (std::vector<std::string>{"ada@example.org"}));
  EXPECT_EQ(GpgUserIds(pub.Content).find("Work"), std::string::npos);
  EXPECT_EQ(fake->RequestsTo("PUT", "keys/31").size(), 2u);
}

// A user id the user took off the key (his mail account removed) stays off through every later
// merge of another text of the key that still holds it while its address is no account of the
// user: the key's own record, which a PUT that failed left as it was, or another device's
// inactive record of the key. The key's row stays without it and the record is sent the key
// without it, once. The account set up again, here or on another device (the service lists it
// again), puts the user id back on the key: the key's row takes it and nothing drops it.
TEST_F(UidSyncTest, AUserIdTakenOffStaysOffThroughLaterMerges) {
  const std::string& pass = AdaKey().passphrase;
  struct Case {
    const char* name;
    bool put_fails;          // the PUT of the key without the user id gets no answer
    int64_t another_record;  // listed later with the text that holds it; 0: none
    int64_t holder;          // the record that still holds it at the key sync
    int renewed_hours;       // that record's text is the key signed anew that many hours ahead; 0: not
    bool set_up_again;       // another device set the account up again: the service lists it, and the
                             // record holds its user id signed anew there
    bool earlier = false;    // the removal was made two versions back, which remembered nothing
    bool service_lists = false;  // another device set the account up again; the service lists it, and
                                 // this device has not read the list yet
    bool read_here = true;       // with set_up_again: this device has read the account list since
  };
  // The later signatures come last: each case's are dated ahead of those before.
  const std::vector<Case> cases = {
      {"the PUT fails, then a key sync of the key's record", true, 0, 31, 0, false},
      {"a version two back removed it, the PUT failed; an update, then a key sync", true, 0, 31, 0, false, true},
      {"a version two back removed it, the PUT failed; the service lists the account again, unread here", true, 0, 31,
       0, false, true, true},
      {"another device's inactive record of the key", false, 77, 77, 0, false},
      {"another device's record of the key renewed", false, 78, 78, 1, false},
      {"the account set up again on another device", false, 0, 31, 2, true},
      {"the account set up again on another device, a key sync before the account list is read here", false, 0,
       31, 3, true, false, true, false},
  };
  auto record_text = [&](int64_t id) { return RecordText(id); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetAccount("Ada@Work.example", true);
    ASSERT_TRUE(AddUserIdToKey(user_, "Ada@Work.example", pass));
    const std::string with_work = crypto::GetPgpKeyById(user_.ActivePublicKeyId)->Content;
    ASSERT_NE(GpgUserIds(with_work).find("<Ada@Work.example>"), std::string::npos) << "the user id is put back";
    // The record holds what the row holds (it may keep older signatures a renewal superseded).
    ASSERT_FALSE(*pgp::KeyTextAdds(with_work, record_text(31)));
    ASSERT_FALSE(*pgp::KeyTextAdds(record_text(31), with_work));
    std::string listed_text = with_work;
    auto signed_ahead = [&](const std::string& address) {
      pgp::SetClock(std::make_shared<FakeClock>(std::chrono::system_clock::now() + std::chrono::hours(c.renewed_hours)));
      auto renewal = pgp::AddUids(crypto::GetPgpKeyById(user_.ActivePrivateKeyId)->Content, pass,
                                  UidListJson(user_, {address}));
      pgp::SetClock(nullptr);
      EXPECT_TRUE(renewal) << renewal.error().message;
      return renewal ? renewal->PublicKey : std::string();
    };
    if (c.renewed_hours && !c.set_up_again) {
      listed_text = signed_ahead("ada@example.org");
      ASSERT_TRUE(*pgp::KeyTextAdds(with_work, listed_text));
    }
    if (c.put_fails) fake->Override("PUT", "keys/31", 503, "");
    {
      // As the removal does, the service stops listing the account first (a row before may have
      // listed it again).
      auto [access, refresh] = store::GetKezAPIAccessToken();
      auto listed = GetEmailAccounts(access, refresh);
      ASSERT_TRUE(listed.Ok());
      for (const auto& a : *listed.Value)
        if (a.Address == "Ada@Work.example") ASSERT_EQ(DeleteEmailAccount(access, refresh, a.Id).Status, 204);
    }
    ASSERT_TRUE(DeleteUserIdFromKey(user_, "Ada@Work.example", pass));
    SetAccount("Ada@Work.example", false);
    fake->ClearOverrides();
    if (c.earlier) ASSERT_NO_FATAL_FAILURE(kez::testing::AsTwoVersionsBackWroteIt());
    if (c.service_lists) {
      auto [access, refresh] = store::GetKezAPIAccessToken();
      ASSERT_TRUE(AddEmailUser(access, refresh, "Ada@Work.example", "Ada Lovelace").Ok());
    }
    ASSERT_EQ(GpgUserIds(record_text(31)).find("Work") == std::string::npos, !c.put_fails);
    if (c.another_record) {
      auto listed = ordered_json::parse(fake->Keys());
      listed.push_back(KeyRecord(c.another_record, listed_text, false));
      fake->SetKeys(listed.dump());
    }
    if (c.set_up_again) {
      // The other device's PUT left the record's text merged with the key as it holds it there,
      // the user id signed anew.
      auto put_there = pgp::MergeKeyTexts(record_text(31), signed_ahead("Ada@Work.example"));
      ASSERT_TRUE(put_there) << put_there.error().message;
      listed_text = put_there->Text;
      ASSERT_NE(GpgUserIds(listed_text).find("<Ada@Work.example>"), std::string::npos);
      fake->SetKeys(ordered_json::array({KeyRecord(31, listed_text, true)}).dump());
    }
    if (c.set_up_again && c.read_here) {
      // The account list read here stores what the service's user record lists.
      std::vector<response::EmailAccount> listed(2);
      listed[0].Id = 501, listed[0].Primary = true, listed[0].Address = "ada@example.org";
      listed[1].Id = 502, listed[1].Address = "Ada@Work.example";
      SyncEmails(*store::GetKezUserByKezId(7), listed, true);
      ASSERT_EQ(store::GetEmailAccountsByKezUserId(7, "Ada@Work.example")->size(), 1u);
    }
    // The key's row carries the user id only where the account is one here; the record keeps it
    // also where the service lists the account: nothing this device has not read is taken off.
    const bool record_has = c.set_up_again || c.service_lists;
    const std::vector<std::string> with = {"Ada@Work.example", "ada@example.org"}, without = {"ada@example.org"};
    const bool account_here = c.set_up_again && c.read_here;
    const std::vector<std::string> want = account_here ? with : without;
    const std::vector<std::string> dropped =
        account_here ? std::vector<std::string>{} : std::vector<std::string>{"Ada@Work.example"};
    fake->ClearRequests();
    for (int sync = 0; sync < 2; ++sync) {
      auto user = *store::GetKezUserByKezId(7);
      SyncPGPKeys(user, Keys(ordered_json::parse(fake->Keys())));
      const auto row = *crypto::GetPgpKeyById(user_.ActivePublicKeyId);
      EXPECT_EQ(GpgUserIds(row.Content).find("<Ada@Work.example>") != std::string::npos, account_here)
          << "the key's row";
      EXPECT_EQ(UidsOf(row.Content), want);
      // Everything else the record's text holds (a renewal) is the row's.
      auto rest = pgp::MergeKeyTexts(row.Content, listed_text, dropped);
      ASSERT_TRUE(rest) << rest.error().message;
      EXPECT_FALSE(rest->Changed) << "the row holds the record's text less the user id taken off";
      EXPECT_EQ(store::GetKezUserByKezId(7)->ActivePublicKeyId, user_.ActivePublicKeyId);
      for (int64_t id : {int64_t{31}, c.holder}) {
        EXPECT_EQ(GpgUserIds(record_text(id)).find("<Ada@Work.example>") != std::string::npos, record_has)
            << "record " << id;
        EXPECT_EQ(UidsOf(record_text(id)), record_has ? with : without) << "record " << id;
      }
      // Sent once: a record without it is sent nothing; nor is one that holds it while it is an
      // account of the user.
      EXPECT_EQ(fake->RequestsTo("PUT", "keys/" + std::to_string(c.holder)).size(), record_has ? 0u : 1u);
    }
  }
}

// A change of the key's user ids here sends the service's record what it holds now merged with
// the change: a renewal another device sent the record stays there and comes to the key's row,
// as gpg reads them. Where the record cannot be read, the key's row takes the change at once and
// nothing is sent; the next key sync sends the change with the renewal. So it does where the PUT
// of the change failed.
struct RecordKeptCase {
  const char* name;
  bool add;                // an account added here; else one removed here
  bool get_fails;          // the record's text gets no answer at the change
  bool put_fails = false;  // the PUT of the change answers 503
};
void PrintTo(const RecordKeptCase& c, std::ostream* os) { *os << c.name; }
class RecordKeptTest : public UidSyncTest, public ::testing::WithParamInterface<RecordKeptCase> {};

TEST_P(RecordKeptTest, AChangeHereKeepsWhatTheRecordHolds) {
  const auto& c = GetParam();
  const std::string& pass = AdaKey().passphrase;
  const std::string work = "Ada@Work.example";
  if (!c.add) ASSERT_TRUE(AddUserIdToKey(user_, work, pass));
  const std::string renewed = RenewedByGpg(crypto::GetPgpKeyById(user_.ActivePrivateKeyId)->Content, pass, "3y");
  const std::string expiry = GpgExpiry(renewed);
  ASSERT_FALSE(expiry.empty());
  ASSERT_NE(GpgExpiry(crypto::GetPgpKeyById(user_.ActivePublicKeyId)->Content), expiry);
  fake->SetKeys(ordered_json::array({KeyRecord(31, renewed, true)}).dump());
  fake->ClearRequests();
  const std::vector<std::string> want =
      c.add ? std::vector<std::string>{work, "ada@example.org"} : std::vector<std::string>{"ada@example.org"};
  if (c.get_fails) fake->Override("GET", "keys/31", 503, "");
  if (c.put_fails) fake->Override("PUT", "keys/31", 503, "");
  if (c.add) {
    // As an account's setup does it, the key takes the user id before the account's row is stored.
    SetAccount(work, false);
    ASSERT_TRUE(AddUserIdToKey(user_, work, pass));
    SetAccount(work, true);
  } else {
    ASSERT_TRUE(DeleteUserIdFromKey(user_, work, pass));
    SetAccount(work, false);
  }
  fake->ClearOverrides();
  if (c.get_fails) {
    EXPECT_TRUE(fake->RequestsTo("PUT", "keys/31").empty()) << "nothing sent over a record unread";
    EXPECT_EQ(RecordText(31), renewed);
    EXPECT_EQ(UidsOf(crypto::GetPgpKeyById(user_.ActivePublicKeyId)->Content), want)
        << "the key's row shows the change before the key sync";
  }
  if (c.put_fails) {
    EXPECT_EQ(fake->RequestsTo("PUT", "keys/31").size(), 1u);
    EXPECT_EQ(RecordText(31), renewed);
  }
  if (c.get_fails || c.put_fails) {
    auto user = *store::GetKezUserByKezId(7);
    SyncPGPKeys(user, Keys(ordered_json::parse(fake->Keys())));
  }
  const size_t sends = c.put_fails ? 2u : 1u;
  auto puts = fake->RequestsTo("PUT", "keys/31");
  ASSERT_EQ(puts.size(), sends);
  const std::string sent = nlohmann::json::parse(puts.back().body)["content"];
  const auto row = *crypto::GetPgpKeyById(user_.ActivePublicKeyId);
  for (const auto& [what, text] : {std::pair{"sent", sent}, std::pair{"the key's row", row.Content},
                                   std::pair{"the record", RecordText(31)}}) {
    SCOPED_TRACE(what);
    EXPECT_EQ(GpgExpiry(text), expiry) << "the renewal is kept";
    EXPECT_EQ(UidsOf(text), want);
    EXPECT_EQ(GpgUserIds(text).find("<Ada@Work.example>") != std::string::npos, c.add);
  }
  // In step now: a key sync sends nothing more.
  auto user = *store::GetKezUserByKezId(7);
  SyncPGPKeys(user, Keys(ordered_json::parse(fake->Keys())));
  EXPECT_EQ(fake->RequestsTo("PUT", "keys/31").size(), sends);
}

INSTANTIATE_TEST_SUITE_P(Changes, RecordKeptTest,
                         ::testing::Values(RecordKeptCase{"an account added here", true, false},
                                           RecordKeptCase{"an account removed here", false, false},
                                           RecordKeptCase{"an account added here, the record unread", true, true},
                                           RecordKeptCase{"an account removed here, the record unread", false, true},
                                           RecordKeptCase{"an account added here, the PUT failed", true, false, true}),
                         [](const ::testing::TestParamInfo<RecordKeptCase>& info) {
                           return std::string(info.param.add ? "Added" : "Removed") +
                                  (info.param.get_fails ? "RecordUnread" : "") + (info.param.put_fails ? "PutFailed" : "");
                         });

TEST_F(UidSyncTest, WrongPassphraseLeavesTheKeysAndAsks) {
  store::SetPassphraseValue(settings_, "not the passphrase");
  kez::testing::PushRecorder push;
  EXPECT_TRUE(CheckUidsNeedSync(push.hub(), user_));
  auto events = push.Delivered();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "SYNC_UID");
  EXPECT_EQ(crypto::GetPgpKeyById(user_.ActivePrivateKeyId)->Content, AdaKey().armored_private);
  EXPECT_FALSE(DeleteUserIdFromKey(user_, "ada@example.org", "wrong"));
  EXPECT_EQ(crypto::GetPgpKeyById(user_.ActivePublicKeyId)->Content, AdaKey().armored_public);
  EXPECT_TRUE(fake->RequestsTo("PUT", "keys/31").empty());
}

}  // namespace
}  // namespace kez::service::testing
