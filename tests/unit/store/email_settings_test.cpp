// Server settings: the provider predicates, the legacy value normalisation, the row family
// with the account delete that takes the settings row along, and the sealed OAuth tokens.
#include "support/mail_store_fixture.h"
#include "store/email_settings.h"
#include "store/secret_codec.h"

#include <algorithm>
#include <thread>

namespace kez::store::testing {
namespace {

namespace p = providers;

// Builds settings records in memory for the table-driven checks of the predicates and the
// normalisation, while the later tests write rows to a real store and read them back. In the store
// tests a second account or a fresh read serves as the control, so a write that reaches too far
// shows up. The token tests run every seal and unseal through a reversible codec that marks its
// text with the owner. That codec is global and reads a flag of the fixture, so it is installed
// after the base setup and removed before the base teardown.
EmailSettings Host(std::string_view host, std::string_view provider = "", std::string_view security = "SSL/TLS") {
  EmailSettings s;
  s.IncomingServerHost = std::string(host);
  s.EmailProvider = std::string(provider);
  s.IncomingSecurityType = std::string(security);
  return s;
}

// The columns are independent answers, so one cannot be derived from another. With provider
// "other", the Yahoo host still suppresses the copy to the sent folder while the AOL host allows
// it, although both count as Yahoo and both force TLS 1.2. Merging the two hosts into one rule
// would break one of these rows.
TEST(EmailSettingsPredicates, HostAndProviderRules) {
  struct Case {
    const char* name;
    EmailSettings s;
    // Same order as the expectations in the loop below; the rows are filled by position, so a
    // swapped pair of flags would still compile.
    bool yahoo, outlook, tls12, copy_sent, without_pool, expunge;
  };
  const Case cases[] = {
      {"plain host", Host("imap.example.org"), false, false, false, true, true, false},
      {"yahoo host", Host(p::kYahooImapHost), true, false, true, false, true, false},
      {"aol host", Host(p::kAolImapHost), true, false, true, false, true, false},
      {"service host", Host(p::kServiceImapHost), true, false, false, true, true, false},
      {"office 365 host", Host(p::kOffice365ImapHost), false, true, false, true, true, true},
      {"outlook host", Host(p::kOutlookImapHost), false, false, false, true, true, true},
      {"yahoo host in capitals is another host", Host("IMAP.MAIL.YAHOO.COM"), false, false, false, true, true, false},
      {"google provider", Host("imap.gmail.com", p::kGoogle), false, false, false, false, false, false},
      {"outlook provider", Host(p::kOffice365ImapHost, p::kOutlook), false, true, false, false, false, true},
      {"hotmail provider", Host("imap.example.org", p::kHotmail), false, false, false, false, true, false},
      {"aol provider", Host("imap.example.org", p::kAol), false, false, false, false, true, false},
      {"other provider on the yahoo host", Host(p::kYahooImapHost, "other"), true, false, true, false, true, false},
      {"other provider on the aol host", Host(p::kAolImapHost, "other"), true, false, true, true, true, false},
      {"provider key in capitals is another key", Host("imap.example.org", "GMAIL"), false, false, false, true, true,
       false},
      // Rows of earlier versions carry short names; they count as the catalogue's keys.
      {"older google row", Host("imap.gmail.com", "gmail"), false, false, false, false, false, false},
      {"older outlook row", Host(p::kOffice365ImapHost, "outlook"), false, true, false, false, false, true},
      {"older aol row", Host("imap.example.org", "aol"), false, false, false, false, true, false},
      {"google's main domain is not its key", Host("imap.gmail.com", "gmail.com"), false, false, false, true, true,
       false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsYahoo(c.s), c.yahoo);
    EXPECT_EQ(IsOutlook(c.s), c.outlook);
    EXPECT_EQ(ForceTLS12(c.s), c.tls12);
    EXPECT_EQ(CopyEmailToSentFolder(c.s), c.copy_sent);
    EXPECT_EQ(UseImapConnectionWithoutPool(c.s), c.without_pool);
    EXPECT_EQ(ForceExpunge(c.s), c.expunge);
    EXPECT_EQ(GetInboxFolderName(c.s), "INBOX");
  }
}

// Matching ignores case: "starttls (accept all certificates)" skips verification like its
// capitalised form, and "PLAIN" turns the TLS dialer off like "plain". Skipping verification
// depends on the accept-all suffix, not on the choice between SSL/TLS and STARTTLS.
TEST(EmailSettingsPredicates, SecurityTypes) {
  struct Case {
    const char* security;
    bool tls_dialer, skip_verification;
  };
  const Case cases[] = {
      {"SSL/TLS", true, false},
      {"STARTTLS", true, false},
      {"SSL/TLS (Accept all certificates)", true, true},
      {"STARTTLS (Accept all certificates)", true, true},
      {"starttls (accept all certificates)", true, true},
      {"None", false, false},
      {"none", false, false},
      {"plain", false, false},
      {"PLAIN", false, false},
      {"", true, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.security);
    auto s = Host("imap.example.org", "", c.security);
    EXPECT_EQ(UseTlsDialer(s), c.tls_dialer);
    EXPECT_EQ(SkipVerification(s), c.skip_verification);
    // The overload taking the bare security type has to agree with the one taking the whole
    // record, so both run on the same value.
    EXPECT_EQ(SkipVerification(std::string_view(c.security)), c.skip_verification);
  }
}

// Several keys may share one OAuth provider: the Hotmail and Outlook keys both give "microsoft",
// as do the short "hotmail" and the domain "outlook.com". The host is the same in each case, so
// only the provider key can decide.
TEST(EmailSettingsPredicates, OauthProviderOfCatalogueKey) {
  struct Case {
    std::string_view provider;
    const char* want;
  };
  const Case cases[] = {
      {p::kAol, "aol"},       {p::kYahoo, "yahoo"}, {p::kHotmail, "microsoft"}, {p::kOutlook, "microsoft"},
      {p::kGoogle, "google"}, {"other", ""},        {"", ""},                   {"Gmail", ""},
      {"gmail", "google"},    {"hotmail", "microsoft"}, {"yahoo", "yahoo"},     {"aol", "aol"},
      {"yahoo.com", "yahoo"}, {"outlook.com", "microsoft"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.provider);
    EXPECT_EQ(GetOauthProvider(Host("imap.example.org", c.provider)), c.want);
  }
}

// The service's server record as the settings normalisation sees it.
struct ServiceServer {
  // FixEmailServerLegacyData accepts this locally declared type, so it works on any record with
  // members of these names. Renaming ServerType or SslLevel here would stop the test from
  // compiling.
  std::string ServerType;
  std::string SslLevel;
  std::string Host;
  int Port = 0;
};

// The type is matched without regard to case, so "IMAP" and "Smtp" are both translated, while an
// unknown type such as "pop3" passes through even though its level "plain" becomes "None". A level
// that is not one of the old lower-case words is kept: "SSL" next to "Incoming" stays "SSL" and
// does not turn into "SSL/TLS".
TEST(EmailSettingsPredicates, LegacyServerValuesAreNormalised) {
  struct Case {
    const char* type;
    const char* level;
    const char* want_type;
    const char* want_level;
  };
  const Case cases[] = {
      {"imap", "ssl", "Incoming", "SSL/TLS"},
      {"IMAP", "ssl_accept_all", "Incoming", "SSL/TLS (Accept all certificates)"},
      {"Smtp", "starttls", "Outgoing", "STARTTLS"},
      {"smtp", "starttls_accept_all", "Outgoing", "STARTTLS (Accept all certificates)"},
      {"pop3", "plain", "pop3", "None"},
      {"Incoming", "SSL", "Incoming", "SSL"},
      {"", "STARTTLS", "", "STARTTLS"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + "/" + c.level);
    auto fixed = FixEmailServerLegacyData(ServiceServer{c.type, c.level, "mail.example.org", 993});
    EXPECT_EQ(fixed.ServerType, c.want_type);
    EXPECT_EQ(fixed.SslLevel, c.want_level);
    // Host and port are not legacy values and have to come through unchanged.
    EXPECT_EQ(fixed.Host, "mail.example.org");
    EXPECT_EQ(fixed.Port, 993);
  }
}

using EmailSettingsStoreTest = MailStoreTest;

TEST_F(EmailSettingsStoreTest, AccountDeleteTakesItsSettingsRowAlong) {
  int64_t a = Account("a@x.org"), b = Account("b@x.org");
  // Both accounts get a settings row, so the surviving row of b proves that the delete is limited
  // to one account.
  for (auto id : {a, b}) {
    EmailSettings s;
    s.EmailAccountId = id;
    s.EmailAddress = "addr";
    ASSERT_TRUE(AddEmailSettings(s));
  }
  ASSERT_TRUE(DeleteEmailAccount(a));
  EXPECT_FALSE(GetEmailAccountById(a));
  EXPECT_FALSE(GetEmailSettingsByEmailAccountId(a));
  EXPECT_TRUE(GetEmailSettingsByEmailAccountId(b));
  // A missing account reports the delete's error and touches no settings.
  auto gone = DeleteEmailAccount(a);
  EXPECT_FALSE(gone);
  EXPECT_TRUE(GetEmailSettingsByEmailAccountId(b));
}

// Failed logins are counted in the row itself: logins failing on several threads at once lose
// no count, other accounts are untouched, and a reset starts again from 0.
TEST_F(EmailSettingsStoreTest, FailedLoginCountLosesNothingUnderConcurrentFailures) {
  int64_t a = Account("a@x.org"), b = Account("b@x.org");
  for (auto id : {a, b}) {
    EmailSettings s;
    s.EmailAccountId = id;
    // b starts at 7 rather than 0, so a stray increment and a stray reset would both be noticed.
    s.FailedLoginAttempt = id == b ? 7 : 0;
    ASSERT_TRUE(AddEmailSettings(s));
  }
  // One list per thread: each thread appends only to its own, so no lock is needed. The jthread
  // destructors join at the end of the inner block, which is why the lists and the total may be
  // read right after it.
  std::vector<int> seen[4];
  {
    std::vector<std::jthread> threads;
    for (auto& out : seen) {
      threads.emplace_back([&out, a] {
        for (int i = 0; i < 10; ++i) {
          auto n = CountFailedLogin(a);
          // A failed call adds nothing to the list, so it surfaces later as a size below 10
          // instead of an assertion raised on a worker thread.
          if (n) out.push_back(*n);
        }
      });
    }
  }
  // 4 threads with 10 failures each give 40. A read followed by a separate write could let two
  // threads store the same number and end lower.
  EXPECT_EQ(GetEmailSettingsByEmailAccountId(a)->FailedLoginAttempt, 40);
  EXPECT_EQ(GetEmailSettingsByEmailAccountId(b)->FailedLoginAttempt, 7);
  for (const auto& out : seen) {
    EXPECT_EQ(out.size(), 10u);
    // Other threads count in between, so a thread may see gaps such as 3, 7, 8, but its own
    // numbers must not go backwards.
    EXPECT_TRUE(std::is_sorted(out.begin(), out.end()));
  }
  ASSERT_TRUE(ResetFailedLogins(a));
  EXPECT_EQ(GetEmailSettingsByEmailAccountId(a)->FailedLoginAttempt, 0);
  // The call returns the count after the increment, so the first failure after a reset is 1.
  EXPECT_EQ(*CountFailedLogin(a), 1);
  EXPECT_EQ(*CountFailedLogin(a + b + 100), 0);  // no settings row
}

// OAuth tokens: kept encrypted for the account's owner, written by a targeted UPDATE.
class EmailSettingsTokensTest : public MailStoreTest {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    // Owner-bound and armored like the real codec, so a wrong owner fails to decrypt and the
    // stored text is recognisably sealed.
    SetSecretCodec(
        [this](int64_t owner, const std::string& t) -> Result<std::string> {
          // The flag is read through the captured fixture on each call, so a test can switch
          // encryption off and on without installing the codec again.
          if (fail_encrypt) return Fail(ErrorKind::Crypto, "No pgp key found");
          // Reversing the text keeps the clear token out of the sealed one: for owner 42, "at-new"
          // is stored as the header line followed by "[42]wen-ta".
          return "-----BEGIN PGP MESSAGE-----\n[" + std::to_string(owner) + "]" + std::string(t.rbegin(), t.rend());
        },
        [](int64_t owner, const std::string& t) -> Result<std::string> {
          std::string head = "-----BEGIN PGP MESSAGE-----\n[" + std::to_string(owner) + "]";
          // The owner is part of the expected prefix. Text starting with "[8]" read for owner 7
          // does not match and fails instead of yielding garbage.
          if (t.rfind(head, 0) != 0) return Fail(ErrorKind::Crypto, "bad armor");
          std::string body = t.substr(head.size());
          return std::string(body.rbegin(), body.rend());
        });
  }
  void TearDown() override {
    // The encrypting lambda holds a pointer to this fixture, so it must not stay installed once
    // the fixture is gone.
    SetSecretCodec(nullptr, nullptr);
    MailStoreTest::TearDown();
  }
  // The settings name no user; the owner is given to the account alone, and sealing has to find it
  // from there. The returned record carries the row id filled in by the insert. EXPECT is used
  // because ASSERT needs a function returning void.
  EmailSettings Row(int kez_user) {
    EmailSettings s;
    s.EmailAccountId = Account("oauth@x.org", kez_user);
    s.EmailAddress = "oauth@x.org";
    s.UseOauth = 1;
    s.IncomingServerHost = "imap.x.org";
    EXPECT_TRUE(AddEmailSettings(s));
    return s;
  }
  bool fail_encrypt = false;
};

TEST_F(EmailSettingsTokensTest, TargetedUpdateSealsThePairAndLeavesTheRestOfTheRow) {
  EmailSettings s = Row(42);
  // Another writer changes the row meanwhile; the token update must not undo that.
  auto other = *GetEmailSettingsById(s.Id);
  other.FailedLoginAttempt = 3;
  other.IncomingServerHost = "imap2.x.org";
  ASSERT_TRUE(UpdateEmailSettingsById(other));

  // s was read before the other write and still holds the old host. Only its id is passed, so
  // nothing stale can reach the row.
  ASSERT_TRUE(UpdateEmailSettingsOAuthTokens(s.Id, "at-new", "rt-rotated", 1'800'000'000));
  auto stored = *GetEmailSettingsById(s.Id);
  EXPECT_EQ(stored.FailedLoginAttempt, 3);
  EXPECT_EQ(stored.IncomingServerHost, "imap2.x.org");
  EXPECT_EQ(stored.TokenExpiresAt, 1'800'000'000);
  // Sealed for user 42, never the clear text.
  EXPECT_TRUE(stored.AccessToken.starts_with("-----BEGIN PGP MESSAGE-----\n[42]")) << stored.AccessToken;
  EXPECT_EQ(stored.AccessToken.find("at-new"), std::string::npos);
  EXPECT_EQ(stored.RefreshToken.find("rt-rotated"), std::string::npos);
  auto clear = GetEmailSettingsOAuthTokens(stored);
  ASSERT_TRUE(clear) << clear.error().message;
  EXPECT_EQ(clear->AccessToken, "at-new");
  EXPECT_EQ(clear->RefreshToken, "rt-rotated");
  EXPECT_EQ(clear->ExpiresAt, 1'800'000'000);

  // A missing row is an error, not a silent success.
  auto missing = UpdateEmailSettingsOAuthTokens(s.Id + 100, "a", "r", 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
}

TEST_F(EmailSettingsTokensTest, RecordsAreSealedAndOlderClearRowsStillRead) {
  struct Case {
    const char* name;
    std::string access, refresh;  // as stored
    std::string want_access, want_refresh;
    bool ok;
  };
  EmailSettings s = Row(7);
  ASSERT_TRUE(SetEmailSettingsOAuthTokens(s, "at-1", "", 99));
  // Built after the setter has run, because the first case copies the sealed tokens out of s. The
  // clear row must bypass the codec, which would reject it as bad armor, while text sealed for
  // owner 8 must be an error and not be handed back as if it were clear.
  const Case cases[] = {
      {"sealed by the record setter", s.AccessToken, s.RefreshToken, "at-1", "", true},
      {"clear row of an older version", "ya29.clear", "1//clear-refresh", "ya29.clear", "1//clear-refresh", true},
      {"empty", "", "", "", "", true},
      {"sealed for another owner", "-----BEGIN PGP MESSAGE-----\n[8]x", "", "", "", false},
  };
  EXPECT_TRUE(s.RefreshToken.empty()) << "an empty token stays empty";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EmailSettings row = s;
    row.AccessToken = c.access;
    row.RefreshToken = c.refresh;
    // The record update stores the tokens as given. Sealing them a second time would make the
    // first case read back armored text instead of "at-1".
    ASSERT_TRUE(UpdateEmailSettingsById(row));
    auto read = GetEmailSettingsOAuthTokens(*GetEmailSettingsById(s.Id));
    ASSERT_EQ(read.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(read->AccessToken, c.want_access);
    EXPECT_EQ(read->RefreshToken, c.want_refresh);
  }
}

// The old pair is stored while encryption works, then both the targeted update and the record
// setter must fail. Reading "rt-old" with expiry 5, not 6, shows that the expiry was not written
// on its own either.
TEST_F(EmailSettingsTokensTest, FailedEncryptionWritesNothing) {
  EmailSettings s = Row(7);
  ASSERT_TRUE(UpdateEmailSettingsOAuthTokens(s.Id, "at-old", "rt-old", 5));
  fail_encrypt = true;
  EXPECT_FALSE(UpdateEmailSettingsOAuthTokens(s.Id, "at-new", "rt-new", 6));
  EmailSettings record = s;
  EXPECT_FALSE(SetEmailSettingsOAuthTokens(record, "at-new", "rt-new", 6));
  fail_encrypt = false;
  auto clear = GetEmailSettingsOAuthTokens(*GetEmailSettingsById(s.Id));
  ASSERT_TRUE(clear);
  EXPECT_EQ(clear->RefreshToken, "rt-old");
  EXPECT_EQ(clear->ExpiresAt, 5);
}

}  // namespace
}  // namespace kez::store::testing
