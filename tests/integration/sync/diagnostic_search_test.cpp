// The diagnostic search against a real Dovecot: the inbox's messages since the fixed date are
// found on a connection of its own, older ones are not, and a refused or unset login is returned.
#include "imap_account_fixture.h"
#include "store/email_settings.h"
#include "sync/diagnostic_search.h"

namespace kez::sync::testing {
namespace {

class DiagnosticSearchTest : public ImapAccountTest {};

std::string Message(const std::string& subject) {
  return "From: a@example.org\r\nTo: su6@example.org\r\nSubject: " + subject + "\r\n\r\nbody\r\n";
}

TEST_F(DiagnosticSearchTest, FindsTheInboxMessagesSinceTheFixedDate) {
  auto account = AddAccount(*special_, "su6");
  auto c = Connect(*special_, "su6");
  ASSERT_TRUE(c);
  // Internal dates: 2016-07-16 (before), 2016-07-17 12:00 (the day itself) and 2024-01-01.
  std::vector<uint32_t> want;
  for (auto [date, counted] : std::vector<std::pair<int64_t, bool>>{{1468627200, false}, {1468756800, true}, {1704067200, true}}) {
    auto r = c->Append("INBOX", {}, date, Message(std::to_string(date)));
    ASSERT_TRUE(r) << r.error().message;
    if (counted) want.push_back(r->uid);
  }
  auto found = Search(account);
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(*found, want);
  // Read-only: nothing was marked seen or deleted.
  ASSERT_TRUE(c->Select("INBOX", true));
  imap::SearchCriteria seen;
  seen.Seen();
  auto marked = c->UidSearch(seen);
  ASSERT_TRUE(marked);
  EXPECT_TRUE(marked->empty());
}

TEST_F(DiagnosticSearchTest, ReturnsTheSettingsAndLoginFailures) {
  auto unset = AddAccount(*special_, "su5");
  auto s = Settings(unset);
  s.IsAuthenticated = 0;
  ASSERT_TRUE(store::UpdateEmailSettingsById(s));
  auto r = Search(unset);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Invalid Email Settings");

  auto refused = AddAccount(*special_, "su4");
  auto t = Settings(refused);
  t.IncomingUsername = "nobody-here";
  ASSERT_TRUE(store::UpdateEmailSettingsById(t));
  EXPECT_FALSE(Search(refused));
}

}  // namespace
}  // namespace kez::sync::testing
