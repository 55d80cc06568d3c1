// Password autoconfiguration against a real Dovecot, a real SMTP server and the fake service:
// candidates tried in order, the stored row, the servers registered at the service, the
// manual-setup answer, the login test of edited settings, and no password in the clear.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "accounts/autoconfig.h"
#include "accounts/imap_dial.h"
#include "integration/accounts/account_store.h"
#include "crypto/pgp_key.h"
#include "db/database.h"
#include "fakes/fake_service.h"
#include "integration/smtp/smtp_fixture.h"
#include "net/http_client.h"
#include "service/api_sdk.h"
#include "store/oauth_access_token.h"
#include "store/register.h"
#include "support/captured_log.h"
#include "support/dovecot_server.h"
#include "support/scripted_peer.h"
#include "util/files.h"

namespace kez::accounts {
namespace {

using namespace std::chrono_literals;
using testsupport::DovecotServer;

constexpr int kUser = 42;
const std::string kAddress = "auto@example.org";
const std::string kPassword = "auto-Secret-5521";
const std::string kManual = "<p>Please check the server settings.</p>";

class AutoConfigTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::filesystem::temp_directory_path() / ("kez-autoconf-" + std::to_string(::getpid()));
    testing::OpenAccountStore(dir_, kUser);
    if (::testing::Test::HasFatalFailure()) return;

    auto d = DovecotServer::Start({kAddress + ":" + kPassword});
    ASSERT_TRUE(d) << d.error().message;
    dovecot_ = std::move(*d);
    smtp_ = std::make_unique<smtp::testing::SmtpServer>(std::vector<std::string>{
        "--mode", "starttls", "--cert", dovecot_->dir() + "/tls/server.crt", "--key", dovecot_->dir() + "/tls/server.key",
        "--user", kAddress, "--password", kPassword});
    ASSERT_TRUE(smtp_->ok());
    auto f = fakes::FakeService::Start();
    ASSERT_TRUE(f) << f.error().message;
    fake_ = std::move(*f);

    // One trust file for the three peers: the mail servers' CA and the fake service's.
    bundle_ = (dir_ / "ca-bundle.pem").string();
    std::ofstream(bundle_) << *ReadFile(dovecot_->ca_file()) << "\n" << *ReadFile(fake_->CaFile());
    log_ = std::make_shared<testing::CapturedLog>();
    ASSERT_TRUE(log::Attach("autoconf-test", log_));
  }
  static void TearDownTestSuite() {
    log::Detach("autoconf-test");
    service::ClearApiConfig();
    net::SetCaFile("");
    fake_.reset();
    smtp_.reset();
    dovecot_.reset();
    db::Close();
    std::filesystem::remove_all(dir_);
  }

  void SetUp() override {
    ASSERT_TRUE(dovecot_ && smtp_ && fake_);
    ASSERT_TRUE(db::Exec("DELETE FROM email_account"));
    ASSERT_TRUE(db::Exec("DELETE FROM email_settings"));
    ASSERT_TRUE(db::Exec("DELETE FROM oauth_access_tokens"));
    net::SetCaFile(bundle_);
    service::ClearApiConfig();
    ASSERT_TRUE(service::SetApiConfig(fake_->BaseUrl(), fakes::FakeService::kClientId, fakes::FakeService::kClientSecret));
    auto tokens = fake_->Login();
    store::OauthAccessToken login;
    login.ResourceOwnerId = kUser;
    login.ServerToken = tokens.access;
    login.ServerRefreshToken = tokens.refresh;
    login.ClientToken = "local-bearer";
    ASSERT_TRUE(store::AddOauthAccessToken(login));
    store::SetCurrentOauthAccessToken(login);
    fake_->ClearRequests();
    SetImapDeadlines({5s, 10s});

    store::EmailAccount a;
    a.EmailAccountEmail = kAddress;
    a.EmailAccountKezUserId = kUser;
    a.EmailAccountEnabled = 1;
    ASSERT_TRUE(store::AddEmailAccount(a));
    account_ = a;
  }
  void TearDown() override {
    for (const auto& line : log_->Lines()) EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
  }

  // Candidates for example.org only; another domain is unknown.
  void UseCandidates(CandidateLists lists) {
    AutoConfigOptions o;
    o.manual_setup_message = kManual;
    o.candidates = [lists, this](const std::string& domain) -> Result<CandidateLists> {
      looked_up_.push_back(domain);
      if (domain != "example.org") return Fail(ErrorKind::NotFound, "unknown domain");
      return lists;
    };
    SetAutoConfigOptions(o);
  }
  ServerCandidate Imaps(std::string provider = "") const {
    return {"localhost", dovecot_->tls_port(), "SSL", std::move(provider)};
  }
  ServerCandidate Submission() const { return {"localhost", smtp_->port(), "STARTTLS", ""}; }
  static int ClosedPort() { return *testsupport::FreeLoopbackPort(); }

  store::EmailSettings Row() const { return *store::GetEmailSettingsByEmailAccountId(account_.Id); }
  std::vector<fakes::RecordedRequest> Posts() const { return fake_->RequestsTo("POST", "email_servers"); }

  static inline std::filesystem::path dir_;
  static inline std::string bundle_;
  static inline std::unique_ptr<DovecotServer> dovecot_;
  static inline std::unique_ptr<smtp::testing::SmtpServer> smtp_;
  static inline std::unique_ptr<fakes::FakeService> fake_;
  static inline std::shared_ptr<testing::CapturedLog> log_;
  store::EmailAccount account_;
  std::vector<std::string> looked_up_;
};

TEST_F(AutoConfigTest, FirstCandidateRefusesSecondWorksAndServersAreRegistered) {
  UseCandidates({{{"127.0.0.1", ClosedPort(), "SSL", "Refusing"}, Imaps("Example Mail")}, {Submission()}});
  auto id = AutoConfigureNonOauthEmailSettings(account_, kPassword);
  ASSERT_TRUE(id) << id.error().message;
  EXPECT_EQ(looked_up_, std::vector<std::string>{"example.org"});

  store::EmailSettings s = Row();
  EXPECT_EQ(s.Id, *id);
  EXPECT_EQ(s.IsAuthenticated, 1);
  EXPECT_EQ(s.UseOauth, 0);
  EXPECT_EQ(s.IncomingServerType, "imap");
  EXPECT_EQ(s.IncomingServerHost, "localhost");
  EXPECT_EQ(s.IncomingServerPort, dovecot_->tls_port());
  EXPECT_EQ(s.IncomingSecurityType, "SSL/TLS");
  EXPECT_EQ(s.OutgoingServerType, "smtp");
  EXPECT_EQ(s.OutgoingServerPort, smtp_->port());
  EXPECT_EQ(s.OutgoingSecurityType, "STARTTLS");
  EXPECT_EQ(s.EmailProvider, "Example Mail");  // a later candidate's provider replaces the first's
  EXPECT_EQ(s.IncomingUsername, kAddress);
  EXPECT_EQ(s.SameIncomingOutgoingPassword, 1);
  EXPECT_EQ(s.FailedLoginAttempt, 0);
  EXPECT_EQ(s.IncomingPassword.find(kPassword), std::string::npos);
  EXPECT_EQ(*crypto::DecryptEmailPassword(kUser, s.IncomingPassword), kPassword);

  auto posts = Posts();
  ASSERT_EQ(posts.size(), 2u);
  auto in = nlohmann::json::parse(posts[0].body), out = nlohmann::json::parse(posts[1].body);
  EXPECT_EQ(in, nlohmann::json({{"email", kAddress}, {"server_type", "imap"}, {"hostname", "localhost"},
                                {"ssl_level", "SSL/TLS"}, {"port", dovecot_->tls_port()}, {"username", kAddress}}));
  EXPECT_EQ(out["server_type"], "smtp");
  EXPECT_EQ(out["port"], smtp_->port());
  for (const auto& p : posts) EXPECT_EQ(p.body.find(kPassword), std::string::npos);
  EXPECT_NE(s.KezIncomingId, 0);
  EXPECT_NE(s.KezOutgoingId, 0);
  EXPECT_NE(s.KezIncomingId, s.KezOutgoingId);

  // A second registration of the row updates the two records the service already has.
  fake_->ClearRequests();
  SetEmailSettingsIncomingOutgoingId(s.Id, kAddress);
  EXPECT_TRUE(Posts().empty());
  EXPECT_EQ(fake_->RequestsTo("PUT", "email_servers/" + std::to_string(s.KezIncomingId)).size(), 1u);
  EXPECT_EQ(fake_->RequestsTo("PUT", "email_servers/" + std::to_string(s.KezOutgoingId)).size(), 1u);
  EXPECT_EQ(Row().KezIncomingId, s.KezIncomingId);

  // Configuring again starts from a fresh record: same row, new service records.
  fake_->ClearRequests();
  auto again = AutoConfigureNonOauthEmailSettings(account_, kPassword);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, s.Id);
  EXPECT_EQ(Posts().size(), 2u);
  EXPECT_NE(Row().KezIncomingId, s.KezIncomingId);
}

TEST_F(AutoConfigTest, WrongPasswordStoresAnUnauthenticatedRowAndAsksForManualSetup) {
  UseCandidates({{Imaps()}, {Submission()}});
  auto id = AutoConfigureNonOauthEmailSettings(account_, "not-" + kPassword);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message, kManual);
  store::EmailSettings s = Row();
  EXPECT_EQ(s.IsAuthenticated, 0);
  EXPECT_EQ(s.IncomingServerPort, dovecot_->tls_port());  // the last candidate tried stays for the user to fix
  EXPECT_EQ(s.OutgoingServerPort, smtp_->port());
  EXPECT_EQ(Posts().size(), 2u);

  // An unknown domain has no candidates: an unauthenticated row without servers.
  store::EmailAccount other = account_;
  other.EmailAccountEmail = "someone@unknown.test";
  ASSERT_TRUE(store::AddEmailAccount(other));
  auto none = AutoConfigureNonOauthEmailSettings(other, kPassword);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, kManual);
  auto row = store::GetEmailSettingsByEmailAccountId(other.Id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->IsAuthenticated, 0);
  EXPECT_TRUE(row->IncomingServerHost.empty());

  for (const std::string bad : {"no-at-sign", "two@at@signs"}) {
    store::EmailAccount b = account_;
    b.EmailAccountEmail = bad;
    auto r = AutoConfigureNonOauthEmailSettings(b, kPassword);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, kInvalidEmail);
  }
}

// Candidates named by the catalogue never get the password without checked TLS: a plain entry
// on a server without STARTTLS and a TLS server whose certificate cannot be checked are passed
// over without a login, and the next candidate works.
TEST_F(AutoConfigTest, PasswordGoesOnlyOverVerifiedTls) {
  testing::ScriptedPeer cleartext(testing::ScriptedPeer::Mode::ImapWithoutStartTls);
  const std::string login_line = "Login: user=<" + kAddress + ">";
  auto logins = [&] {
    const std::string log = dovecot_->Log();
    int n = 0;
    for (size_t at = log.find(login_line); at != std::string::npos; at = log.find(login_line, at + 1)) ++n;
    return n;
  };
  const int before = logins();
  const size_t smtp_sessions_before = smtp_->Sessions().size();
  // The mail servers' CA is not trusted for this run: their certificates cannot be checked.
  net::SetCaFile(fake_->CaFile());
  UseCandidates({{{"127.0.0.1", cleartext.port(), "plain", ""}, Imaps()}, {Submission()}});
  auto id = AutoConfigureNonOauthEmailSettings(account_, kPassword);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message, kManual);
  EXPECT_GE(cleartext.accepted(), 1);
  EXPECT_FALSE(cleartext.login_seen());
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(logins(), before);
  auto sessions = smtp_->Sessions();
  for (size_t i = smtp_sessions_before; i < sessions.size(); ++i) EXPECT_TRUE(sessions[i]["login"].is_null()) << sessions[i];
  EXPECT_EQ(Row().IsAuthenticated, 0);
  EXPECT_EQ(Row().IncomingSecurityType, "SSL/TLS");
}

TEST_F(AutoConfigTest, ServerTestOfEditedSettings) {
  store::EmailSettings s;
  s.IncomingServerHost = "localhost";
  s.IncomingServerPort = dovecot_->tls_port();
  s.IncomingSecurityType = "SSL/TLS";
  s.IncomingUsername = kAddress;
  s.IncomingPassword = *crypto::EncryptEmailPassword(kUser, kPassword);
  s.OutgoingServerHost = "localhost";
  s.OutgoingServerPort = smtp_->port();
  s.OutgoingSecurityType = "STARTTLS";
  s.OutgoingUsername = kAddress;
  s.OutgoingPassword = s.IncomingPassword;
  store::EmailSettings good = s;
  EXPECT_TRUE(AuthenticateIncomingOutgoingServer(good));

  store::EmailSettings wrong_smtp = s;
  wrong_smtp.OutgoingPassword = *crypto::EncryptEmailPassword(kUser, "wrong");
  EXPECT_FALSE(AuthenticateIncomingOutgoingServer(wrong_smtp));

  store::EmailSettings wrong_imap = s;
  wrong_imap.IncomingPassword = wrong_smtp.OutgoingPassword;
  auto st = AuthenticateIncomingOutgoingServer(wrong_imap);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("Authentication failed"), std::string::npos) << st.error().message;

  store::EmailSettings missing = s;
  missing.OutgoingUsername.clear();
  missing.IncomingServerPort = 0;
  missing.OutgoingServerPort = 0;
  st = AuthenticateIncomingOutgoingServer(missing);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, kNotEnoughInformation);
  EXPECT_EQ(missing.IncomingServerPort, 993);
  EXPECT_EQ(missing.OutgoingServerPort, 587);
}


// OAuth configuration: the lookup domain per provider, the catalogue's servers with checked TLS,
// the token stored, and an existing row's passwords and service ids kept (so the service's
// records are updated, not created again).
TEST_F(AutoConfigTest, OauthConfigurationFromTheCatalogue) {
  std::vector<std::string> asked;
  std::map<std::string, ServerCandidate> answer = {
      {"incoming", {"imap.example.net", 993, "SSL", "Example Net"}},
      {"outgoing", {"smtp.example.net", 587, "STARTTLS (Accept all certificates)", "Other Name"}}};
  AutoConfigOptions o;
  o.manual_setup_message = kManual;
  o.config = [&](const std::string& domain) -> Result<std::map<std::string, ServerCandidate>> {
    asked.push_back(domain);
    if (domain == "broken.test") return Fail(ErrorKind::Network, "lookup failed");
    return answer;
  };
  SetAutoConfigOptions(o);

  struct Case {
    std::string provider, login, domain;
  };
  const Case cases[] = {
      {"google", "ann@googlemail.com", "gmail.com"},
      {"microsoft", "ann@outlook.com", "hotmail.com"},
      {"yahoo", "ann@ymail.com", "yahoo.com"},
      {"aol", "ann@aim.com", "aim.com"},
      {"Google", "ann@example.org", "example.org"},  // keys compare exactly
  };
  for (const auto& c : cases) {
    asked.clear();
    auto id = AutoConfigureOauthEmailSettings(c.provider, {"at-1", "rt-1", 0}, c.login, account_);
    ASSERT_TRUE(id) << c.provider;
    EXPECT_EQ(asked, std::vector<std::string>{c.domain}) << c.provider;
  }

  // The last run's row: one row for the account, OAuth fields, checked TLS from the catalogue.
  store::EmailSettings s = Row();
  EXPECT_EQ(s.UseOauth, 1);
  EXPECT_EQ(s.IsAuthenticated, 1);
  EXPECT_EQ(s.IncomingUsername, "ann@example.org");
  EXPECT_EQ(s.OutgoingUsername, "ann@example.org");
  EXPECT_EQ(s.EmailAddress, kAddress);
  EXPECT_EQ(s.OauthServiceProvider, "Google");
  EXPECT_EQ(s.TokenExpiresAt, -62135596800);
  EXPECT_EQ(s.IncomingServerHost, "imap.example.net");
  EXPECT_EQ(s.IncomingSecurityType, "SSL/TLS");
  EXPECT_EQ(s.OutgoingSecurityType, "STARTTLS");
  EXPECT_EQ(s.EmailProvider, "Example Net");  // the incoming server's provider wins
  EXPECT_EQ(*db::QueryTotal("SELECT COUNT(*) AS total FROM email_settings"), 1);
  // The first run created the two service records; the later runs updated them.
  EXPECT_EQ(Posts().size(), 2u);
  EXPECT_EQ(fake_->RequestsTo("PUT", "email_servers/" + std::to_string(s.KezIncomingId)).size(), 4u);

  // A refresh of an account configured by password keeps its passwords and service ids.
  const std::string enc = *crypto::EncryptEmailPassword(kUser, kPassword);
  s.UseOauth = 0;
  s.IncomingPassword = s.OutgoingPassword = enc;
  ASSERT_TRUE(store::UpdateEmailSettingsById(s));
  answer.erase("outgoing");
  answer["incoming"] = {"imap2.example.net", 143, "plain", ""};
  fake_->ClearRequests();
  auto id = AutoConfigureOauthEmailSettings("google", {"at-2", "rt-2", 1900000000}, "ann@gmail.com", account_);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, s.Id);
  store::EmailSettings r = Row();
  EXPECT_EQ(r.IncomingPassword, enc);
  EXPECT_EQ(r.KezIncomingId, s.KezIncomingId);
  EXPECT_EQ(r.IncomingServerHost, "imap2.example.net");
  EXPECT_EQ(r.IncomingSecurityType, "STARTTLS");  // a plain catalogue entry is never stored as plain
  EXPECT_EQ(r.OutgoingServerHost, "smtp.example.net");  // no outgoing server: unchanged
  EXPECT_EQ(r.EmailProvider, "Example Net");
  EXPECT_EQ(r.TokenExpiresAt, 1900000000);
  EXPECT_TRUE(Posts().empty());

  // Errors store nothing.
  const std::string before = r.AccessToken;
  for (const auto& [login, want] : std::vector<std::pair<std::string, std::string>>{
           {"no-at-sign", kInvalidEmail}, {"ann@broken.test", "lookup failed"}}) {
    auto bad = AutoConfigureOauthEmailSettings("aol", {"at-3", "rt-3", 0}, login, account_);
    ASSERT_FALSE(bad) << login;
    EXPECT_EQ(bad.error().message, want);
    EXPECT_EQ(Row().AccessToken, before);
  }
}


// The same through the real lookup: the service's configuration for the domain lists a refusing
// IMAP server first; it is cached in the catalogue, the second server works, and the provider's
// name from the catalogue becomes the account's provider key.
TEST_F(AutoConfigTest, CandidatesFromTheServiceCatalogue) {
  AutoConfigOptions o;
  o.manual_setup_message = kManual;
  SetAutoConfigOptions(o);
  nlohmann::json entry = {
      {"provider", {{"id", 900}, {"name", "example.org"}, {"popular", false}, {"instructions", nlohmann::json::array()}}},
      {"domains", {{{"id", 901}, {"email_provider_provider_id", 900}, {"name", "example.org"}}}},
      {"servers",
       {{{"id", 902}, {"email_provider_provider_id", 900}, {"server_type", "imap"}, {"host", "127.0.0.1"},
         {"port", ClosedPort()}, {"socket_type", "SSL"}, {"authentications", ""}, {"usernames", ""}},
        {{"id", 903}, {"email_provider_provider_id", 900}, {"server_type", "imap"}, {"host", "localhost"},
         {"port", dovecot_->tls_port()}, {"socket_type", "SSL"}, {"authentications", ""}, {"usernames", ""}},
        {{"id", 904}, {"email_provider_provider_id", 900}, {"server_type", "smtp"}, {"host", "localhost"},
         {"port", smtp_->port()}, {"socket_type", "STARTTLS"}, {"authentications", ""}, {"usernames", ""}}}}};
  fake_->SetEmailConfiguration("example.org", 201, entry.dump());
  auto id = AutoConfigureNonOauthEmailSettings(account_, kPassword);
  ASSERT_TRUE(id) << id.error().message;
  store::EmailSettings s = Row();
  EXPECT_EQ(s.IsAuthenticated, 1);
  EXPECT_EQ(s.IncomingServerPort, dovecot_->tls_port());
  EXPECT_EQ(s.OutgoingServerPort, smtp_->port());
  EXPECT_EQ(s.EmailProvider, "example.org");
  EXPECT_EQ(Posts().size(), 2u);
  EXPECT_EQ(fake_->RequestsTo("GET", "email_configuration_with_provider/ZXhhbXBsZS5vcmc=").size(), 1u);
}

}  // namespace
}  // namespace kez::accounts
