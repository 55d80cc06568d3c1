// The banner's account block on a real store with real key rows: which keys make "Public key
// available" true, when the block is empty, and the account-number line.
#include "accounts/banner.h"
#include "crypto/pgp_key.h"
#include "store/account_settings.h"
#include "support/mail_store_fixture.h"

namespace kez::accounts {
namespace {

using namespace kez::store;

// These tests build the whole text block expected for the current user and compare it with what
// the banner returns. LogIn makes a user current, UserWithSettings stores the two rows the block
// is drawn from, Key adds key rows, and Block renders the expected text, in which only the key
// line and the accounts line vary. Login, user row and settings row all have to be in place before
// any block appears, so the tests set them up before looking at keys or accounts.
class BannerTest : public store::testing::MailStoreTest {
 protected:
  void RegisterMoreTables() override { ASSERT_TRUE(db::Register(crypto::PgpKey::Table())); }
  // The current user is known through the token's ResourceOwnerId. The token is stored first and
  // then made current.
  void LogIn(int kez_id) {
    OauthAccessToken t;
    t.ResourceOwnerId = kez_id;
    t.ClientToken = "client";
    ASSERT_TRUE(AddOauthAccessToken(t));
    SetCurrentOauthAccessToken(t);
  }
  // The values reappear in Block: EncryptEmail 1 is printed as true, the signing switch left unset
  // as false, and the interval 5 as 5 minutes.
  void UserWithSettings(int kez_id) {
    KezUser u;
    u.KezId = kez_id;
    u.KezUserStatus = "active";
    ASSERT_TRUE(AddKezUser(u));
    AccountSettings s;
    s.KezAccountId = kez_id;
    s.EncryptEmail = 1;
    s.RememberPassphraseDuration = "3600";
    s.CheckForNewEmailInterval = 5;
    ASSERT_TRUE(AddAccountSettings(s));
  }
  void Key(int owner, const std::string& purpose, const std::string& type, int active) {
    crypto::PgpKey k;
    k.PgpKeyKezUserId = owner;
    k.Purpose = purpose;
    k.KeyType = type;
    k.IsActive = active;
    // The counter gives each key its own fingerprint, F1, F2 and so on, and it keeps counting
    // after the rows are deleted between cases.
    k.Fingerprint = "F" + std::to_string(++keys_);
    ASSERT_TRUE(crypto::AddPgpKey(k));
  }
  // User id 7 and the values from UserWithSettings are written into the text, so this fits only
  // tests that log in as user 7. The key line gets its line break here, but accounts_line has to
  // bring its own, so that an empty string leaves out the line altogether.
  static std::string Block(const std::string& key_line, const std::string& accounts_line) {
    const std::string sep(35, '=');
    return "Account info:\r\n" + sep + "\r\nKEZ user id: 7\r\nAccount status: active\r\n" + key_line + "\r\n" +
           accounts_line + sep + "\r\nApplication settings info:\r\n" + sep +
           "\r\nAlways encrypt my email messages: true\r\nAlways sign/verify my email messages: false\r\n"
           "Enter super-secret email passphrase after: 3600\r\nCheck for new email messages in: 5 minutes\r\n" +
           sep + "\r\n";
  }
  int keys_ = 0;
};

// Each step supplies just one missing piece, so each empty result has a single cause.
TEST_F(BannerTest, EmptyWithoutCurrentUserUserRowOrSettings) {
  EXPECT_EQ(GetAccountWithSettingsMessage(), "");  // nobody logged in
  LogIn(7);
  EXPECT_EQ(GetAccountWithSettingsMessage(), "");  // no user row
  KezUser u;
  u.KezId = 7;
  ASSERT_TRUE(AddKezUser(u));
  EXPECT_EQ(GetAccountWithSettingsMessage(), "");  // no settings row
}

TEST_F(BannerTest, PublicKeyAvailableOnlyForAnActivePublicEmailKeyOfTheUser) {
  struct KeyRow {
    int owner;
    const char* purpose;
    const char* type;
    int active;
  };
  struct Case {
    const char* name;
    std::vector<KeyRow> keys;
    bool available;
  };
  const Case cases[] = {
      {"no key", {}, false},
      {"active public e-mail key", {{7, "email", "public", 1}}, true},
      {"inactive public e-mail key", {{7, "email", "public", 0}}, false},
      {"private e-mail key only", {{7, "email", "private", 1}}, false},
      {"password key pair only", {{7, "password", "public", 1}, {7, "password", "private", 1}}, false},
      {"another user's key", {{8, "email", "public", 1}}, false},
      {"one qualifying among others", {{7, "email", "public", 0}, {8, "email", "public", 1}, {7, "email", "public", 1}},
       true},
  };
  LogIn(7);
  UserWithSettings(7);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one login and one store, so keys left by the previous case have to go first.
    ASSERT_TRUE(db::Exec("DELETE FROM pgp_key"));
    for (auto& k : c.keys) Key(k.owner, k.purpose, k.type, k.active);
    // The user has no accounts in this test, and the number line is then missing instead of
    // showing 0.
    EXPECT_EQ(GetAccountWithSettingsMessage(),
              Block(c.available ? "Public key available: true" : "Public key available: false", ""));
  }
}

TEST_F(BannerTest, AccountNumberLineCountsTheUsersAccounts) {
  LogIn(7);
  UserWithSettings(7);
  Key(7, "email", "public", 1);
  Account("a@x.org", 7);
  Account("b@x.org", 7);
  // This account belongs to user 8 and must not be counted, which leaves 2.
  Account("c@x.org", 8);
  EXPECT_EQ(GetAccountWithSettingsMessage(), Block("Public key available: true", "Email accounts number: 2\r\n"));
  // Without its key table the block still comes, telling that no key is known.
  ASSERT_TRUE(db::Exec("DROP TABLE pgp_key"));
  EXPECT_EQ(GetAccountWithSettingsMessage(), Block("Public key available: false", "Email accounts number: 2\r\n"));
}

}  // namespace
}  // namespace kez::accounts
