// Folder counts read from a real Dovecot (messages without \Deleted, messages without \Seen), a
// count that cannot be read leaving the stored one alone, and the search diagnostic's TLS login,
// selection and logged findings.
#include <gtest/gtest.h>

#include <memory>

#include "integration/sync/imap_account_fixture.h"
#include "support/captured_log.h"
#include "sync/diagnostic_search.h"
#include "sync/folder_status.h"

namespace kez::sync::testing {
namespace {

// Runs folder counting and the diagnostic search against a real IMAP server and judges them by
// returned values, stored rows and log lines. Each test adds its own accounts, fills mailboxes
// over a separate connection where it needs mail, then calls the code under test. A fresh log
// capture is attached for each test, so the log checks see only what that test caused.
class FolderCountsTest : public ImapAccountTest {
 protected:
  void SetUp() override {
    ImapAccountTest::SetUp();
    log_ = std::make_shared<kez::testing::CapturedLog>();
    ASSERT_TRUE(log::Attach("folder-counts", log_));
  }
  // Detaching comes before the fixture's own teardown, the reverse of SetUp, and must use the name
  // given to Attach.
  void TearDown() override {
    log::Detach("folder-counts");
    ImapAccountTest::TearDown();
  }
  // Whether a logged line holds every part.
  bool Logged(const std::vector<std::string>& parts) {
    // All parts must occur in one and the same line, in any order; parts spread over two lines do
    // not match.
    for (const auto& line : log_->Lines()) {
      bool all = true;
      for (const auto& p : parts) all = all && line.find(p) != std::string::npos;
      if (all) return true;
    }
    return false;
  }
  std::shared_ptr<kez::testing::CapturedLog> log_;
};

TEST_F(FolderCountsTest, CountsLeaveOutDeletedAndSeenMessages) {
  auto a = AddAccount(*special_, "su1");
  auto c = Connect(*special_, "su1");
  ASSERT_TRUE(c);
  // Ten messages: 2 marked \Deleted, 3 without \Seen (one of those also \Deleted).
  const std::vector<std::vector<std::string>> flags = {
      {"\\Seen"}, {"\\Seen"}, {"\\Seen"}, {"\\Seen"}, {"\\Seen", "\\Flagged"},
      {"\\Seen", "\\Deleted"}, {"\\Deleted"}, {}, {}, {"\\Seen"}};
  ASSERT_TRUE(c->Create("Counted"));
  ASSERT_TRUE(c->Create("Empty"));
  for (size_t i = 0; i < flags.size(); ++i) {
    ASSERT_TRUE(c->Append("Counted", flags[i], std::nullopt, Message("m" + std::to_string(i), "m" + std::to_string(i) + "@x")));
  }
  (void)c->Logout();
  struct Case {
    std::string folder;
    uint32_t mail_count, unseen;
  };
  // Messages 5 and 6 carry \Deleted, so 10 - 2 = 8 are counted. Messages 6, 7 and 8 lack \Seen, so
  // unseen is 3: number 6 counts there although mail_count leaves it out. The empty mailbox must
  // give a successful 0 and 0, not an error.
  for (const Case& tc : {Case{"Counted", 8, 3}, Case{"Empty", 0, 0}}) {
    auto counts = GrabFolderStatus(a, tc.folder);
    ASSERT_TRUE(counts) << tc.folder << ": " << counts.error().message;
    EXPECT_EQ(counts->mail_count, tc.mail_count) << tc.folder;
    EXPECT_EQ(counts->unseen, tc.unseen) << tc.folder;
  }
}

TEST_F(FolderCountsTest, UnreadableCountsKeepTheStoredOnes) {
  auto a = AddAccount(*special_, "su2");
  auto missing = GrabFolderStatus(a, "Nowhere");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Logged({"GrabFolderStatus[su2@example.org] Nowhere", "Folder selection error"}));

  // A stored folder the server no longer has keeps its counts through a refresh.
  store::EmailFolder gone;
  // Only the row is made, never a mailbox. The counts are nonzero so that a refresh writing zeros
  // would show.
  gone.FullName = gone.Name = "Nowhere";
  gone.FolderType = "unknown";
  gone.FolderEmailAccountId = static_cast<int>(a.Id);
  gone.KezUserId = static_cast<int>(kUser);
  gone.MailCount = 5;
  gone.Unseen = 2;
  ASSERT_TRUE(store::AddEmailFolder(gone));
  (void)RefreshFolderCounts(a, Settings(a), gone.Identifier, false);
  auto row = store::GetEmailFolderById(gone.Id);
  ASSERT_TRUE(row);
  EXPECT_EQ(static_cast<int64_t>(row->MailCount), 5);
  EXPECT_EQ(static_cast<int64_t>(row->Unseen), 2);

  auto disabled = a;
  disabled.EmailAccountEnabled = 0;
  ASSERT_TRUE(store::UpdateEmailAccountById(disabled));
  // INBOX exists on any IMAP server, so the refusal comes from the disabled account and not from a
  // missing folder.
  auto refused = GrabFolderStatus(disabled, "INBOX");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Email account is not enabled.");
}

TEST_F(FolderCountsTest, SearchDiagnosticLogsWhatItFinds) {
  struct Case {
    std::string name, user;
    bool tls_port;
    int authenticated;
    std::string password;  // stored for the account; empty: the right one
    std::string mailbox;
    std::string error;       // expected error text part; empty: success
    std::string logged;      // a line that must be logged
  };
  const std::vector<Case> cases = {
      {"finds", "su3", true, 1, "", kDiagnosticSearchMailbox, "", "total mails 2"},
      {"not authenticated", "su4", true, 0, "", kDiagnosticSearchMailbox, kInvalidEmailSettings, "Search.Execute"},
      {"wrong password", "su5", true, 1, "not-the-password", kDiagnosticSearchMailbox, "",
       "Imap login err by username,password"},
      {"no such mailbox", "su6", true, 1, "", "Nowhere", "", "Imap seq error "},
      {"plain port", "pl1", false, 1, "", kDiagnosticSearchMailbox, "", "DialTLS error at:"},
  };
  {
    // Only su3's mailbox is filled, before the loop; its two messages give the "total mails 2"
    // that the first case expects.
    auto c = Connect(*special_, "su3");
    ASSERT_TRUE(c);
    (void)c->Create(kDiagnosticSearchMailbox);
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(c->Append(kDiagnosticSearchMailbox, {}, std::nullopt, Message("d", "d" + std::to_string(i) + "@x")));
    (void)c->Logout();
  }
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto a = AddAccount(*special_, tc.user);
    auto s = Settings(a);
    s.IncomingServerPort = tc.tls_port ? special_->tls_port() : special_->plain_port();
    s.IsAuthenticated = tc.authenticated;
    // The wrong password is stored encrypted like a real one, so the failure arises at login and
    // not while decrypting.
    if (!tc.password.empty()) s.IncomingPassword = *crypto::EncryptEmailPassword(kUser, tc.password);
    // Search is handed only the account and the options, so changed settings reach it through the
    // store.
    ASSERT_TRUE(store::UpdateEmailSettingsById(s));
    DiagnosticSearchOptions o;
    o.mailbox = tc.mailbox;
    o.ca_file = special_->ca_file();
    Status st = Search(a, o);
    // Success is expected by case name, so renaming "finds" breaks this. Failing cases with an
    // empty error text are checked by their log line alone.
    const bool want_ok = tc.name == "finds";
    EXPECT_EQ(static_cast<bool>(st), want_ok) << (st ? "" : st.error().message);
    if (!tc.error.empty() && !st) {
      EXPECT_EQ(st.error().message, tc.error);
    }
    // The log is not cleared between cases, so a new case needs a text that no earlier one logs.
    EXPECT_TRUE(Logged({tc.logged})) << tc.logged;
  }
  // The first case's lines are still held here; two messages in a mailbox have sequence numbers 1
  // and 2.
  EXPECT_TRUE(Logged({"seqNumbers", "1 2"}));
}

}  // namespace
}  // namespace kez::sync::testing
