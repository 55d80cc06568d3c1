// Account IMAP connections against a real Dovecot: the login test of server settings in every
// security mode, the per-account pools (reuse, limits, bounded waits, hung servers), and the
// failed-login count with its push.
#include <gtest/gtest.h>

#include <algorithm>
#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <future>
#include <mutex>
#include <filesystem>
#include <thread>

#include "accounts/autoconfig.h"
#include "accounts/imap_connections.h"
#include "accounts/imap_dial.h"
#include "accounts/oauth.h"
#include "integration/accounts/account_store.h"
#include "crypto/pgp_key.h"
#include "db/database.h"
#include "fakes/fake_oauth.h"
#include "fakes/https_server.h"
#include "fakes/test_ca.h"
#include "net/http_client.h"
#include "store/email_folder.h"
#include "util/files.h"
#include "store/register.h"
#include "support/captured_log.h"
#include "support/dovecot_server.h"
#include "support/push_recorder.h"
#include "support/scripted_peer.h"
#include "support/loaded_wait.h"

namespace kez::accounts {
namespace {

using namespace std::chrono_literals;
using testsupport::DovecotServer;

constexpr int64_t kUser = 42;
const std::string kPassword = "pool-Secret-7781";

class AccountImapTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::filesystem::temp_directory_path() / ("kez-accimap-" + std::to_string(::getpid()));
    testing::OpenAccountStore(dir_, kUser);
    if (::testing::Test::HasFatalFailure()) return;
    auto s = DovecotServer::Start({"pool:" + kPassword, "counted:" + kPassword, "alice:alice-pw"});
    ASSERT_TRUE(s) << s.error().message;
    server_ = std::move(*s);
    log_ = std::make_shared<testing::CapturedLog>();
    ASSERT_TRUE(log::Attach("accimap-test", log_));
  }
  static void TearDownTestSuite() {
    DeleteAllImapConnectionPools();
    log::Detach("accimap-test");
    server_.reset();
    db::Close();
    std::filesystem::remove_all(dir_);
  }
  void SetUp() override {
    ASSERT_TRUE(server_) << "dovecot did not start";
    ASSERT_TRUE(db::Exec("DELETE FROM email_account"));
    ASSERT_TRUE(db::Exec("DELETE FROM email_settings"));
    ASSERT_TRUE(db::Exec("DELETE FROM folder"));
    DeleteAllImapConnectionPools();
    net::SetCaFile(server_->ca_file());
    SetImapDeadlines({5s, 10s});
    ImapConnectionOptions o;
    o.hub = &push_.hub();
    o.borrow_wait = 10s;
    SetImapConnectionOptions(o);
  }
  void TearDown() override {
    DeleteAllImapConnectionPools();
    SetImapDeadlines({});
    // Whatever a test did, no password reached the log.
    for (const auto& line : log_->Lines()) {
      EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
      EXPECT_EQ(line.find("alice-pw"), std::string::npos) << line;
    }
  }

  static int64_t AddAccount(const std::string& user, const std::string& password, const std::string& security, int port,
                            int authenticated = 1) {
    store::EmailSettings s = testing::IncomingSettings(user + "@example.org", kUser, port, security);
    s.IncomingUsername = user;
    s.IsAuthenticated = authenticated;
    auto enc = crypto::EncryptEmailPassword(kUser, password);
    EXPECT_TRUE(enc);
    s.IncomingPassword = *enc;
    EXPECT_TRUE(store::AddEmailSettings(s));
    return s.EmailAccountId;
  }
  static store::EmailSettings Settings(int64_t account) { return *store::GetEmailSettingsByEmailAccountId(account); }
  static void Update(int64_t account, const std::function<void(store::EmailSettings&)>& change) {
    auto s = Settings(account);
    change(s);
    ASSERT_TRUE(store::UpdateEmailSettingsById(s));
  }
  static int Logins(const std::string& user) {
    const std::string log = server_->Log();
    const std::string marker = "Login: user=<" + user + ">";
    int n = 0;
    for (size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) ++n;
    return n;
  }
  // Dovecot's log process may write a login a moment after the client saw it.
  static int SettledLogins(const std::string& user, int at_least) {
    int n = Logins(user);
    (void)kez::testing::WaitForSignal([&] { return (n = Logins(user)) >= at_least; });
    return n;
  }

  static inline std::filesystem::path dir_;
  static inline std::unique_ptr<DovecotServer> server_;
  static inline std::shared_ptr<testing::CapturedLog> log_;
  testing::PushRecorder push_;
};

TEST_F(AccountImapTest, ValidateImapServerInEverySecurityMode) {
  struct Case {
    std::string security;
    bool tls_port;
    std::string password;
    SecurityOrigin origin;
    bool with_ca;
    std::string want;  // "" for success
  };
  const std::string invalid = kInvalidIncomingServer;
  const Case cases[] = {
      {"None", false, "alice-pw", SecurityOrigin::User, true, ""},
      {"STARTTLS", false, "alice-pw", SecurityOrigin::User, true, ""},
      {"SSL/TLS", true, "alice-pw", SecurityOrigin::User, true, ""},
      {"SSL/TLS (Accept all certificates)", true, "alice-pw", SecurityOrigin::User, false, ""},
      {"STARTTLS (Accept all certificates)", false, "alice-pw", SecurityOrigin::User, false, ""},
      // Without the test CA the server's certificate cannot be checked.
      {"SSL/TLS", true, "alice-pw", SecurityOrigin::User, false, invalid},
      {"STARTTLS", false, "alice-pw", SecurityOrigin::User, false, invalid},
      // A type from the catalogue keeps the check even when it asks to accept all certificates,
      // and a plain one is upgraded rather than sent in the clear.
      {"SSL/TLS (Accept all certificates)", true, "alice-pw", SecurityOrigin::Catalogue, false, invalid},
      {"SSL/TLS (Accept all certificates)", true, "alice-pw", SecurityOrigin::Catalogue, true, ""},
      {"plain", false, "alice-pw", SecurityOrigin::Catalogue, true, ""},
      {"SSL/TLS", false, "alice-pw", SecurityOrigin::User, true, invalid},  // TLS against the plain port
      {"SSL/TLS", true, "wrong", SecurityOrigin::User, true, "Authentication failed"},
  };
  for (const auto& c : cases) {
    net::SetCaFile(c.with_ca ? server_->ca_file() : "");
    const int port = c.tls_port ? server_->tls_port() : server_->plain_port();
    Status st = ValidateImapServer(port, "localhost", c.security, "alice", c.password, c.origin);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.security << ": " << st.error().message;
    } else {
      ASSERT_FALSE(st) << c.security;
      EXPECT_NE(st.error().message.find(c.want), std::string::npos) << c.security << ": " << st.error().message;
    }
  }
  auto closed = testsupport::FreeLoopbackPort();
  ASSERT_TRUE(closed);
  Status st = ValidateImapServer(*closed, "127.0.0.1", "None", "alice", "alice-pw");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, invalid);
}

// A STARTTLS type (or a catalogue's plain type) against a server that offers no STARTTLS fails
// before any login is sent; the user's "None" does log in, so the peer would have accepted one.
TEST_F(AccountImapTest, MissingStartTlsFailsBeforeLogin) {
  struct Case {
    std::string security;
    SecurityOrigin origin;
    bool login_sent;
  };
  const Case cases[] = {
      {"STARTTLS", SecurityOrigin::User, false},
      {"STARTTLS (Accept all certificates)", SecurityOrigin::User, false},
      {"None", SecurityOrigin::Catalogue, false},
      {"None", SecurityOrigin::User, true},
  };
  for (const auto& c : cases) {
    testing::ScriptedPeer peer(testing::ScriptedPeer::Mode::ImapWithoutStartTls);
    Status st = ValidateImapServer(peer.port(), "127.0.0.1", c.security, "alice", "alice-pw", c.origin);
    EXPECT_EQ(static_cast<bool>(st), c.login_sent) << c.security;
    EXPECT_EQ(peer.login_seen(), c.login_sent) << c.security;
    EXPECT_GE(peer.accepted(), 1) << c.security;
  }
}

TEST_F(AccountImapTest, PoolIsCreatedOnceReusedAndRefusedForUnauthenticatedSettings) {
  const int64_t id = AddAccount("pool", kPassword, "SSL/TLS", server_->tls_port(), 0);
  auto refused = GetImapConnection(id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kInvalidEmailSettings);
  EXPECT_FALSE(GetImapConnection(id + 1000));  // no such account

  Update(id, [](auto& s) { s.IsAuthenticated = 1; });
  store::EmailFolder inbox;
  inbox.Name = inbox.FullName = "INBOX";
  inbox.FolderType = "inbox";
  inbox.FolderEmailAccountId = static_cast<int>(id);
  ASSERT_TRUE(store::AddEmailFolder(inbox));

  auto pool = GetImapConnection(id);
  ASSERT_TRUE(pool) << pool.error().message;
  EXPECT_EQ(*GetImapConnection(id), *pool);
  const int before = Logins("pool");
  imap::Client* first = nullptr;
  {
    auto c = BorrowImapConnection(id, "[test] ");
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_TRUE((*c)->LoggedIn());
    EXPECT_TRUE((*c)->IsTls());
    first = c->C.get();
  }
  EXPECT_EQ((*pool)->IdleCount(), 1);
  {
    auto c = BorrowImapConnection(id, "[test] ");
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_EQ(c->C.get(), first);  // reused, not dialled again
    auto selected = (*c)->Selected();
    ASSERT_TRUE(selected);  // the reuse check opened the inbox read-only
    EXPECT_EQ(selected->name, "INBOX");
    EXPECT_TRUE(selected->read_only);
  }
  EXPECT_EQ(SettledLogins("pool", before + 1), before + 1);
  EXPECT_TRUE(log_->Has("[I] [test] Imap Pool Connection: Total(1) Active(1) Idle(0)"));

  Update(id, [](auto& s) { s.IsAuthenticated = 0; });
  auto again = GetImapConnection(id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, kInvalidEmailSettings);

  Update(id, [](auto& s) { s.IsAuthenticated = 1; });
  DeleteAllImapConnectionPools();
  auto fresh = GetImapConnection(id);
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, *pool);

  // The logout closes the pools, a connection still borrowed is dropped when it comes back, and
  // nothing dials again until the next login.
  auto held = BorrowImapConnection(id, "[test] ");
  ASSERT_TRUE(held) << held.error().message;
  CloseImapConnectionsForLogout();
  EXPECT_FALSE(GetImapConnection(id));
  EXPECT_FALSE(BorrowImapConnection(id, "[test] "));
  EXPECT_FALSE((*fresh)->Get()) << "a pool a running step still holds is closed too";
  held->Close();
  EXPECT_EQ((*fresh)->IdleCount(), 0);
  OpenImapConnectionsForLogin();
  auto after_login = BorrowImapConnection(id, "[test] ");
  ASSERT_TRUE(after_login) << after_login.error().message;
}

TEST_F(AccountImapTest, FailedLoginsAreCountedAndPushedFromTheThird) {
  const int64_t id = AddAccount("counted", "not-the-password", "STARTTLS", server_->plain_port());
  std::vector<int> counts;
  for (int i = 0; i < 4; ++i) {
    auto c = BorrowImapConnection(id, "[test] ");
    ASSERT_FALSE(c);
    EXPECT_NE(c.error().message.find("Authentication failed"), std::string::npos) << c.error().message;
    counts.push_back(Settings(id).FailedLoginAttempt);
  }
  EXPECT_EQ(counts, (std::vector<int>{1, 2, 3, 4}));
  auto events = push_.Delivered();
  ASSERT_EQ(events.size(), 2u);
  for (const auto& [type, data] : events) {
    EXPECT_EQ(type, "EMAIL_AUTHENTICATION_FAILED");
    EXPECT_EQ(data, nlohmann::json({{"success", false}, {"email_account_id", id}, {"email_address", "counted@example.org"},
                                    {"use_oauth", false}}));
  }

  // Failures before any login is tried do not count.
  auto closed = testsupport::FreeLoopbackPort();
  ASSERT_TRUE(closed);
  Update(id, [&](auto& s) { s.IncomingServerPort = *closed; });
  EXPECT_FALSE(BorrowImapConnection(id, "[test] "));
  Update(id, [&](auto& s) {
    s.IncomingServerPort = server_->plain_port();
    s.IncomingPassword = "-----BEGIN PGP MESSAGE-----\n\nbm90IGEgbWVzc2FnZQ==\n-----END PGP MESSAGE-----\n";
  });
  EXPECT_FALSE(BorrowImapConnection(id, "[test] "));
  EXPECT_EQ(Settings(id).FailedLoginAttempt, 4);

  // A good login starts the count again.
  Update(id, [&](auto& s) { s.IncomingPassword = *crypto::EncryptEmailPassword(kUser, kPassword); });
  auto ok = BorrowImapConnection(id, "[test] ");
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(Settings(id).FailedLoginAttempt, 0);
  EXPECT_EQ(push_.Delivered().size(), 2u);
}

TEST_F(AccountImapTest, TwentyBorrowersShareAtMostFiveConnections) {
  // Twenty threads and the server's TLS handshakes share a loaded machine: a dial and a borrower's
  // wait for a slot end on the server's answer and a returned connection, which may take long.
  SetImapDeadlines({kez::testing::kLoadedWait, kez::testing::kLoadedWait});
  ImapConnectionOptions o;
  o.hub = &push_.hub();
  o.borrow_wait = kez::testing::kLoadedWait;
  SetImapConnectionOptions(o);
  const int64_t id = AddAccount("pool", kPassword, "SSL/TLS", server_->tls_port());
  const int before = Logins("pool");
  std::atomic<int> ok{0};
  std::atomic<int64_t> most{0};
  auto pool = GetImapConnection(id);
  ASSERT_TRUE(pool);
  {
    std::vector<std::jthread> borrowers;
    for (int i = 0; i < 20; ++i) {
      borrowers.emplace_back([&] {
        auto c = BorrowImapConnection(id, "[test] ");
        if (!c) return;
        int64_t active = (*pool)->ActiveCount();
        for (int64_t seen = most.load(); active > seen && !most.compare_exchange_weak(seen, active);) {
        }
        if ((*c)->Capability()) ++ok;
        std::this_thread::sleep_for(50ms);
      });
    }
  }
  EXPECT_EQ(ok.load(), 20);
  EXPECT_LE(most.load(), 5);
  // Time for logins beyond the five to show, were there any; Dovecot's log may write the first
  // a moment after the client saw it.
  std::this_thread::sleep_for(200ms);
  const int logins = SettledLogins("pool", before + 1) - before;
  EXPECT_GE(logins, 1);
  EXPECT_LE(logins, 5);
  EXPECT_LE((*pool)->IdleCount(), 5);
}

TEST_F(AccountImapTest, HungServerAndFullPoolFailWithinTheirDeadlines) {
  testing::ScriptedPeer hung(testing::ScriptedPeer::Mode::Silent);
  SetImapDeadlines({2s, 1s});
  const int64_t id = AddAccount("pool", kPassword, "SSL/TLS", hung.port());
  auto start = std::chrono::steady_clock::now();
  auto c = BorrowImapConnection(id, "[test] ");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(c);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(hung.accepted(), 1);
  auto pool = GetImapConnection(id);
  ASSERT_TRUE(pool);
  EXPECT_EQ((*pool)->ActiveCount(), 0);  // the hung dial holds no slot

  // The five dials to the real server end on its answer; the wait under test is the sixth's.
  SetImapDeadlines({kez::testing::kLoadedWait, kez::testing::kLoadedWait});
  ImapConnectionOptions o;
  o.hub = &push_.hub();
  o.borrow_wait = 500ms;
  SetImapConnectionOptions(o);
  const int64_t busy = AddAccount("alice", "alice-pw", "SSL/TLS", server_->tls_port());
  std::vector<ImapPool::PooledConnection> held;
  for (int i = 0; i < 5; ++i) {
    auto h = BorrowImapConnection(busy, "[test] ");
    ASSERT_TRUE(h) << h.error().message;
    held.push_back(std::move(*h));
  }
  start = std::chrono::steady_clock::now();
  auto sixth = BorrowImapConnection(busy, "[test] ");
  took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(sixth);
  EXPECT_EQ(sixth.error().message, imap::kErrPoolWaitTimeout);
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 5s);
}


// XOAUTH2 against a Dovecot that asks the OAuth fake whether a token is good. The stored access
// token has been revoked: the first login fails, one refresh happens at the fake, the new pair is
// stored (sealed) before the second login, and two dials failing at once refresh only once.
class AccountXoauth2Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::filesystem::temp_directory_path() / ("kez-accxoauth-" + std::to_string(::getpid()));
    testing::OpenAccountStore(dir_, kUser);
    if (::testing::Test::HasFatalFailure()) return;
    auto fake = fakes::FakeOAuth::Start();
    ASSERT_TRUE(fake) << fake.error().message;
    oauth_ = std::move(*fake);
    auto d = DovecotServer::StartWithOauth2({std::string(fakes::FakeOAuth::kUserEmail) + ":no-password-login"},
                                            oauth_->Url("introspect"), oauth_->CaFile());
    ASSERT_TRUE(d) << d.error().message;
    server_ = std::move(*d);
    // One trust file for the mail server and the OAuth fake.
    bundle_ = (dir_ / "ca-bundle.pem").string();
    std::ofstream(bundle_) << *ReadFile(server_->ca_file()) << "\n" << *ReadFile(oauth_->CaFile());
    OAuthInstallation install;
    install.Google = {fakes::FakeOAuth::kClientId, fakes::FakeOAuth::kClientSecret, "https://cb.example/google",
                      oauth_->Url("authorize"), oauth_->Url("token"), "", oauth_->Url("userinfo"), ""};
    SetOAuthInstallation(install);
    log_ = std::make_shared<testing::CapturedLog>();
    ASSERT_TRUE(log::Attach("xoauth-test", log_));
  }
  static void TearDownTestSuite() {
    log::Detach("xoauth-test");
    DeleteAllImapConnectionPools();
    SetOAuthInstallation({});
    server_.reset();
    oauth_.reset();
    db::Close();
    std::filesystem::remove_all(dir_);
  }
  void SetUp() override {
    ASSERT_TRUE(server_ && oauth_);
    ASSERT_TRUE(db::Exec("DELETE FROM email_account"));
    ASSERT_TRUE(db::Exec("DELETE FROM email_settings"));
    DeleteAllImapConnectionPools();
    net::SetCaFile(bundle_);
    SetImapDeadlines({5s, 20s});
    ImapConnectionOptions o;
    o.hub = &push_.hub();
    SetImapConnectionOptions(o);
  }
  void TearDown() override {
    for (const auto& line : log_->Lines()) {
      for (const auto& secret : issued_) EXPECT_EQ(line.find(secret), std::string::npos) << line;
      EXPECT_EQ(line.find(fakes::FakeOAuth::kClientSecret), std::string::npos) << line;
    }
  }

  // An account whose stored access token the provider no longer accepts.
  int64_t AddOauthAccount(const std::string& provider_key) {
    store::EmailSettings s =
        testing::IncomingSettings(fakes::FakeOAuth::kUserEmail, kUser, server_->tls_port(), "SSL/TLS");
    s.UseOauth = 1;
    s.EmailProvider = provider_key;
    fakes::TokenPair pair = oauth_->Issue();
    issued_.push_back(pair.access);
    issued_.push_back(pair.refresh);
    EXPECT_TRUE(store::SetEmailSettingsOAuthTokens(s, pair.access, pair.refresh, 1));
    EXPECT_TRUE(store::AddEmailSettings(s));
    oauth_->RevokeAccessTokens();
    return s.EmailAccountId;
  }
  store::EmailSettingsOAuthTokens Tokens(int64_t account) {
    auto row = store::GetEmailSettingsByEmailAccountId(account);
    EXPECT_TRUE(row);
    auto t = store::GetEmailSettingsOAuthTokens(*row);
    EXPECT_TRUE(t);
    return t ? *t : store::EmailSettingsOAuthTokens{};
  }

  static inline std::filesystem::path dir_;
  static inline std::string bundle_;
  static inline std::unique_ptr<DovecotServer> server_;
  static inline std::unique_ptr<fakes::FakeOAuth> oauth_;
  static inline std::shared_ptr<testing::CapturedLog> log_;
  static inline std::vector<std::string> issued_;
  testing::PushRecorder push_;
};

TEST_F(AccountXoauth2Test, RevokedTokenIsRefreshedOnceStoredSealedAndUsed) {
  const int64_t id = AddOauthAccount(std::string(store::providers::kGoogle));
  const store::EmailSettingsOAuthTokens old = Tokens(id);
  const int refreshes = oauth_->Refreshes();
  const size_t introspections = oauth_->RequestsTo("POST", "introspect").size();
  auto pool = GetImapConnection(id);
  ASSERT_TRUE(pool);
  {
    // Two dials at once, both turned away with the revoked token.
    auto first = std::async(std::launch::async, [&] { return (*pool)->Get(); });
    auto second = std::async(std::launch::async, [&] { return (*pool)->Get(); });
    auto a = first.get();
    auto b = second.get();
    ASSERT_TRUE(a) << a.error().message;
    ASSERT_TRUE(b) << b.error().message;
    EXPECT_TRUE((*a)->LoggedIn());
    EXPECT_TRUE((*b)->LoggedIn());
  }
  EXPECT_EQ(oauth_->Refreshes() - refreshes, 1);
  const store::EmailSettingsOAuthTokens now = Tokens(id);
  issued_.push_back(now.AccessToken);
  issued_.push_back(now.RefreshToken);
  EXPECT_NE(now.AccessToken, old.AccessToken);
  EXPECT_NE(now.RefreshToken, old.RefreshToken);  // the fake rotates refresh tokens
  EXPECT_TRUE(oauth_->IsActive(now.AccessToken));
  EXPECT_GT(now.ExpiresAt, 1);
  store::EmailSettings row = *store::GetEmailSettingsByEmailAccountId(id);
  EXPECT_EQ(row.AccessToken.find(now.AccessToken), std::string::npos);  // sealed, not in the clear
  EXPECT_EQ(row.RefreshToken.find(now.RefreshToken), std::string::npos);
  EXPECT_EQ(row.FailedLoginAttempt, 0);

  // The server was asked about the revoked token twice (once per dial), then about the new one.
  auto asked = oauth_->RequestsTo("POST", "introspect");
  ASSERT_GE(asked.size(), introspections + 3);
  std::vector<std::string> tokens;
  for (size_t i = introspections; i < asked.size(); ++i) tokens.push_back(asked[i].body);
  auto asked_about = [&](const std::string& token) {
    return std::count_if(tokens.begin(), tokens.end(), [&](const std::string& b) { return b.find(token) != std::string::npos; });
  };
  EXPECT_EQ(asked_about(old.AccessToken), 2);
  EXPECT_EQ(asked_about(now.AccessToken), 2);
  EXPECT_TRUE(push_.Delivered().empty());
}

// The new pair is in the database before the second login: a refresh whose second login fails
// still leaves the rotated refresh token stored.
TEST_F(AccountXoauth2Test, RotatedPairIsKeptWhenTheSecondLoginFails) {
  const int64_t id = AddOauthAccount(std::string(store::providers::kGoogle));
  const store::EmailSettingsOAuthTokens old = Tokens(id);
  store::EmailSettings s = *store::GetEmailSettingsByEmailAccountId(id);
  s.IncomingUsername = "someone.else@example.net";  // the token's address differs: the server refuses
  ASSERT_TRUE(store::UpdateEmailSettingsById(s));
  auto c = BorrowImapConnection(id, "[test] ");
  ASSERT_FALSE(c);
  const store::EmailSettingsOAuthTokens now = Tokens(id);
  issued_.push_back(now.AccessToken);
  issued_.push_back(now.RefreshToken);
  EXPECT_NE(now.RefreshToken, old.RefreshToken);
  EXPECT_TRUE(oauth_->IsActive(now.AccessToken));
  EXPECT_EQ(store::GetEmailSettingsByEmailAccountId(id)->FailedLoginAttempt, 1);
}

// A provider key that names no OAuth provider: the refresh fails, the tokens stay, and the
// failed login is counted.
TEST_F(AccountXoauth2Test, RefreshWithoutAProviderCountsAFailedLogin) {
  const int64_t id = AddOauthAccount("example");
  const store::EmailSettingsOAuthTokens old = Tokens(id);
  const int refreshes = oauth_->Refreshes();
  auto c = BorrowImapConnection(id, "[test] ");
  ASSERT_FALSE(c);
  EXPECT_EQ(oauth_->Refreshes(), refreshes);
  EXPECT_EQ(Tokens(id).RefreshToken, old.RefreshToken);
  EXPECT_EQ(store::GetEmailSettingsByEmailAccountId(id)->FailedLoginAttempt, 1);
}

// A refreshed grant configures the account's servers from the provider's catalogue entry (the
// provider's fixed lookup domain), as the send roads do; the login then goes on with the new token.
TEST_F(AccountXoauth2Test, ARefreshedGrantConfiguresTheServersFromTheCatalogue) {
  const int64_t id = AddOauthAccount(std::string(store::providers::kGoogle));
  const store::EmailSettings before = *store::GetEmailSettingsByEmailAccountId(id);
  std::vector<std::string> looked_up;
  AutoConfigOptions o;
  o.config = [&](const std::string& domain) -> Result<std::map<std::string, ServerCandidate>> {
    looked_up.push_back(domain);
    return std::map<std::string, ServerCandidate>{
        {"incoming", {before.IncomingServerHost, before.IncomingServerPort, "SSL", ""}},
        {"outgoing", {"smtp.catalogue.test", 2525, "STARTTLS", ""}}};
  };
  {
    SetAutoConfigOptions(o);
    auto c = BorrowImapConnection(id, "[test] ");
    SetAutoConfigOptions({});
    ASSERT_TRUE(c) << c.error().message;
  }
  EXPECT_EQ(looked_up, std::vector<std::string>{"gmail.com"});
  const store::EmailSettings after = *store::GetEmailSettingsByEmailAccountId(id);
  EXPECT_EQ(after.OutgoingServerHost, "smtp.catalogue.test");
  EXPECT_EQ(after.OutgoingServerPort, 2525);
  EXPECT_EQ(after.IncomingServerHost, before.IncomingServerHost);
  EXPECT_EQ(after.FailedLoginAttempt, 0);
  const store::EmailSettingsOAuthTokens now = Tokens(id);
  issued_.push_back(now.AccessToken);
  issued_.push_back(now.RefreshToken);
  EXPECT_TRUE(oauth_->IsActive(now.AccessToken)) << "the refreshed token is the one stored";

  // A login that needs no refresh looks nothing up.
  DeleteAllImapConnectionPools();
  SetAutoConfigOptions(o);
  auto again = BorrowImapConnection(id, "[test] ");
  SetAutoConfigOptions({});
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(looked_up.size(), 1u);
}

// The account's server that a dial could not reach is told back once, at the first dial and
// login that get through again; a login the server refuses is no return.
TEST_F(AccountImapTest, AServerThatCouldNotBeReachedIsToldBackOnceAtItsNextLogin) {
  std::vector<int64_t> told;
  SetImapReachableAgain([&](int64_t account) { told.push_back(account); });
  const int64_t account = AddAccount("alice", "alice-pw", "None", 1);
  EXPECT_FALSE(BorrowImapConnection(account, "test")) << "nothing listens on port 1";
  DeleteAllImapConnectionPools();
  Update(account, [&](store::EmailSettings& s) { s.IncomingServerPort = server_->plain_port(); });
  EXPECT_TRUE(BorrowImapConnection(account, "test"));
  EXPECT_EQ(told, std::vector<int64_t>{account});
  DeleteAllImapConnectionPools();
  EXPECT_TRUE(BorrowImapConnection(account, "test"));
  EXPECT_EQ(told.size(), 1u) << "a server that was never away is not told back";

  // Away again, then a refused login: still away until a login gets through.
  DeleteAllImapConnectionPools();
  Update(account, [](store::EmailSettings& s) { s.IncomingServerPort = 1; });
  EXPECT_FALSE(BorrowImapConnection(account, "test"));
  DeleteAllImapConnectionPools();
  Update(account, [&](store::EmailSettings& s) {
    s.IncomingServerPort = server_->plain_port();
    s.IncomingPassword = *crypto::EncryptEmailPassword(kUser, "wrong-pw");
  });
  EXPECT_FALSE(BorrowImapConnection(account, "test"));
  EXPECT_EQ(told.size(), 1u);
  DeleteAllImapConnectionPools();
  Update(account, [](store::EmailSettings& s) { s.IncomingPassword = *crypto::EncryptEmailPassword(kUser, "alice-pw"); });
  EXPECT_TRUE(BorrowImapConnection(account, "test"));
  EXPECT_EQ(told, (std::vector<int64_t>{account, account}));
  SetImapReachableAgain({});
}

}  // namespace
}  // namespace kez::accounts
