// Unread counts per account on a real store: the counting rule against a brute-force count, and
// the edge cases of the account list.
#include "mailbox/unread_count.h"

#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "support/mail_store_fixture.h"

namespace kez::mailbox {
namespace {

using store::testing::MailStoreTest;

class UnreadCountTest : public MailStoreTest {
 protected:
  int64_t EnabledAccount(const std::string& address, int user = 7, int primary = 0, int enabled = 1) {
    int64_t id = Account(address, user, primary);
    EXPECT_TRUE(db::Exec("UPDATE email_account SET email_account_enabled = ? WHERE id = ?",
                         {db::V(enabled), db::V(id)}));
    return id;
  }
  // One stored copy; the message data (once per message) gets the sender and the recipient.
  void Copy(int64_t account, int64_t folder, const std::string& message_id, int64_t time, const std::string& from,
            const std::string& to, int read, int deleted, int user = 7) {
    if (!conversations_.count(account)) conversations_[account] = Conversation(account, "c" + std::to_string(account));
    auto e = Email(account, folder, conversations_[account], message_id, time, "S", from, read, user);
    EXPECT_TRUE(db::Exec("UPDATE email SET is_deleted = ? WHERE id = ?", {db::V(deleted), db::V(e.Id)}));
    EXPECT_TRUE(db::Exec("UPDATE kez_email_data SET to_email_address = ?, from_email_address = ? "
                         "WHERE email_account_id = ? AND message_id = ?",
                         {db::V(to), db::V(from), db::V(account), db::V(message_id)}));
  }
  std::map<int64_t, int64_t> conversations_;
};

TEST_F(UnreadCountTest, MatchesBruteForceCount) {
  const std::string me = "me@x.test", alias = "alias@x.test", work = "me@work.test";
  int64_t a = EnabledAccount(me, 7, 1);
  int64_t b = EnabledAccount(work);
  int64_t a_in = Folder(a, "INBOX", "inbox"), a_trash = Folder(a, "Trash", "trash"), a_arch = Folder(a, "Archive");
  int64_t b_in = Folder(b, "INBOX", "inbox"), b_junk = Folder(b, "Junk", "junk");

  std::map<int64_t, std::set<std::pair<int64_t, std::string>>> expected{{a, {}}, {b, {}}};
  for (int i = 0; i < 300; ++i) {
    bool on_a = i % 2 == 0;
    int64_t acct = on_a ? a : b;
    const std::string& own = on_a ? me : work;
    std::string to = i % 4 == 1 ? alias : own;
    int64_t time = 1000 + (i % 13) * 10;
    std::string from = "s" + std::to_string(i % 5) + "@y.test";
    int read = i % 3 == 0 ? 1 : 0;
    int deleted = i % 11 == 0 ? 1 : 0;
    std::string mid = "<m" + std::to_string(i) + "@y.test>";
    std::vector<std::pair<int64_t, std::pair<int, int>>> copies{{on_a ? (i % 5 == 0 ? a_trash : a_in) : b_in, {read, deleted}}};
    if (i % 6 == 0) copies.push_back({on_a ? a_arch : b_junk, {i % 12 == 0 ? 0 : read, 0}});
    for (const auto& [folder, flags] : copies) {
      Copy(acct, folder, mid, time, from, to, flags.first, flags.second);
      if (flags.first == 0 && flags.second == 0 && to == own) expected[acct].insert({time, from});
    }
  }
  auto counts = GetUnreadEmailCount(7);
  ASSERT_EQ(counts.size(), 2u);
  EXPECT_EQ(counts[0].EmailAccountId, a);
  EXPECT_EQ(counts[1].EmailAccountId, b);
  EXPECT_EQ(counts[0].Total, static_cast<int64_t>(expected[a].size()));
  EXPECT_EQ(counts[1].Total, static_cast<int64_t>(expected[b].size()));
  EXPECT_GT(counts[0].Total, 0);
}

TEST_F(UnreadCountTest, RulesOnSmallFixtures) {
  int64_t second = EnabledAccount("two@x.test");
  int64_t primary = EnabledAccount("one@x.test", 7, 1);
  int64_t disabled = EnabledAccount("off@x.test", 7, 0, 0);
  int64_t quiet = EnabledAccount("quiet@x.test");
  int64_t others = EnabledAccount("one@x.test", 8, 1);
  int64_t p_in = Folder(primary, "INBOX", "inbox"), p_trash = Folder(primary, "Trash", "trash");
  int64_t s_in = Folder(second, "INBOX", "inbox");
  int64_t d_in = Folder(disabled, "INBOX", "inbox");
  int64_t q_in = Folder(quiet, "INBOX", "inbox");
  int64_t o_in = Folder(others, "INBOX", "inbox", 8);

  Copy(primary, p_in, "m1", 100, "a@y.test", "one@x.test", 0, 0);     // counted
  Copy(primary, p_trash, "m1", 100, "a@y.test", "one@x.test", 0, 0);  // same message elsewhere: once
  Copy(primary, p_in, "m2", 100, "a@y.test", "one@x.test", 0, 0);     // same sender and time: once
  Copy(primary, p_trash, "m3", 200, "b@y.test", "one@x.test", 0, 0);  // in the trash: counted
  Copy(primary, p_in, "m4", 300, "c@y.test", "one@x.test", 0, 1);     // marked deleted
  Copy(primary, p_in, "m5", 400, "d@y.test", "cc@x.test", 0, 0);      // addressed to another address
  Copy(primary, p_in, "m6", 500, "e@y.test", "one@x.test", 1, 0);     // read
  Copy(second, s_in, "m7", 100, "a@y.test", "two@x.test", 0, 0);
  Copy(disabled, d_in, "m8", 100, "a@y.test", "off@x.test", 0, 0);
  Copy(quiet, q_in, "m9", 100, "a@y.test", "quiet@x.test", 1, 0);
  Copy(others, o_in, "m10", 100, "a@y.test", "one@x.test", 0, 0, 8);

  auto counts = GetUnreadEmailCount(7);
  std::vector<std::pair<int64_t, int64_t>> got;
  for (const auto& c : counts) got.emplace_back(c.EmailAccountId, c.Total);
  std::vector<std::pair<int64_t, int64_t>> want{{primary, 2}, {second, 1}, {disabled, 0}, {quiet, 0}};
  EXPECT_EQ(got, want);

  EXPECT_TRUE(GetUnreadEmailCount(99).empty());
  EXPECT_TRUE(GetUnreadEmailCount(0).empty());
  EXPECT_TRUE(ToJson(GetUnreadEmailCount(99)).is_null());
  EXPECT_EQ(ToJson(counts).dump(),
            nlohmann::ordered_json::parse("[{\"email_account_id\":" + std::to_string(primary) + ",\"total\":2},"
                                          "{\"email_account_id\":" + std::to_string(second) + ",\"total\":1},"
                                          "{\"email_account_id\":" + std::to_string(disabled) + ",\"total\":0},"
                                          "{\"email_account_id\":" + std::to_string(quiet) + ",\"total\":0}]")
                .dump());
}

TEST_F(UnreadCountTest, CurrentLoginAndFailingQuery) {
  int64_t acct = EnabledAccount("one@x.test", 7, 1);
  int64_t in = Folder(acct, "INBOX", "inbox");
  Copy(acct, in, "m1", 100, "a@y.test", "one@x.test", 0, 0);
  EXPECT_TRUE(GetUnreadEmailCount().empty());  // nobody logged in
  store::OauthAccessToken t;
  t.ResourceOwnerId = 7;
  store::SetCurrentOauthAccessToken(t);
  auto counts = GetUnreadEmailCount();
  ASSERT_EQ(counts.size(), 1u);
  EXPECT_EQ(counts[0].Total, 1);
  // Without the message data table the query fails; the account is still listed, with 0.
  ASSERT_TRUE(db::Exec("DROP TABLE kez_email_data"));
  counts = GetUnreadEmailCount();
  ASSERT_EQ(counts.size(), 1u);
  EXPECT_EQ(counts[0].EmailAccountId, acct);
  EXPECT_EQ(counts[0].Total, 0);
}

}  // namespace
}  // namespace kez::mailbox
