// Service users on a real SQLite file: the family, the lookup by service id, and the clean-up of
// a deleted user's rows across the tables it names.
#include <gtest/gtest.h>

#include "db/database.h"
#include "support/mail_store_fixture.h"
#include "store/kez_user.h"
#include "store/device_users.h"
#include "util/log.h"

namespace kez::store {
namespace {

// Checks how service users are stored, found, cleaned up after and merged, against real tables. A
// user has two numbers, the local row id and the service's KezId, and much here depends on which
// of them a table refers to. The clean-up tests build small dependent tables by hand and count
// what is left after AfterDeleteKezUser. The merge test first drops the unique key on the service
// id so that it can store twins, then expects MergeKezUserTwins to fold them together and put the
// key back.
class KezUserTest : public testing::MailStoreTest {
 protected:
  // Takes a bare table name, which goes into the SQL as it is, so pass fixed names. A failed query
  // is reported and gives -1, which no expected count can equal.
  int64_t Count(const std::string& table) {
    auto n = db::QueryTotal("SELECT COUNT(*) AS total FROM " + table);
    EXPECT_TRUE(n) << table;
    return n ? *n : -1;
  }
};

TEST_F(KezUserTest, FamilyAndLookup) {
  KezUser u;
  u.KezId = 4242;
  u.FirstName = "Ada";
  u.PrimaryEmailAddress = "ada@example.org";
  u.Otp = true;
  auto id = AddKezUser(u);
  ASSERT_TRUE(id);
  // AddKezUser both returns the new row id and writes it into the record passed in.
  EXPECT_EQ(u.Id, *id);

  auto found = GetKezUserByKezId(4242);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Id, u.Id);
  EXPECT_EQ(found->FirstName, "Ada");
  EXPECT_TRUE(found->Otp);

  // The whole record read above is written back with one field changed, and the next check reads
  // the row afresh rather than trusting this object.
  found->KezUserStatus = "active";
  ASSERT_TRUE(UpdateKezUserById(*found));
  EXPECT_EQ(GetKezUserById(u.Id)->KezUserStatus, "active");

  auto none = GetKezUserByKezId(1);
  // An unknown service id is an error with a fixed text, not an empty success. Deleting a user who
  // is already gone gives the same text.
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "<QuerySeter> no row found");

  ASSERT_TRUE(DeleteKezUser(u.Id));
  EXPECT_FALSE(GetKezUserById(u.Id));
  auto again = DeleteKezUser(u.Id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "<QuerySeter> no row found");
}

TEST_F(KezUserTest, AfterDeleteRemovesOnlyTheUsersRows) {
  // The dependent tables as their records define them, reduced to the columns the clean-up reads.
  const char* schema[] = {
      "CREATE TABLE account_settings (id integer PRIMARY KEY, kez_account_id integer)",
      "CREATE TABLE social_media (id integer PRIMARY KEY, kez_user_id integer)",
      "CREATE TABLE pgp_key (id integer PRIMARY KEY, pgp_key_kez_user_id integer)",
      "CREATE TABLE friendship (id integer PRIMARY KEY, user_id integer, friend_user_id integer)",
      "CREATE TABLE email_account (id integer PRIMARY KEY, email_account_kez_user_id integer)",
      "CREATE TABLE email_settings (id integer PRIMARY KEY, email_account_id integer)",
      "CREATE TABLE email_attachment (id integer PRIMARY KEY, kez_user_id integer)",
      "CREATE TABLE email (id integer PRIMARY KEY, kez_user_id integer, message_id text)",
      "CREATE TABLE recipient_email (id integer PRIMARY KEY, message_id text)",
      "CREATE TABLE folder (id integer PRIMARY KEY, kez_user_id integer)",
      "CREATE TABLE notifications (id integer PRIMARY KEY, resource_type text, resource_id integer)",
  };
  // The store registers the full mail tables too; the reduced forms replace them here.
  for (const char* t : {"account_settings", "email_account", "email_settings", "email_attachment", "email",
                        "recipient_email", "folder"})
    ASSERT_TRUE(db::Exec(std::string("DROP TABLE IF EXISTS ") + t));
  // These are plain CREATE TABLE statements, so they fail on a table that already exists. If the
  // store starts to register one of the others, such as friendship, it has to join the drop list
  // above.
  for (const char* sql : schema) ASSERT_TRUE(db::Exec(sql)) << sql;

  // User to delete: local id 3, service id 300. Someone else: local id 4, service id 400.
  const char* rows[] = {
      "INSERT INTO account_settings (kez_account_id) VALUES (300), (400)",
      "INSERT INTO social_media (kez_user_id) VALUES (300), (400)",
      "INSERT INTO pgp_key (pgp_key_kez_user_id) VALUES (300), (400)",
      "INSERT INTO friendship (user_id, friend_user_id) VALUES (3, 4), (4, 3), (4, 5)",
      "INSERT INTO email_account (id, email_account_kez_user_id) VALUES (10, 300), (11, 400)",
      "INSERT INTO email_settings (email_account_id) VALUES (10), (11)",
      "INSERT INTO email_attachment (kez_user_id) VALUES (300), (400)",
      "INSERT INTO email (kez_user_id, message_id) VALUES (300, 'm1'), (400, 'm2')",
      "INSERT INTO recipient_email (message_id) VALUES ('m1'), ('m1'), ('m2')",
      "INSERT INTO folder (kez_user_id) VALUES (300), (400)",
      "INSERT INTO notifications (resource_type, resource_id) VALUES ('KezUser', 300), ('KezUser', 400), "
      "('Email', 300)",
  };
  // Friendship rows use the local id, in either column: (3, 4) and (4, 3) must go and (4, 5) stay.
  // The settings hang off account 10 and the recipients off message 'm1', so the clean-up needs
  // those links before it loses the account and email rows that hold them.
  for (const char* sql : rows) ASSERT_TRUE(db::Exec(sql)) << sql;

  log::SetConsole(false);
  // Local id first, service id second. Swapped numbers would compile and match none of the rows
  // meant to go.
  AfterDeleteKezUser(3, 300);
  log::SetConsole(true);

  struct Left {
    const char* table;
    int64_t rows;
  };
  // Two notifications stay because type and id must both match: the 'KezUser' row for 400 and the
  // 'Email' row for 300.
  for (const auto& l : std::vector<Left>{{"account_settings", 1}, {"social_media", 1}, {"pgp_key", 1},
                                         {"friendship", 1}, {"email_account", 1}, {"email_settings", 1},
                                         {"email_attachment", 1}, {"email", 1}, {"recipient_email", 1},
                                         {"folder", 1}, {"notifications", 2}}) {
    EXPECT_EQ(Count(l.table), l.rows) << l.table;
  }
  // A count of 1 does not say whose row survived. These checks name the survivor in the tables
  // that are reached through another table or by local id.
  EXPECT_EQ(*db::QueryTotal("SELECT COUNT(*) AS total FROM email_settings WHERE email_account_id = 11"), 1);
  EXPECT_EQ(*db::QueryTotal("SELECT COUNT(*) AS total FROM recipient_email WHERE message_id = 'm2'"), 1);
  EXPECT_EQ(*db::QueryTotal("SELECT COUNT(*) AS total FROM friendship WHERE user_id = 4 AND friend_user_id = 5"), 1);
}

TEST_F(KezUserTest, AfterDeleteGoesOnPastAFailingStatement) {
  // Only the last table exists: every earlier statement fails, the last still runs.
  ASSERT_TRUE(db::Exec("CREATE TABLE notifications (id integer PRIMARY KEY, resource_type text, resource_id integer)"));
  ASSERT_TRUE(db::Exec("INSERT INTO notifications (resource_type, resource_id) VALUES ('KezUser', 300)"));
  log::SetConsole(false);
  AfterDeleteKezUser(3, 300);
  log::SetConsole(true);
  // Tables such as social_media are not created here, so statements on them fail. Stopping at the
  // first failure would leave this row and a count of 1.
  EXPECT_EQ(Count("notifications"), 0);
}

TEST_F(KezUserTest, OneRowPerServiceId) {
  KezUser u;
  u.KezId = 41;
  ASSERT_TRUE(AddKezUser(u));
  KezUser twin;
  twin.KezId = 41;
  // The twin has no Id of its own and shares nothing but the service id, so the refusal comes from
  // the key on that column.
  EXPECT_FALSE(AddKezUser(twin));
  EXPECT_EQ(Count("kez_user"), 1);
}

// A store from before the key on the service id, where overlapping imports stored users twice.
TEST_F(KezUserTest, TwinsMergeIntoTheRowEveryChangeReached) {
  // With the key in place the second add of 41 or 42 would be refused, as the test above shows.
  ASSERT_TRUE(db::Exec("DROP INDEX uq_kez_user_kez_id"));
  ASSERT_TRUE(db::Exec("CREATE TABLE friendship (id integer PRIMARY KEY, user_id integer, friend_user_id integer, "
                       "friendship_status text)"));
  // Uses EXPECT because ASSERT returns without a value, which a lambda that returns an id cannot
  // do. The link lambda below returns nothing and so may use ASSERT.
  auto add = [](int kez_id, const std::string& status, int active_key = 0) {
    KezUser u;
    u.KezId = kez_id;
    u.KezUserStatus = status;
    u.ActivePublicKeyId = active_key;
    EXPECT_TRUE(AddKezUser(u));
    return u.Id;
  };
  const int64_t ada = add(7, "active");
  const int64_t bob = add(41, "friend");           // every later change reached this one
  // This twin alone has an active key. The merge must carry the 5 over to the kept row but not the
  // outdated status.
  const int64_t bob_twin = add(41, "requested", 5);  // kept its first status
  const int64_t cid = add(42, "friend");
  const int64_t cid_twin = add(42, "friend");
  const int64_t cid_twin2 = add(42, "invited");
  const int64_t dan = add(43, "friend");
  auto link = [](int64_t owner, int64_t contact, const std::string& status) {
    ASSERT_TRUE(db::Exec("INSERT INTO friendship (user_id, friend_user_id, friendship_status) VALUES (?, ?, ?)",
                         {db::V(owner), db::V(contact), db::V(status)}));
  };
  link(ada, bob, "friend");
  link(ada, bob_twin, "requested");  // the stale copy of Ada's link
  link(dan, bob_twin, "friend");     // Dan's only link to Bob
  link(bob_twin, dan, "friend");     // a mutual link written under the twin
  link(ada, cid_twin, "friend");
  link(ada, cid_twin2, "invited");

  auto merged = MergeKezUserTwins();
  ASSERT_TRUE(merged) << merged.error().message;
  // Seven rows for four service ids: one twin of 41 and two of 42 are removed, which makes 3.
  EXPECT_EQ(*merged, 3);
  auto rows = db::QueryRaw("SELECT id, kez_id, kez_user_status, active_public_key_id FROM kez_user ORDER BY id");
  ASSERT_TRUE(rows);
  std::string users;
  for (const auto& r : rows->rows) users += db::ToText(r[0]) + ":" + db::ToText(r[1]) + ":" + db::ToText(r[2]) + ":" + db::ToText(r[3]) + " ";
  const auto id = [](int64_t v) { return std::to_string(v); };
  // In each group the row added first is kept. Bob's reads 41:friend:5, its own status joined with
  // the key taken from its twin.
  EXPECT_EQ(users, id(ada) + ":7:active:0 " + id(bob) + ":41:friend:5 " + id(cid) + ":42:friend:0 " + id(dan) +
                       ":43:friend:0 ");
  auto links = db::QueryRaw("SELECT user_id, friend_user_id, friendship_status FROM friendship ORDER BY user_id, friend_user_id");
  ASSERT_TRUE(links);
  std::string got;
  for (const auto& r : links->rows) got += db::ToText(r[0]) + ">" + db::ToText(r[1]) + ":" + db::ToText(r[2]) + " ";
  // Links to twins alone move to the kept row, one per owner.
  EXPECT_EQ(got, id(ada) + ">" + id(bob) + ":friend " + id(ada) + ">" + id(cid) + ":friend " + id(bob) + ">" + id(dan) +
                     ":friend " + id(dan) + ">" + id(bob) + ":friend ");

  KezUser again;
  again.KezId = 41;
  EXPECT_FALSE(AddKezUser(again)) << "the key on the service id is in place";
  auto second = MergeKezUserTwins();
  ASSERT_TRUE(second);
  // A second run finds no twins and reports 0, so the merge can be repeated.
  EXPECT_EQ(*second, 0);
}

}  // namespace
}  // namespace kez::store
