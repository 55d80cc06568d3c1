// Login tokens on a real SQLite file: the bearer check at its boundaries, the current record,
// the write-back of renewed service tokens and the delete of every row.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>
#include <functional>
#include <thread>

#include "db/database.h"
#include "support/mail_store_fixture.h"
#include "store/oauth_access_token.h"
#include "support/fake_clock.h"
#include "support/loaded_wait.h"

namespace kez::store {
namespace {

// Tests the bearer check, the current token record and how both keep up with changes to the token
// table. CheckOauthAccessToken takes a header and a clock, looks for a stored client token that
// has not expired, and on success makes its row the current record. The accessors read that shared
// record, which outlives a failed check and even the deletion of its row, so tests that loop over
// headers clear it first. The later tests write through the store, raw SQL, another thread and a
// second connection, because remembered answers must not outlast such writes.
class OauthAccessTokenTest : public testing::MailStoreTest {
 protected:
  // The other three tokens are derived from the client token, so "tok" brings "server-tok",
  // "server-refresh-tok" and "client-refresh-tok". Tests compare against these spellings.
  OauthAccessToken AddToken(int owner, const std::string& client, int created_at, int expires_in) {
    OauthAccessToken t;
    t.ResourceOwnerId = owner;
    t.ServerToken = "server-" + client;
    t.ServerRefreshToken = "server-refresh-" + client;
    t.ClientToken = client;
    t.ClientRefreshToken = "client-refresh-" + client;
    t.CreatedAt = created_at;
    t.ExpiresIn = expires_in;
    auto id = AddOauthAccessToken(t);
    EXPECT_TRUE(id);
    EXPECT_EQ(t.Id, id ? *id : -1);
    return t;
  }
};

TEST_F(OauthAccessTokenTest, BearerHeaderForms) {
  AddToken(7, "tok", 1000, 3600);
  FakeClock clock;
  // The token runs from 1000 to 4600, so at 2000 expiry plays no part and the header form alone
  // decides.
  clock.SetUnix(2000);
  struct Case {
    std::string header;
    bool ok;
  };
  // The scheme matches in any letter case, but exactly one space must follow it, and blanks before
  // the scheme or after the token are not trimmed.
  std::vector<Case> cases = {
      {"Bearer tok", true},
      {"bearer tok", true},
      {"BEARER tok", true},
      {"bEaReR tok", true},
      {"Bearer", false},
      {"Bearer ", false},
      {"Bearer  tok", false},
      {" Bearer tok", false},
      {"Bearer tok ", false},
      {"Basic tok", false},
      {"Token tok", false},
      {"Bearer other", false},
      {"tok", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // A failed check leaves the current record alone, so without this a refused header would still
    // show user 7 from an earlier round.
    ClearOauthAccessToken();
    EXPECT_EQ(CheckOauthAccessToken(c.header, clock), c.ok) << "[" << c.header << "]";
    EXPECT_EQ(GetCurrentKezUserId(), c.ok ? 7 : 0) << "[" << c.header << "]";
  }
}

TEST_F(OauthAccessTokenTest, ExpiryBoundary) {
  AddToken(7, "tok", 1000, 3600);
  FakeClock clock;
  struct Case {
    int64_t now;
    bool ok;
  };
  // The token ends at 1000 + 3600 = 4600: it is accepted at 4599 and refused at 4600 itself. At
  // 999 it passes, so a clock slightly behind the creation time does not lock a user out.
  for (const auto& c : std::vector<Case>{{999, true}, {4598, true}, {4599, true}, {4600, false}, {4601, false}}) {
    ClearOauthAccessToken();
    clock.SetUnix(c.now);
    EXPECT_EQ(CheckOauthAccessToken("Bearer tok", clock), c.ok) << c.now;
  }
}

TEST_F(OauthAccessTokenTest, FailedCheckKeepsEarlierCurrentRecord) {
  AddToken(7, "good", 1000, 3600);
  // Expired at 0 + 10 = 10, long before 2000. With the unknown "nothing" below, this covers two
  // different reasons for refusal.
  AddToken(8, "old", 0, 10);
  FakeClock clock;
  clock.SetUnix(2000);
  ASSERT_TRUE(CheckOauthAccessToken("Bearer good", clock));
  EXPECT_FALSE(CheckOauthAccessToken("Bearer old", clock));
  EXPECT_FALSE(CheckOauthAccessToken("Bearer nothing", clock));
  EXPECT_EQ(GetCurrentKezUserId(), 7);
  EXPECT_EQ(GetCurrentServerAccessToken(), "server-good");
}

TEST_F(OauthAccessTokenTest, AccessorsWithoutCurrentRecord) {
  // Nothing is cleared here, so the test relies on starting without a current record. The
  // accessors then give 0 or empty strings rather than failing.
  EXPECT_EQ(GetCurrentKezUserId(), 0);
  EXPECT_EQ(GetCurrentServerAccessToken(), "");
  EXPECT_EQ(GetCurrentServerRefreshToken(), "");
  EXPECT_EQ(GetKezAPIAccessToken(), (std::pair<std::string, std::string>{"", ""}));
  EXPECT_FALSE(GetCurrentOauthAccessToken());
}

TEST_F(OauthAccessTokenTest, RenewedTokensReachCurrentRecordAndOwnersRow) {
  auto stored = AddToken(7, "tok", 1000, 3600);
  // No current record: nothing changes anywhere.
  UpdateKezAPIAccessToken("new-access", "new-refresh");
  EXPECT_EQ(GetOauthAccessTokenByKezUserId(7)->ServerToken, "server-tok");

  SetCurrentOauthAccessToken(stored);
  UpdateKezAPIAccessToken("new-access", "new-refresh");
  EXPECT_EQ(GetKezAPIAccessToken(), (std::pair<std::string, std::string>{"new-access", "new-refresh"}));
  // Read back from the table, since the check above could pass on the record in memory alone.
  auto row = GetOauthAccessTokenByKezUserId(7);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->ServerToken, "new-access");
  EXPECT_EQ(row->ServerRefreshToken, "new-refresh");
  // Renewal replaces the two service tokens and nothing else. Expiry and creation time stay, so
  // the client's own token still ends at 4600.
  EXPECT_EQ(row->ExpiresIn, 3600);
  EXPECT_EQ(row->CreatedAt, 1000);
  EXPECT_EQ(row->ClientToken, "tok");

  // An owner without a row keeps the renewed tokens in memory only.
  auto stranger = stored;
  // This copy keeps the Id of user 7's row and changes just the owner. An update that went by Id
  // would overwrite that row, which the last check of this test rules out.
  stranger.ResourceOwnerId = 99;
  SetCurrentOauthAccessToken(stranger);
  UpdateKezAPIAccessToken("a2", "r2");
  EXPECT_EQ(GetCurrentServerAccessToken(), "a2");
  EXPECT_EQ(GetOauthAccessTokenByKezUserId(7)->ServerToken, "new-access");
}

TEST_F(OauthAccessTokenTest, LookupsAndFirstStoredRowBecomesCurrent) {
  // With an empty table there is no row to promote, so the call fails.
  EXPECT_FALSE(EnsureCurrentOauthAccessToken());
  AddToken(5, "a", 1, 1);
  AddToken(6, "b", 1, 1);
  // The lookup goes by the client's refresh token, not by the one held for the service.
  EXPECT_EQ(GetOauthAccessTokenByRefreshToken("client-refresh-b")->ResourceOwnerId, 6);
  auto missing = GetOauthAccessTokenByRefreshToken("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "<QuerySeter> no row found");
  // No record is current yet, so the row stored first, owner 5, is taken.
  ASSERT_TRUE(EnsureCurrentOauthAccessToken());
  EXPECT_EQ(GetCurrentKezUserId(), 5);
}

TEST_F(OauthAccessTokenTest, DeleteAllRemovesEveryRow) {
  // One transaction round the 150 inserts avoids a separate commit for each row.
  ASSERT_TRUE(db::Exec("BEGIN"));
  for (int i = 0; i < 150; ++i) AddToken(i, "t" + std::to_string(i), 1, 1);
  ASSERT_TRUE(db::Exec("COMMIT"));
  // Fetched before the delete, because afterwards there is no row left to take it from.
  SetCurrentOauthAccessToken(*GetOauthAccessTokenByKezUserId(3));
  ASSERT_TRUE(DeleteAllOautAccessTokens());
  db::ListQuery q;
  q.limit = -1;
  EXPECT_EQ(GetAllOauthAccessToken(q)->size(), 0u);
  EXPECT_EQ(GetCurrentKezUserId(), 3) << "the current record is left alone";
}

TEST_F(OauthAccessTokenTest, ReadersSeeMatchingPairWhileWritersReplace) {
  std::atomic<bool> stop{false};
  std::atomic<int> mismatches{0};
  OauthAccessToken t;
  // Set before the reader starts, with both tokens still empty.
  t.ResourceOwnerId = 1;
  SetCurrentOauthAccessToken(t);
  std::thread reader([&] {
    while (!stop) {
      auto [access, refresh] = GetKezAPIAccessToken();
      // The writer stores pairs such as "a123" and "r123", so a torn read shows as differing
      // numbers. The length test comes first because substr(1) throws on the empty string the
      // reader may see at the start; it also skips the one-digit pairs, so comparing begins at
      // "a10".
      if (access.size() > 2 && refresh != "r" + access.substr(1)) ++mismatches;
    }
  });
  for (int i = 0; i < 20000; ++i) {
    t.ServerToken = "a" + std::to_string(i);
    t.ServerRefreshToken = "r" + std::to_string(i);
    SetCurrentOauthAccessToken(t);
  }
  // The reader loops until this is set, so it has to come before join, which would otherwise never
  // return.
  stop = true;
  reader.join();
  EXPECT_EQ(mismatches, 0);
}

// A refused token is remembered so that repeating it costs no read of the table; every way the
// table can gain the token must end that at once, and a removed token must be refused at once.
TEST_F(OauthAccessTokenTest, RefusedTokenIsAcceptedAsSoonAsAWriteAddsIt) {
  FakeClock clock;
  clock.SetUnix(2000);
  struct Case {
    std::string name;
    std::function<void()> write;
  };
  const std::vector<Case> cases = {
      {"store add", [&] { AddToken(7, "late", 1000, 3600); }},
      {"raw insert",
       [] {
         // Goes round the store's own add function, so forgetting refusals there alone would not
         // be enough.
         ASSERT_TRUE(db::Exec("INSERT INTO oauth_access_tokens (resource_owner_id, server_token, client_token, "
                              "expires_in, created_at) VALUES (7, 's-late', 'late', 3600, 1000)"));
       }},
      {"update of another row's client token",
       [&] {
         auto row = AddToken(7, "early", 1000, 3600);
         ASSERT_TRUE(CheckOauthAccessToken("Bearer early", clock));
         // Has "late" refused while the table already holds a row. The token then appears by
         // changing that row, not by adding one.
         ASSERT_FALSE(CheckOauthAccessToken("Bearer late", clock));
         row.ClientToken = "late";
         ASSERT_TRUE(UpdateOauthAccessTokenById(row));
       }},
      {"write on another thread",
       [&] { std::thread([&] { AddToken(7, "late", 1000, 3600); }).join(); }},
      {"write inside a transaction",
       [&] {
         // The check that follows runs after the commit, so by then the new row must count.
         ASSERT_TRUE(db::Exec("BEGIN"));
         AddToken(7, "late", 1000, 3600);
         ASSERT_TRUE(db::Exec("COMMIT"));
       }},
  };
  for (const auto& c : cases) {
    // Each round starts from an empty table; a "late" left by the round before would be accepted
    // at once.
    ASSERT_TRUE(db::Exec("DELETE FROM oauth_access_tokens"));
    // Refused twice: the second answer may come from memory.
    EXPECT_FALSE(CheckOauthAccessToken("Bearer late", clock)) << c.name;
    EXPECT_FALSE(CheckOauthAccessToken("Bearer late", clock)) << c.name;
    c.write();
    // The first check after the write must already succeed, with no waiting or retry.
    EXPECT_TRUE(CheckOauthAccessToken("Bearer late", clock)) << c.name;
  }
}

TEST_F(OauthAccessTokenTest, RemovedTokenIsRefusedAtOnce) {
  FakeClock clock;
  clock.SetUnix(2000);
  struct Case {
    std::string name;
    std::function<void(const OauthAccessToken&)> remove;
  };
  const std::vector<Case> cases = {
      {"store delete", [](const OauthAccessToken& t) { ASSERT_TRUE(DeleteOauthAccessToken(t.Id)); }},
      {"delete of every row", [](const OauthAccessToken&) { ASSERT_TRUE(DeleteAllOautAccessTokens()); }},
      {"raw delete", [](const OauthAccessToken&) { ASSERT_TRUE(db::Exec("DELETE FROM oauth_access_tokens WHERE client_token = 'tok'")); }},
      {"client token changed",
       [](const OauthAccessToken& t) {
         auto changed = t;
         changed.ClientToken = "other";
         ASSERT_TRUE(UpdateOauthAccessTokenById(changed));
       }},
      {"expired by an update",
       [](const OauthAccessToken& t) {
         auto changed = t;
         // Moves the end to 1000 + 10 = 1010, which is before 2000. The row and its client token
         // remain, so refusal must follow from the new expiry.
         changed.ExpiresIn = 10;
         ASSERT_TRUE(UpdateOauthAccessTokenById(changed));
       }},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(db::Exec("DELETE FROM oauth_access_tokens"));
    // "nothing" stays remembered as refused while "tok" is checked and removed.
    EXPECT_FALSE(CheckOauthAccessToken("Bearer nothing", clock)) << c.name;
    auto row = AddToken(7, "tok", 1000, 3600);
    ASSERT_TRUE(CheckOauthAccessToken("Bearer tok", clock)) << c.name;
    // Accepted twice so that, if the first answer is remembered, the memory is in use when the row
    // goes.
    ASSERT_TRUE(CheckOauthAccessToken("Bearer tok", clock)) << c.name;
    c.remove(row);
    EXPECT_FALSE(CheckOauthAccessToken("Bearer tok", clock)) << c.name;
    EXPECT_FALSE(CheckOauthAccessToken("Bearer nothing", clock)) << c.name;
  }
}

// Another process writing the file is not seen by the database layer: a token it adds is
// refused for a moment at most, and a token it removes is refused at once.
TEST_F(OauthAccessTokenTest, WritesOfAnotherConnectionAreSeen) {
  FakeClock clock;
  clock.SetUnix(2000);
  // Opens the same file directly through SQLiteCpp, standing in for another process whose writes
  // do not pass through the database layer.
  SQLite::Database outside(db::CurrentPath().string(), SQLite::OPEN_READWRITE);
  // Waits up to 5000 ms for a lock held by the test's own connection instead of failing at once as
  // busy.
  outside.setBusyTimeout(5000);
  AddToken(7, "tok", 1000, 3600);
  ASSERT_TRUE(CheckOauthAccessToken("Bearer tok", clock));
  outside.exec("DELETE FROM oauth_access_tokens WHERE client_token = 'tok'");
  EXPECT_FALSE(CheckOauthAccessToken("Bearer tok", clock));

  // Refused first, so that a remembered refusal exists when the outside insert arrives.
  EXPECT_FALSE(CheckOauthAccessToken("Bearer late", clock));
  outside.exec("INSERT INTO oauth_access_tokens (resource_owner_id, server_token, client_token, expires_in, created_at) "
               "VALUES (7, 's-late', 'late', 3600, 1000)");
  // Polls because a remembered refusal may hold for a moment after an outside insert. The outside
  // delete above is checked without waiting, since a removed token must not pass even once.
  EXPECT_TRUE(kez::testing::WaitForSignal([&] { return CheckOauthAccessToken("Bearer late", clock); }));
}

}  // namespace
}  // namespace kez::store
