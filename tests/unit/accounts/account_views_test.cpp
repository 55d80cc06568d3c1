// Account views on a real store: the full and short view, the account list with its settings
// and default fonts, the sending addresses, and what each does when the store fails.
#include <nlohmann/json.hpp>

#include "accounts/account_views.h"
#include "store/email_settings.h"
#include "support/mail_store_fixture.h"

namespace kez::accounts {
namespace {

using json = nlohmann::ordered_json;
using namespace kez::store;

// These tests put rows into a real store and compare the JSON and address lists that the account
// views build from them. A test makes its accounts with the inherited Account, adds a settings or
// user row through Settings or User where the case needs one, then reads the account back before
// giving it to a view. The two single-account views take just the account and find its settings
// row themselves, while the account list returns rows that already carry the settings, which
// ToJson then renders. A change to an account therefore has to be stored before the read that
// feeds the view.
class AccountViewsTest : public store::testing::MailStoreTest {
 protected:
  // Stores a settings row in which incoming and outgoing values differ, so a view that swaps the
  // two sides fails. Both passwords contain ARMORED and both tokens contain secret, which lets a
  // test search a whole view for leaked credentials. The returned copy also serves to find the row
  // again by its Id. The check is an EXPECT because a fatal ASSERT cannot be used in a function
  // that returns a value.
  EmailSettings Settings(int64_t account, const std::string& provider) {
    EmailSettings s;
    s.EmailAccountId = account;
    s.IncomingUsername = "in-user";
    s.IncomingPassword = "-----ARMORED IN-----";
    s.IncomingServerType = "Incoming";
    s.IncomingServerHost = "imap.example.org";
    s.IncomingServerPort = 993;
    s.IncomingSecurityType = "SSL/TLS";
    s.OutgoingUsername = "out-user";
    s.OutgoingPassword = "-----ARMORED OUT-----";
    s.OutgoingServerType = "Outgoing";
    s.OutgoingServerHost = "smtp.example.org";
    s.OutgoingServerPort = 587;
    s.OutgoingSecurityType = "STARTTLS";
    s.IsAuthenticated = 1;
    s.UseOauth = 1;
    s.SameIncomingOutgoingPassword = 1;
    s.OauthServiceProvider = "google";
    s.AccessToken = "access-secret";
    s.RefreshToken = "refresh-secret";
    s.EmailProvider = provider;
    EXPECT_TRUE(AddEmailSettings(s));
    return s;
  }
  // Adds the user row that the address list depends on. A failed ASSERT here leaves only this
  // helper, not the calling test, which then goes on without the row.
  void User(int kez_id, const std::string& primary) {
    KezUser u;
    u.KezId = kez_id;
    u.PrimaryEmailAddress = primary;
    ASSERT_TRUE(AddKezUser(u));
  }
};

// The settings object of an account without a settings row. Types matter as much as values: the id
// is the string "0", the switches are the number 0, and the ports are empty strings that become
// numbers once a row exists. The comparison of ordered_json objects also depends on key order, so
// moving a key here or in the view breaks the tests.
const json kDefaultSettings = {{"id", "0"},
                               {"use_oauth", 0},
                               {"is_authenticated", 0},
                               {"same_incoming_outgoing_password", 0},
                               {"incoming_username", ""},
                               {"incoming_server_type", ""},
                               {"incoming_server_host", ""},
                               {"incoming_server_port", ""},
                               {"incoming_security_type", ""},
                               {"outgoing_username", ""},
                               {"outgoing_server_type", ""},
                               {"outgoing_server_host", ""},
                               {"outgoing_server_port", ""},
                               {"outgoing_security_type", ""},
                               {"oauth_service_provider", ""},
                               {"email_provider", ""},
                               {"incoming_server_type_info", ""},
                               {"outgoing_server_type_info", ""},
                               {"incoming_password", ""},
                               {"outgoing_password", ""}};

TEST_F(AccountViewsTest, DomainIsTheProviderKeyOfTheAddress) {
  struct Case {
    const char* address;
    const char* domain;
  };
  // The provider key ignores case, so GMail.COM gives gmail, and a domain outside the known ones
  // gives other. Text without exactly one at sign has no domain at all and gives an empty string,
  // not other.
  const Case cases[] = {{"me@gmail.com", "gmail"},   {"me@GMail.COM", "gmail"}, {"me@yahoo.com", "yahoo"},
                        {"me@hotmail.com", "hotmail"}, {"me@outlook.com", "outlook"}, {"me@example.org", "other"},
                        {"no-at-sign", ""},          {"two@@x.org", ""}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.address);
    // The odd addresses are stored too, so the function and both views are held to the same answer
    // for each of them.
    auto acct = *GetEmailAccountById(Account(c.address));
    EXPECT_EQ(AccountDomain(c.address), c.domain);
    EXPECT_EQ(GetJson(acct)["domain"], c.domain);
    EXPECT_EQ(GetSimpleJson(acct)["domain"], c.domain);
  }
}

TEST_F(AccountViewsTest, FullViewWithoutSettingsRowHoldsDefaults) {
  // No settings row is added for this account, so everything below settings has to come from the
  // view's own defaults.
  auto acct = *GetEmailAccountById(Account("me@gmail.com"));
  json j = GetJson(acct);
  EXPECT_EQ(j["settings"], kDefaultSettings);
  // The full view gives this switch as a number. JSON true and 1 compare unequal, so this pins the
  // type as well as the value.
  EXPECT_EQ(j["conversation_view_enabled"], 1);
  EXPECT_EQ(j["compose_email_font_family"], kDefaultComposeFont);
  EXPECT_EQ(j["message_list_font_settings"], kDefaultTextFont);
  EXPECT_EQ(j["message_view_font_settings"], kDefaultTextFont);
  // The default fonts are compact JSON with the keys in the order the web application shows.
  EXPECT_EQ(json::parse(kDefaultTextFont).dump(), kDefaultTextFont);
  EXPECT_EQ(json::parse(kDefaultComposeFont).dump(), kDefaultComposeFont);
  // Iterating an ordered_json follows insertion order, so this list fixes both the set of keys and
  // their sequence. A field that is added, dropped or moved in the full view fails here.
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "email_account_kez_email_account_id", "email_account_email",
                                            "email_account_kez_user_id", "email_account_personal_string",
                                            "signature", "compose_email_font_family", "message_list_font_settings",
                                            "message_view_font_settings", "email_account_is_primary",
                                            "email_account_enabled", "conversation_view_enabled", "domain",
                                            "settings"}));
}

TEST_F(AccountViewsTest, FullViewTakesSettingsButNeverPasswords) {
  // An older row's short provider name is shown as the catalogue's key; others as stored.
  const std::pair<std::string, std::string> providers[] = {
      {"gmail", "googlemail.com"}, {"googlemail.com", "googlemail.com"}, {"odd", "odd"}, {"", ""}};
  for (const auto& [provider, shown] : providers) {
    SCOPED_TRACE(provider);
    int64_t id = Account(provider + "@gmail.com");
    auto settings = Settings(id, provider);
    json s = GetJson(*GetEmailAccountById(id))["settings"];
    // The id stays "0" although a stored row now exists; the row's own id is not shown.
    EXPECT_EQ(s["id"], "0");
    EXPECT_EQ(s["incoming_username"], "in-user");
    // With a row present the port is the number 993, where the defaults hold an empty string.
    EXPECT_EQ(s["incoming_server_port"], 993);
    EXPECT_EQ(s["outgoing_server_port"], 587);
    EXPECT_EQ(s["incoming_security_type"], "SSL/TLS");
    EXPECT_EQ(s["outgoing_security_type"], "STARTTLS");
    EXPECT_EQ(s["use_oauth"], 1);
    EXPECT_EQ(s["is_authenticated"], 1);
    EXPECT_EQ(s["same_incoming_outgoing_password"], 1);
    EXPECT_EQ(s["oauth_service_provider"], "google");
    EXPECT_EQ(s["email_provider"], shown);
    // The password keys remain in the object and are blank even though the row has both passwords
    // filled.
    EXPECT_EQ(s["incoming_password"], "");
    EXPECT_EQ(s["outgoing_password"], "");
    EXPECT_EQ(s["incoming_server_type_info"], "");
    EXPECT_EQ(s["outgoing_server_type_info"], "");
    EXPECT_EQ(GetEmailSettingsById(settings.Id)->EmailProvider, provider);  // the view writes nothing
    // Searching the dumped text of the whole view catches a password or token under whatever key
    // it might appear, including one added later.
    std::string text = GetJson(*GetEmailAccountById(id)).dump();
    EXPECT_EQ(text.find("ARMORED"), std::string::npos);
    EXPECT_EQ(text.find("secret"), std::string::npos);
  }
}

TEST_F(AccountViewsTest, ShortView) {
  // This account gets no settings row, so the two accounts show the short view without and with
  // one.
  int64_t bare = Account("bare@gmail.com");
  int64_t full = Account("full@example.org");
  Settings(full, "fastmail");
  auto a = *GetEmailAccountById(full);
  a.ConversationViewEnabled = false;
  // The switch has to reach the store before the account is read again below, since the view is
  // built from that read.
  ASSERT_TRUE(UpdateEmailAccountById(a));

  json b = GetSimpleJson(*GetEmailAccountById(bare));
  // The short view gives a JSON boolean here, which would not equal the number 1.
  EXPECT_EQ(b["conversation_view_enabled"], true);
  EXPECT_EQ(b["is_authenticated"], 0);
  EXPECT_EQ(b["oauth_service_provider"], "");
  // Without a settings row email_provider is left out entirely, while is_authenticated and
  // oauth_service_provider are still present with defaults. Callers have to test for the key.
  EXPECT_FALSE(b.contains("email_provider"));
  EXPECT_FALSE(b.contains("settings"));
  EXPECT_FALSE(b.contains("compose_email_font_family"));

  json f = GetSimpleJson(*GetEmailAccountById(full));
  EXPECT_EQ(f["conversation_view_enabled"], false);
  EXPECT_EQ(f["is_authenticated"], 1);
  EXPECT_EQ(f["oauth_service_provider"], "google");
  EXPECT_EQ(f["email_provider"], "fastmail");
  // The full view shows the same switch as a number.
  EXPECT_EQ(GetJson(*GetEmailAccountById(full))["conversation_view_enabled"], 0);
}

TEST_F(AccountViewsTest, AccountListPrimaryFirstWithSettingsAndDefaults) {
  // The account that is not primary is added first, so a list in plain insertion order would fail
  // the check for primary first.
  int64_t first = Account("first@gmail.com", 7, 0);
  int64_t primary = Account("main@example.org", 7, 1);
  Account("someone-else@example.org", 8, 1);
  Settings(primary, "fastmail");
  auto p = *GetEmailAccountById(primary);
  // Only the message view font is set on this account. The list has to keep this text and still
  // fill in the default for the font that was left unset.
  p.MessageViewFontSettings = R"({"font_family_name":"mono"})";
  ASSERT_TRUE(UpdateEmailAccountById(p));

  struct Case {
    const char* name;
    std::string address;
    std::vector<int64_t> want_ids;
  };
  // The address narrows the list within the user, and an empty one means no narrowing. The address
  // of user 8 asked for under user 7 gives an empty list and still counts as success, not as an
  // error.
  const Case cases[] = {
      {"every account of the user", "", {primary, first}},
      {"one address", "first@gmail.com", {first}},
      {"address of another user", "someone-else@example.org", {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = GetAllEmailAccountWithSettings(7, c.address);
    ASSERT_TRUE(rows) << rows.error().message;
    std::vector<int64_t> ids;
    for (auto& r : *rows) ids.push_back(r.Id);
    EXPECT_EQ(ids, c.want_ids);
  }

  auto rows = *GetAllEmailAccountWithSettings(7, "");
  // This has to be fatal, because the lines below index both rows.
  ASSERT_EQ(rows.size(), 2u);
  json m = ToJson(rows[0]);
  EXPECT_EQ(m["email_provider"], "fastmail");
  EXPECT_EQ(m["is_authenticated"], 1);
  EXPECT_EQ(m["oauth_service_provider"], "google");
  EXPECT_EQ(m["domain"], "other");
  EXPECT_EQ(m["message_view_font_settings"], R"({"font_family_name":"mono"})");
  EXPECT_EQ(m["message_list_font_settings"], kDefaultTextFont);
  // The second row is the account without settings. Here email_provider is present as an empty
  // string, unlike in the short view, which omits the key.
  json o = ToJson(rows[1]);
  EXPECT_EQ(o["is_authenticated"], 0);
  EXPECT_EQ(o["email_provider"], "");
  EXPECT_EQ(o["domain"], "gmail");
  EXPECT_EQ(o["compose_email_font_family"], kDefaultComposeFont);
  // Signature attachments are the handlers' to fill: the list shows an empty array, never null.
  EXPECT_EQ(o["signature_attachments"], json::array());
  std::vector<std::string> keys;
  for (auto& [k, v] : o.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "id", "email_account_kez_email_account_id", "email_account_email", "email_account_kez_user_id",
                      "email_account_personal_string", "email_account_is_primary", "email_account_enabled", "domain",
                      "is_authenticated", "oauth_service_provider", "email_provider", "signature",
                      "conversation_view_enabled", "signature_attachments", "compose_email_font_family",
                      "message_list_font_settings", "message_view_font_settings"}));
  // What a handler puts in is passed through as the array it holds.
  rows[1].SignatureAttachments = R"([{"id":5,"file_name":"logo.png"}])";
  // The field holds JSON text, and ToJson has to parse it. The raw text placed in the view as a
  // string would not equal the array.
  EXPECT_EQ(ToJson(rows[1])["signature_attachments"], json::parse(R"([{"id":5,"file_name":"logo.png"}])"));
}

TEST_F(AccountViewsTest, SendingAddressesPrimaryFirst) {
  User(7, "p@gmail.com");
  User(8, "");
  Account("q@x.org", 7);
  Account("p@gmail.com", 7, 1);
  Account("r@y.org", 8);
  Account("s@z.org", 9);  // no user row for 9
  struct Case {
    int64_t kez_id;
    std::vector<std::pair<std::string, std::string>> want;
  };
  // User 8 has an empty primary address and still gets the account listed. User 9 owns an account
  // but has no user row, which gives an empty list without an error.
  const Case cases[] = {
      {7, {{"p@gmail.com", "gmail"}, {"q@x.org", "other"}}},
      {8, {{"r@y.org", "other"}}},
      {9, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.kez_id);
    auto addresses = GetAllEmailAccountAddressesByKezId(c.kez_id);
    ASSERT_TRUE(addresses) << addresses.error().message;
    std::vector<std::pair<std::string, std::string>> got;
    for (auto& a : *addresses) got.emplace_back(a.email_address, a.domain);
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(AccountViewsTest, ListsReportAFailingStoreWhileViewsKeepTheirDefaults) {
  User(7, "p@gmail.com");
  int64_t id = Account("p@gmail.com", 7, 1);
  Settings(id, "gmail");
  // The account is read while its table still exists; the views further down work on this copy.
  auto account = *GetEmailAccountById(id);

  // Tables are dropped one at a time, and the order counts. With only the settings gone the list
  // already fails, because it reads them together with the accounts, but a view of an account in
  // hand can still be built.
  ASSERT_TRUE(db::Exec("DROP TABLE email_settings"));
  EXPECT_FALSE(GetAllEmailAccountWithSettings(7, ""));
  // The view treats a failed read of the settings like a missing row, so its caller cannot tell
  // the two apart from the result.
  EXPECT_EQ(GetJson(account)["settings"], kDefaultSettings);
  EXPECT_EQ(GetSimpleJson(account)["is_authenticated"], 0);

  ASSERT_TRUE(db::Exec("DROP TABLE email_account"));
  EXPECT_FALSE(GetAllEmailAccountWithSettings(7, ""));
  EXPECT_FALSE(GetAllEmailAccountAddressesByKezId(7));

  ASSERT_TRUE(db::Exec("DROP TABLE kez_user"));
  EXPECT_FALSE(GetAllEmailAccountAddressesByKezId(7));
}

}  // namespace
}  // namespace kez::accounts
