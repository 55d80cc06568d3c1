// Public keys by address against the fake service: local keys of the user and friends first,
// the key directory after, with its statuses, and the list lookup with one call for the rest.
#include <gtest/gtest.h>

#include "identity_fixture.h"
#include "service/public_key_lookup.h"
#include "store/email_account.h"
#include "store/kez_user.h"
#include "store/oauth_access_token.h"

namespace kez::service::testing {
namespace {

// Checks where GetPublicKeyByEmail and GetPublicKeysByEmails take a key from and how many service
// calls that costs. SetUp stores keys for the user herself, a friend and a stranger, and gives the
// fake two directory contacts that share one real key, so one of them answers with a key made for
// another address. The returned text tells the source apart, as the friend's and the stranger's
// keys are plain markers. DirectoryCalls confirms that a local hit stays local.
class PublicKeyLookupTest : public IdentityTest {
 protected:
  void SetUp() override {
    IdentityTest::SetUp();
    if (HasFatalFailure()) return;
    me_ = User(7, "ada@example.org", AdaKey().armored_public);
    auto dora = User(43, "dora@example.net", "DORA-ARMOR");
    // Befriend is given the Id of the returned records, not the numbers 7 and 43 passed to User.
    Befriend(me_.Id, dora.Id);
    User(44, "eve@example.net", "EVE-ARMOR");  // not a friend
    // The directory's keys: Bob's real key; Carol's record carries Bob's key (wrong address).
    fake->SetContactKeyContent(41, BobKey().armored_public);
    fake->SetContactKeyContent(42, BobKey().armored_public);
  }

  // A local user with one account and an active stored public key.
  static store::KezUser User(int kez_id, const std::string& address, const std::string& armored) {
    crypto::PgpKey key;
    key.PgpKeyKezUserId = kez_id;
    key.KeyType = "public";
    key.Content = armored;
    // The key has to be stored before the account, because storing it fills in key.Id, which the
    // account then refers to.
    EXPECT_TRUE(crypto::AddPgpKey(key));
    return AddUserWithAccount(kez_id, address, static_cast<int>(key.Id));
  }

  // Counts single and list lookups alike, as both paths start with contacts/; a token renewal is
  // left out.
  size_t DirectoryCalls() {
    size_t n = 0;
    for (const auto& r : fake->Requests()) n += r.path.starts_with("contacts/") ? 1 : 0;
    return n;
  }

  store::KezUser me_;
};

TEST_F(PublicKeyLookupTest, SingleLookupTakesLocalKeysThenTheDirectory) {
  struct Row {
    const char* name;
    std::string address;
    std::function<void(fakes::FakeService&)> arrange;
    std::string key;
    bool error;
    // Narrower than `error`: the 500 row sets both, while a 404, a garbled 200 and a key of
    // another address set `error` alone.
    bool lookup_failed;
    size_t calls;
  };
  auto none = [](fakes::FakeService&) {};
  // The first address has spaces around it and is still found locally, without a call. The
  // stranger's key is in the database, yet the lookup goes on to the directory, which has none:
  // one call and an error.
  const std::vector<Row> rows = {
      {"own account", " ada@example.org ", none, AdaKey().armored_public, false, false, 0},
      {"friend's account", "dora@example.net", none, "DORA-ARMOR", false, false, 0},
      {"stranger's local key is not used", "eve@example.net", none, "", true, false, 1},
      {"directory 200", "bob@example.net", none, BobKey().armored_public, false, false, 1},
      {"directory key of another address", "carol@example.net", none, "", true, false, 1},
      {"directory 404", "nobody@example.net", none, "", true, false, 1},
      {"directory 500", "bob@example.net",
       [](fakes::FakeService& f) { f.Override("GET", "contacts/Ym9iQGV4YW1wbGUubmV0/public_key", 500, R"({"error":"x","error_description":"down"})"); },
       "", true, true, 1},
      {"directory garbled", "bob@example.net",
       [](fakes::FakeService& f) { f.Garble("GET", "contacts/Ym9iQGV4YW1wbGUubmV0/public_key"); }, "", true, false, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Forgets the previous row's requests, so that DirectoryCalls gives this row's count.
    fake->ClearRequests();
    row.arrange(*fake);
    auto answer = GetPublicKeyByEmail(me_, row.address);
    EXPECT_EQ(answer.Key, row.key);
    EXPECT_EQ(answer.Error.has_value(), row.error);
    EXPECT_EQ(answer.LookupFailed, row.lookup_failed);
    EXPECT_EQ(DirectoryCalls(), row.calls);
    // The 500 and the garbled row arrange the same path, so an arrangement must not outlive its
    // row.
    fake->ClearOverrides();
  }
  // The error is the service's description.
  fake->Override("GET", "contacts/Ym9iQGV4YW1wbGUubmV0/public_key", 422, R"({"error":"x","error_description":"refused"})");
  auto refused = GetPublicKeyByEmail(me_, "bob@example.net");
  EXPECT_EQ(refused.Error.value_or("<none>"), "refused");
  // A 422 counts as a failed lookup, unlike the 404 in the table.
  EXPECT_TRUE(refused.LookupFailed);
}

TEST_F(PublicKeyLookupTest, DirectoryCallStoresARenewedTokenPair) {
  // Bob has no local key, so the lookup must go to the directory, and that call is the one refused
  // first.
  fake->RejectNextAuthorized();
  auto answer = GetPublicKeyByEmail(me_, "bob@example.net");
  EXPECT_EQ(answer.Key, BobKey().armored_public);
  auto renewed = fake->CurrentTokens();
  EXPECT_NE(renewed.access, tokens.access);
  EXPECT_EQ(store::GetKezAPIAccessToken(), std::make_pair(renewed.access, renewed.refresh));
  // The current record and the database row are checked separately, since a renewal has to reach
  // both.
  EXPECT_EQ(store::GetOauthAccessTokenByKezUserId(7)->ServerToken, renewed.access);
}

TEST_F(PublicKeyLookupTest, ListLookupAsksTheServiceOnceForWhatIsNotLocal) {
  // Two addresses can be answered locally and two cannot. Carol's gets an answer from the
  // directory but is left out of the result, and this is not reported as an error.
  auto answer = GetPublicKeysByEmails(me_, {"ada@example.org", "bob@example.net", "dora@example.net", "carol@example.net"});
  EXPECT_FALSE(answer.Error);
  EXPECT_EQ(answer.Keys, (std::map<std::string, std::string>{{"ada@example.org", AdaKey().armored_public},
                                                             {"bob@example.net", BobKey().armored_public},
                                                             {"dora@example.net", "DORA-ARMOR"}}))
      << "Carol's directory key carries Bob's address only";
  auto calls = fake->RequestsTo("GET", "contacts/public_keys");
  ASSERT_EQ(calls.size(), 1u);
  // Only the two addresses without a local key are sent, joined by a comma in one parameter.
  EXPECT_EQ(calls[0].query.at("emails"), "bob@example.net,carol@example.net");

  fake->ClearRequests();
  auto empty = GetPublicKeysByEmails(me_, {});
  EXPECT_TRUE(empty.Keys.empty());
  calls = fake->RequestsTo("GET", "contacts/public_keys");
  ASSERT_EQ(calls.size(), 1u) << "the call is made even for an empty list";
  // The parameter is present even when empty; at() would throw if it were missing.
  EXPECT_EQ(calls[0].query.at("emails"), "");
}

TEST_F(PublicKeyLookupTest, ListLookupKeepsLocalKeysWhenTheServiceFailsAndDropsUnaskedAddresses) {
  fake->Override("GET", "contacts/public_keys", 502, R"({"error":"bad","error_description":"gateway"})", 1);
  auto failed = GetPublicKeysByEmails(me_, {"ada@example.org", "dora@example.net", "bob@example.net"});
  EXPECT_EQ(failed.Error.value_or("<none>"), "gateway");
  // Error and Keys can both be filled: the two local keys survive the 502, so a caller must not
  // read an error as an empty result.
  EXPECT_EQ(failed.Keys.size(), 2u);
  EXPECT_EQ(failed.Keys.count("bob@example.net"), 0u);

  // An answer for an address not asked for is dropped; one in another letter case is filed
  // under the address as asked.
  nlohmann::ordered_json answer = {{"BOB@example.net", KeyRecord(5, BobKey().armored_public, true)},
                                   {"mallory@example.net", KeyRecord(6, BobKey().armored_public, true)}};
  fake->Override("GET", "contacts/public_keys", 200, answer.dump(), 1);
  auto keys = GetPublicKeysByEmails(me_, {"bob@example.net"});
  EXPECT_FALSE(keys.Error);
  EXPECT_EQ(keys.Keys, (std::map<std::string, std::string>{{"bob@example.net", BobKey().armored_public}}));
}

}  // namespace
}  // namespace kez::service::testing
