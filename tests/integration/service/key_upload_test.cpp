// The key store's uploader against the fake service: an exported key's content goes out as the
// update of its service key for the current login, and a renewed token pair replaces the stored one.
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#include "crypto/pgp_key.h"
#include "db/database.h"
#include "pgp/key.h"
#include "fixture.h"
#include "service/current_login.h"
#include "store/email_account.h"
#include "store/oauth_access_token.h"
#include "support/captured_log.h"
#include "support/temp_database.h"
#include "util/log.h"

namespace kez::service::testing {
namespace {

// Runs crypto::ExportContent and UploadKeyContent end to end over a temporary database and the
// fake service. SetUp registers the tables, creates the schema and stores login 7 with the fake's
// tokens; StoredKey then puts one key on both sides, as a local row and as the service's record
// 31. The tests that export install the uploader and reader hooks, which live outside the fixture
// until TearDown clears them. Results are checked in three places: the requests the fake recorded,
// the token row in the database and the current login record.
class KeyUploadTest : public FakeServiceTest {
 protected:
  void SetUp() override {
    FakeServiceTest::SetUp();
    // A fatal failure inside the base SetUp returns from that function only, so it has to be
    // checked here before going on without a working fake.
    if (HasFatalFailure()) return;
    db_ = std::make_unique<kez::testing::TempDatabase>("kez-key-upload");
    ASSERT_TRUE(db_->opened());
    ASSERT_TRUE(db::Register(store::OauthAccessToken::Table()));
    ASSERT_TRUE(db::Register(store::EmailAccount::Table()));
    ASSERT_TRUE(crypto::RegisterPgpKeyTable());
    ASSERT_TRUE(db::SyncSchema());
    // Comes last because it needs the token table, which exists only once the schema is in place.
    login_ = StoreCurrentLogin(7, tokens);
  }
  void TearDown() override {
    // The hooks and the current login would otherwise carry over into the next test of the same
    // process.
    crypto::SetKeyContentUploader(nullptr);
    crypto::SetKeyContentReader(nullptr);
    store::ClearOauthAccessToken();
    db_.reset();
    FakeServiceTest::TearDown();
  }

  // The stored row of the login and the current record agree on the service tokens.
  std::pair<std::string, std::string> StoredTokens() {
    auto row = store::GetOauthAccessTokenByKezUserId(7);
    EXPECT_TRUE(row.has_value());
    auto current = store::GetKezAPIAccessToken();
    EXPECT_EQ(current, std::make_pair(row->ServerToken, row->ServerRefreshToken));
    // The access token comes first and the refresh token second; callers build their expected
    // pairs in the same order.
    return current;
  }

  // One key of the user, as first published and with a user id added since.
  struct TestKey {
    // `first` and `renamed` are armored public keys. Fingerprint and key id serve both, since a
    // user id is no part of the key material they are computed from.
    std::string fingerprint, key_id, first, renamed;
  };
  // Generated once, on first use, because making a key is slow; the tests share it and must not
  // depend on a fresh key.
  static const TestKey& Key() {
    static const TestKey k = [] {
      TestKey out;
      auto made = pgp::GenerateKey("Upload Key", "upload@example.org", 2048);
      EXPECT_TRUE(made);
      // The passphrase "p" is needed again by AddUids, as a new user id has to be signed with the
      // private key.
      auto locked = made->Lock("p");
      EXPECT_TRUE(locked);
      out.fingerprint = made->FingerPrint();
      out.key_id = made->KeyIdString();
      out.first = made->GetArmoredPublicKey().value_or("");
      out.renamed = locked->AddUids("p", {{"Upload Key", "", "second@example.org"}})->GetArmoredPublicKey().value_or("");
      return out;
    }();
    return k;
  }
  // The stored public row of that key of the logged-in user with service id 31, and the service's
  // record of it.
  crypto::PgpKey StoredKey() {
    // The record holds the same content as the local row, so both sides start out equal and a
    // later difference comes from the export.
    nlohmann::ordered_json record{{"id", 31},       {"active", true},   {"key_type", "public"},
                                  {"purpose", "email"}, {"key_id", Key().key_id}, {"content", Key().first},
                                  {"time_to_live", 0},  {"uploaded_at", "2024-01-02T03:04:05Z"}};
    fake->SetKeys(nlohmann::ordered_json::array({record}).dump());
    crypto::PgpKey key;
    key.PgpKeyKezUserId = 7;
    // This number selects the service's record: 31 here becomes the request path keys/31 that the
    // tests look for.
    key.ServerKeyId = 31;
    key.KeyType = "public";
    key.Fingerprint = Key().fingerprint;
    key.KeyId = Key().key_id;
    key.Content = Key().first;
    EXPECT_TRUE(crypto::AddPgpKey(key));
    return key;
  }

  std::unique_ptr<kez::testing::TempDatabase> db_;
  store::OauthAccessToken login_;
};

TEST_F(KeyUploadTest, ExportedContentReachesTheServiceForTheCurrentLogin) {
  crypto::PgpKey key = StoredKey();

  auto log = std::make_shared<kez::testing::CapturedLog>();
  ASSERT_TRUE(log::Attach("key-upload-test", log));
  crypto::SetKeyContentUploader(UploadKeyContent);
  // The export reads the service's record before it updates it, so the reader is installed along
  // with the uploader.
  crypto::SetKeyContentReader(ReadKeyContent);
  EXPECT_TRUE(crypto::ExportContent(key, Key().renamed));
  log::Detach("key-upload-test");

  auto puts = fake->RequestsTo("PUT", "keys/31");
  ASSERT_EQ(puts.size(), 1u);
  // Comparing the whole text also catches an extra field in the update.
  EXPECT_EQ(puts[0].body, nlohmann::json({{"content", Key().renamed}}).dump());
  EXPECT_EQ(puts[0].Header("Authorization"), "Bearer " + tokens.access);
  EXPECT_TRUE(log->Has("[I] API call PUT /keys/31 success 204"));
  // The local row has to take the new content as well, not just the service.
  EXPECT_EQ(crypto::GetPgpKeyById(key.Id)->Content, Key().renamed);
}

TEST_F(KeyUploadTest, ExportContentKeepsTheTokensRenewedOnTheWay) {
  crypto::PgpKey key = StoredKey();
  crypto::SetKeyContentUploader(UploadKeyContent);
  crypto::SetKeyContentReader(ReadKeyContent);
  // Refuses one authorized request. The expected course is GET refused, token renewal, GET
  // repeated, then a single PUT that already carries the new token.
  fake->RejectNextAuthorized();
  crypto::ExportContent(key, Key().renamed);

  // The record's read first: refused once, repeated with the renewed token; the update goes with
  // the renewed token.
  auto gets = fake->RequestsTo("GET", "keys/31");
  ASSERT_EQ(gets.size(), 2u);
  auto puts = fake->RequestsTo("PUT", "keys/31");
  ASSERT_EQ(puts.size(), 1u);
  // Read after the export, so this is the pair issued by the renewal.
  const auto renewed = fake->CurrentTokens();
  EXPECT_NE(renewed.access, tokens.access);
  EXPECT_EQ(gets[1].Header("Authorization"), "Bearer " + renewed.access);
  EXPECT_EQ(puts[0].Header("Authorization"), "Bearer " + renewed.access);
  EXPECT_EQ(StoredTokens(), std::make_pair(renewed.access, renewed.refresh));
}

TEST_F(KeyUploadTest, StatusTextAndTokensByAnswer) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    int64_t server_key_id;
    std::string body;
    long status;
    std::string text;
    bool renewed;  // the stored pair is the fake's newest one afterwards
    size_t sent;   // PUT requests the fake saw
  };
  // "updated after a renewal" sends two PUTs: the first is refused, the second succeeds with the
  // new token. "no login" still sends one and gets 401 without a renewal. The last two bodies are
  // turned down before any request, which gives status 0 and no PUT.
  const std::vector<Case> cases = {
      {"updated", [] {}, 31, R"({"content":"A"})", 204, "", false, 1},
      {"updated after a renewal", [&] { fake->RejectNextAuthorized(); }, 31, R"({"content":"B"})", 204, "", true, 2},
      {"unknown key", [] {}, 77, R"({"content":"C"})", 404, "Api Error: 404 page not found", false, 1},
      {"refused by the service", [&] { fake->Override("PUT", "keys/31", 422, R"({"error":"bad","error_description":"no"})"); },
       31, R"({"content":"D"})", 422, "bad: no", false, 1},
      {"no login", [] { store::ClearOauthAccessToken(); }, 31, R"({"content":"E"})", 401,
       "invalid_token: The access token is invalid", false, 1},
      {"not an object of texts", [] {}, 31, R"({"content":5})", 0, "the key update is not a JSON object of texts", false, 0},
      {"not JSON", [] {}, 31, "content", 0, "the key update is not a JSON object of texts", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake->ClearOverrides();
    fake->ClearRequests();
    // Makes the stored row the current login again, so that each case starts with the two in
    // agreement.
    store::SetCurrentOauthAccessToken(*store::GetOauthAccessTokenByKezUserId(7));
    const auto before = StoredTokens();
    c.arrange();
    auto [status, text] = UploadKeyContent(c.server_key_id, c.body);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(text, c.text);
    // Counts PUTs to any path, so the unknown key 77 is included; each comparison adds 0 or 1.
    size_t sent = 0;
    for (const auto& r : fake->Requests()) sent += r.method == "PUT";
    EXPECT_EQ(sent, c.sent);
    // The "no login" case emptied the current record, and StoredTokens expects it to match the
    // row. Reloading also means that `after` shows what the database kept.
    store::SetCurrentOauthAccessToken(*store::GetOauthAccessTokenByKezUserId(7));
    const auto after = StoredTokens();
    if (c.renewed) {
      EXPECT_EQ(after, std::make_pair(fake->CurrentTokens().access, fake->CurrentTokens().refresh));
      // Without this, a fake that never issued a new pair would pass as a renewal.
      EXPECT_NE(after, before);
    } else {
      EXPECT_EQ(after, before);
    }
  }
}

}  // namespace
}  // namespace kez::service::testing
