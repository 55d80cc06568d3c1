// Mail accounts on a real store: the account views and list, the mail-store wipe and the
// one-time migration keyed on the stored version.
#include <fstream>

#include <nlohmann/json.hpp>

#include "mail_store_fixture.h"
#include "store/account_settings.h"
#include "store/email_attachment.h"
#include "store/email_settings.h"
#include "store/recipient_email.h"
#include "store/version.h"

namespace kez::store::testing {
namespace {

using json = nlohmann::ordered_json;

class EmailAccountTest : public MailStoreTest {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    SetMailStoreHooks(FakeHooks());
  }
  // Stand-ins for the catalogue and the outgoing module: what the views must pass through.
  MailStoreHooks FakeHooks() {
    MailStoreHooks h;
    h.domain_of = [](const std::string& address) -> Result<std::string> {
      auto at = address.find('@');
      if (at == std::string::npos || address.find('@', at + 1) != std::string::npos) {
        return Fail(ErrorKind::Invalid, "no domain");
      }
      return address.substr(at + 1) == "gmail.com" ? std::string("gmail") : std::string("other");
    };
    h.provider_help = [this](const std::string& provider) -> Result<std::pair<std::string, std::string>> {
      help_asked.push_back(provider);
      if (provider == "gmail" || provider == "fastmail") return std::pair{provider + " in", provider + " out"};
      return Fail(ErrorKind::NotFound, "unknown provider");
    };
    h.provider_for_domain = [this](const std::string& domain) -> Result<std::string> {
      domain_asked.push_back(domain);
      if (domain == "fastmail.com") return std::string("fastmail");
      return Fail(ErrorKind::NotFound, "not in catalogue");
    };
    h.signature_attachments = [](int64_t account_id, int64_t) {
      json files = json::array();
      if (account_id == 1) files.push_back({{"id", 5}, {"file_name", "logo.png"}});
      return files;
    };
    return h;
  }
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
  std::vector<std::string> help_asked, domain_asked;
};

TEST_F(EmailAccountTest, FullViewWithoutSettingsRowHoldsDefaults) {
  auto acct = *GetEmailAccountById(Account("me@gmail.com"));
  json j = GetJson(acct);
  json want_settings = {{"id", "0"},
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
  EXPECT_EQ(j["settings"], want_settings);
  EXPECT_EQ(j["domain"], "gmail");
  EXPECT_EQ(j["conversation_view_enabled"], 1);
  EXPECT_EQ(j["compose_email_font_family"], kDefaultComposeFont);
  EXPECT_EQ(j["message_list_font_settings"], kDefaultTextFont);
  EXPECT_EQ(j["message_view_font_settings"], kDefaultTextFont);
  // The default fonts are compact JSON with the keys in the order the web application shows.
  EXPECT_EQ(json::parse(kDefaultTextFont).dump(), kDefaultTextFont);
  EXPECT_EQ(json::parse(kDefaultComposeFont).dump(), kDefaultComposeFont);
  EXPECT_TRUE(help_asked.empty());
  EXPECT_TRUE(domain_asked.empty());
}

TEST_F(EmailAccountTest, FullViewTakesSettingsButNeverPasswords) {
  struct Case {
    const char* name;
    std::string address, provider;
    std::string want_provider, want_in_help, want_out_help;
    std::vector<std::string> want_domain_asked;
  };
  const Case cases[] = {
      {"known provider gives help texts", "a@gmail.com", "gmail", "gmail", "gmail in", "gmail out", {}},
      {"provider without catalogue entry keeps empty help", "b@example.org", "odd", "odd", "", "", {}},
      {"empty provider learnt from the domain", "c@fastmail.com", "", "fastmail", "fastmail in", "fastmail out",
       {"fastmail.com"}},
      {"empty provider, unknown domain", "d@nowhere.net", "", "", "", "", {"nowhere.net"}},
      {"empty provider, address without @", "no-at-sign", "", "", "", "", {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    domain_asked.clear();
    int64_t id = Account(c.address);
    auto settings = Settings(id, c.provider);
    json s = GetJson(*GetEmailAccountById(id))["settings"];
    EXPECT_EQ(s["id"], "0");
    EXPECT_EQ(s["incoming_username"], "in-user");
    EXPECT_EQ(s["incoming_server_port"], 993);
    EXPECT_EQ(s["outgoing_server_port"], 587);
    EXPECT_EQ(s["incoming_security_type"], "SSL/TLS");
    EXPECT_EQ(s["outgoing_security_type"], "STARTTLS");
    EXPECT_EQ(s["use_oauth"], 1);
    EXPECT_EQ(s["is_authenticated"], 1);
    EXPECT_EQ(s["same_incoming_outgoing_password"], 1);
    EXPECT_EQ(s["oauth_service_provider"], "google");
    EXPECT_EQ(s["incoming_password"], "");
    EXPECT_EQ(s["outgoing_password"], "");
    EXPECT_EQ(s["email_provider"], c.want_provider);
    EXPECT_EQ(s["incoming_server_type_info"], c.want_in_help);
    EXPECT_EQ(s["outgoing_server_type_info"], c.want_out_help);
    EXPECT_EQ(domain_asked, c.want_domain_asked);
    // A learnt provider is stored so the catalogue is asked only once.
    EXPECT_EQ(GetEmailSettingsById(settings.Id)->EmailProvider, c.want_provider);
    std::string text = GetJson(*GetEmailAccountById(id)).dump();
    EXPECT_EQ(text.find("ARMORED"), std::string::npos);
    EXPECT_EQ(text.find("secret"), std::string::npos);
  }
}

TEST_F(EmailAccountTest, ShortView) {
  int64_t bare = Account("bare@gmail.com");
  int64_t full = Account("full@example.org");
  Settings(full, "fastmail");
  auto a = *GetEmailAccountById(full);
  a.ConversationViewEnabled = false;
  ASSERT_TRUE(UpdateEmailAccountById(a));

  json b = GetSimpleJson(*GetEmailAccountById(bare));
  EXPECT_EQ(b["conversation_view_enabled"], true);
  EXPECT_EQ(b["is_authenticated"], 0);
  EXPECT_EQ(b["oauth_service_provider"], "");
  EXPECT_FALSE(b.contains("email_provider"));
  EXPECT_FALSE(b.contains("settings"));
  EXPECT_FALSE(b.contains("compose_email_font_family"));
  EXPECT_EQ(b["domain"], "gmail");

  json f = GetSimpleJson(*GetEmailAccountById(full));
  EXPECT_EQ(f["conversation_view_enabled"], false);
  EXPECT_EQ(f["is_authenticated"], 1);
  EXPECT_EQ(f["oauth_service_provider"], "google");
  EXPECT_EQ(f["email_provider"], "fastmail");
  EXPECT_EQ(f["domain"], "other");
  // The full view shows the same switch as a number.
  EXPECT_EQ(GetJson(*GetEmailAccountById(full))["conversation_view_enabled"], 0);
}

TEST_F(EmailAccountTest, AccountListPrimaryFirstWithSettingsAndDefaults) {
  int64_t first = Account("first@gmail.com", 7, 0);   // row id 1: has a signature file
  int64_t primary = Account("main@example.org", 7, 1);
  Account("someone-else@example.org", 8, 1);
  Settings(primary, "fastmail");
  auto p = *GetEmailAccountById(primary);
  p.MessageViewFontSettings = R"({"font_family_name":"mono"})";
  ASSERT_TRUE(UpdateEmailAccountById(p));

  struct Case {
    const char* name;
    std::string address;
    std::vector<int64_t> want_ids;
  };
  const Case cases[] = {
      {"every account of the user", "", {primary, first}},
      {"one address", "first@gmail.com", {first}},
      {"address of another user", "someone-else@example.org", {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = GetAllEmailAccountWithSettings(7, c.address);
    std::vector<int64_t> ids;
    for (auto& r : rows) ids.push_back(r.Id);
    EXPECT_EQ(ids, c.want_ids);
  }

  auto rows = GetAllEmailAccountWithSettings(7, "");
  ASSERT_EQ(rows.size(), 2u);
  json m = ToJson(rows[0]);
  EXPECT_EQ(m["email_provider"], "fastmail");
  EXPECT_EQ(m["is_authenticated"], 1);
  EXPECT_EQ(m["oauth_service_provider"], "google");
  EXPECT_EQ(m["domain"], "other");
  EXPECT_EQ(m["signature_attachments"], json::array());
  EXPECT_EQ(m["message_view_font_settings"], R"({"font_family_name":"mono"})");
  EXPECT_EQ(m["message_list_font_settings"], kDefaultTextFont);
  json o = ToJson(rows[1]);
  EXPECT_EQ(o["is_authenticated"], 0);
  EXPECT_EQ(o["domain"], "gmail");
  EXPECT_EQ(o["signature_attachments"], json::parse(R"([{"id":5,"file_name":"logo.png"}])"));
  EXPECT_EQ(o["compose_email_font_family"], kDefaultComposeFont);

  // Without the outgoing module's reader the list still shows an empty array, never null.
  auto hooks = FakeHooks();
  hooks.signature_attachments = nullptr;
  SetMailStoreHooks(hooks);
  EXPECT_EQ(ToJson(GetAllEmailAccountWithSettings(7, "first@gmail.com").at(0))["signature_attachments"], json::array());
}

TEST_F(EmailAccountTest, MailFolderNameIsTheUpperCaseMd5OfTheStoredAddress) {
  struct Case {
    const char* address;
    const char* dir;
  };
  // Letter case is part of the name: two spellings of one address get two folders.
  const Case cases[] = {{"Me@Example.org", "EB354888626FBFEDB71D570A5C86076A"},
                        {"me@example.org", "CD11923284FC0F904C4732BB8F7D7E3C"},
                        {"", "D41D8CD98F00B204E9800998ECF8427E"}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(GetEmailDir(*GetEmailAccountById(Account(c.address))), c.dir);
  }
}

TEST_F(EmailAccountTest, SendingAddressesPrimaryFirst) {
  auto user = [](int kez_id, const std::string& primary) {
    KezUser u;
    u.KezId = kez_id;
    u.PrimaryEmailAddress = primary;
    ASSERT_TRUE(AddKezUser(u));
  };
  user(7, "p@gmail.com");
  user(8, "");
  Account("q@x.org", 7);
  Account("p@gmail.com", 7, 1);
  Account("r@y.org", 8);
  Account("s@z.org", 9);  // no user row for 9
  struct Case {
    int64_t kez_id;
    std::vector<std::pair<std::string, std::string>> want;
  };
  const Case cases[] = {
      {7, {{"p@gmail.com", "gmail"}, {"q@x.org", "other"}}},
      {8, {{"r@y.org", "other"}}},
      {9, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.kez_id);
    std::vector<std::pair<std::string, std::string>> got;
    for (auto& a : GetAllEmailAccountAddressesByKezId(c.kez_id)) got.emplace_back(a.email_address, a.domain);
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(EmailAccountTest, BannerBlockOfTheCurrentUser) {
  const std::string sep(35, '=');
  EXPECT_EQ(GetAccountWithSettingsMessage(), "");  // nobody logged in

  OauthAccessToken t;
  t.ResourceOwnerId = 7;
  t.ClientToken = "client";
  ASSERT_TRUE(AddOauthAccessToken(t));
  SetCurrentOauthAccessToken(t);
  EXPECT_EQ(GetAccountWithSettingsMessage(), "");  // no user row

  KezUser u;
  u.KezId = 7;
  u.KezUserStatus = "active";
  ASSERT_TRUE(AddKezUser(u));
  EXPECT_EQ(GetAccountWithSettingsMessage(), "");  // no settings row

  AccountSettings s;
  s.KezAccountId = 7;
  s.EncryptEmail = 1;
  s.RememberPassphraseDuration = "3600";
  s.CheckForNewEmailInterval = 5;
  ASSERT_TRUE(AddAccountSettings(s));
  auto block = [&](const std::string& key_line, const std::string& accounts_line) {
    return "Account info:\r\n" + sep + "\r\nKEZ user id: 7\r\nAccount status: active\r\n" + key_line + "\r\n" +
           accounts_line + sep + "\r\nApplication settings info:\r\n" + sep +
           "\r\nAlways encrypt my email messages: true\r\nAlways sign/verify my email messages: false\r\n"
           "Enter super-secret email passphrase after: 3600\r\nCheck for new email messages in: 5 minutes\r\n" +
           sep + "\r\n";
  };
  // A user without accounts has no account-number line.
  EXPECT_EQ(GetAccountWithSettingsMessage(), block("Public key available: false", ""));

  Account("a@x.org", 7);
  Account("b@x.org", 7);
  Account("c@x.org", 8);
  auto hooks = FakeHooks();
  hooks.count_active_public_keys = [](int64_t kez_id) -> Result<int64_t> { return kez_id == 7 ? 1 : 0; };
  SetMailStoreHooks(hooks);
  EXPECT_EQ(GetAccountWithSettingsMessage(), block("Public key available: true", "Email accounts number: 2\r\n"));
}

// A store holding mail in two accounts, a login and files below the mail root.
class WipeTest : public MailStoreTest {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    mail_root = dir_ / "mail";
    std::filesystem::create_directories(mail_root / "ABCDEF" / "attachment");
    std::ofstream(mail_root / "ABCDEF" / "attachment" / "file.bin") << "content";
    SetMailRoot(mail_root);
    for (auto address : {"one@x.org", "two@y.org"}) {
      int64_t acct = Account(address);
      EmailSettings s;
      s.EmailAccountId = acct;
      s.IsAuthenticated = 1;
      s.AccessToken = "access";
      s.RefreshToken = "refresh";
      s.IncomingServerHost = "imap.x.org";
      ASSERT_TRUE(AddEmailSettings(s));
      int64_t inbox = Folder(acct, "INBOX", "inbox");
      int64_t conv = Conversation(acct, address);
      Email(acct, inbox, conv, std::string("m@") + address, 10);
      EmailAttachment att;
      att.MessageId = std::string("m@") + address;
      att.FileName = "a.txt";
      ASSERT_TRUE(AddEmailAttachment(att));
      RecipientEmail r;
      r.MessageId = att.MessageId;
      r.EmailUserId = 1;
      r.RecipientType = "From";
      ASSERT_TRUE(AddRecipientEmail(r));
    }
    KezUser u;
    u.KezId = 7;
    ASSERT_TRUE(AddKezUser(u));
    OauthAccessToken t;
    t.ResourceOwnerId = 7;
    t.ClientToken = "client";
    ASSERT_TRUE(AddOauthAccessToken(t));
    SetCurrentOauthAccessToken(t);
  }
  void RegisterMoreTables() override { ASSERT_TRUE(db::Register(Version::Table())); }
  void StoreVersion(const std::string& v) {
    Version row;
    row.AppVersion = v;
    ASSERT_TRUE(AddVersion(row));
  }
  bool Wiped() { return Count("SELECT COUNT(*) AS total FROM folder") == 0; }
  std::filesystem::path mail_root;
};

TEST_F(WipeTest, WipeClearsMailDataAndLoginsButKeepsAccounts) {
  WipeOutEmailAccountData();
  struct Case {
    const char* table;
    int64_t want;
  };
  const Case cases[] = {
      {"email", 0},
      {"recipient_email", 0},
      {"email_attachment", 0},
      {"folder", 0},
      {"kez_email_data", 0},
      {"kez_email_conversation_folders", 0},
      {"oauth_access_tokens", 0},
      // What stays: accounts, their (reset) settings, users and conversations.
      {"email_account", 2},
      {"email_settings", 2},
      {"kez_user", 1},
      {"kez_email_conversations", 2},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.table);
    EXPECT_EQ(Count(std::string("SELECT COUNT(*) AS total FROM ") + c.table), c.want);
  }
  EXPECT_EQ(Count("SELECT COUNT(*) AS total FROM email_settings WHERE is_authenticated = 0 AND access_token = '' AND "
                  "refresh_token = '' AND incoming_server_host = 'imap.x.org'"),
            2);
  EXPECT_FALSE(GetCurrentOauthAccessToken());
  EXPECT_EQ(GetCurrentKezUserId(), 0);
  EXPECT_TRUE(std::filesystem::is_directory(mail_root));
  EXPECT_TRUE(std::filesystem::is_empty(mail_root));

  // The dropped tables are back and take new mail.
  int64_t acct = GetEmailAccountById(1)->Id;
  int64_t inbox = Folder(acct, "INBOX", "inbox");
  Email(acct, inbox, Conversation(acct, "again"), "new@x", 20);
  EXPECT_EQ(Count("SELECT COUNT(*) AS total FROM email"), 1);
  RecipientEmail r;
  r.MessageId = "new@x";
  EXPECT_TRUE(AddRecipientEmail(r));
}

TEST_F(WipeTest, WipeWithoutMailRootRemovesNoFolder) {
  SetMailRoot({});
  auto cwd = std::filesystem::current_path();
  WipeOutEmailAccountData();
  EXPECT_TRUE(std::filesystem::exists(cwd));
  EXPECT_TRUE(std::filesystem::exists(mail_root / "ABCDEF" / "attachment" / "file.bin"));
  EXPECT_TRUE(Wiped());
}

TEST_F(WipeTest, MigrationWipesOnlyStoresOfVersionsBefore211) {
  struct Case {
    std::optional<std::string> stored;  // none: empty version table
    bool ok;
    bool wiped;
  };
  const Case cases[] = {
      {"2.1.0", true, true},  {"2.0.9", true, true},   {"1.9", true, true},      {"2.1.1", true, false},
      {"2.2.3", true, false}, {"2.10.0", true, false}, {std::nullopt, true, false},
      {"two.one", false, false}, {"", false, false}, {"2.1.x", false, false},
      // Pre-release and build parts: a pre-release of 2.1.1 is older than 2.1.1, a build is ignored.
      {"2.1.1-rc1", true, true},  {"2.1.1beta", true, true},   {"v2.1.0", true, true},
      {"2.1.1+build.7", true, false}, {"2.1.1.0", true, false}, {"2.1.2-rc1", true, false},
      {"2.1.1-", false, false},  {"2.1.1+", false, false},     {"2.1.1-r c", false, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("(no row)"));
    TearDown();
    SetUp();
    if (c.stored) StoreVersion(*c.stored);
    auto s = MigrateToEmailConversation();
    EXPECT_EQ(static_cast<bool>(s), c.ok) << (s ? "" : s.error().message);
    EXPECT_EQ(Wiped(), c.wiped);
    EXPECT_EQ(Count("SELECT COUNT(*) AS total FROM email") == 0, c.wiped);
    EXPECT_EQ(GetCurrentKezUserId() == 0, c.wiped);
  }
}

TEST_F(WipeTest, MigrationWithoutVersionTableDoesNothing) {
  ASSERT_TRUE(db::Exec("DROP TABLE version"));
  EXPECT_TRUE(MigrateToEmailConversation());
  EXPECT_FALSE(Wiped());
}

}  // namespace
}  // namespace kez::store::testing
