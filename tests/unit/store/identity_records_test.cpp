// The identity records on a real SQLite file: the local notification list with its visibility
// and unread rules, social-profile links and their upsert, installations and device notifications.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/database.h"
#include "store/device_notification.h"
#include "store/installation.h"
#include "store/kez_notification.h"
#include "store/social_media.h"
#include "support/mail_store_fixture.h"

namespace kez::store {
namespace {

// Checks the identity records by adding rows through the store functions and reading them back
// through lookups, filtered lists and totals. The fixture registers the four tables these tests
// use, and its helpers create notifications and count them per user. Most expectations depend on
// rows added earlier in the same test, so the order of the steps matters.
class IdentityRecordsTest : public testing::MailStoreTest {
 protected:
  // ASSERT leaves only this function, so after a failed registration the remaining tables are not
  // registered.
  void RegisterMoreTables() override {
    ASSERT_TRUE(db::Register(KezNotification::Table()));
    ASSERT_TRUE(db::Register(SocialMedia::Table()));
    ASSERT_TRUE(db::Register(Installation::Table()));
    ASSERT_TRUE(db::Register(DeviceNotification::Table()));
  }
  // Returns the id that the insert writes into the record. Params is a fixed JSON text that the
  // JSON test later expects back.
  static int64_t Notification(int user, int status, const std::string& title) {
    KezNotification n;
    n.KezUserId = user;
    n.Status = status;
    n.Title = title;
    n.Params = R"({"a":1})";
    EXPECT_TRUE(AddKezNotification(n));
    return n.Id;
  }
  // A row counts as visible when its status is above -1, so read and unread rows are included and
  // hidden ones are not. The total is dereferenced directly because a user without rows still
  // yields a value.
  static int64_t Total(int user) { return *GetAllKezNotificationTotal({{"Status.gt", db::V("-1")}, {"KezUserId", db::V(user)}}); }
  static int64_t Unread(int user) { return *GetAllKezNotificationTotal({{"Status", db::V("0")}, {"KezUserId", db::V(user)}}); }
};

TEST_F(IdentityRecordsTest, NotificationListCountsVisibleAndUnreadRows) {
  // User 7 ends up with two unread rows and one read row, hence a total of 3 and an unread count
  // of 2. The row of user 8 must appear in neither.
  const int64_t a = Notification(7, kNotificationUnread, "a");
  const int64_t b = Notification(7, kNotificationRead, "b");
  Notification(7, kNotificationUnread, "c");
  Notification(8, kNotificationUnread, "other user");
  EXPECT_EQ(Total(7), 3);
  EXPECT_EQ(Unread(7), 2);
  EXPECT_EQ(Total(9), 0) << "no rows is a total of 0, not an error";

  // Hiding a row takes it out of the list, the total and the unread count at once.
  auto row = GetKezNotificationById(a);
  ASSERT_TRUE(row);
  row->Status = kNotificationHidden;
  ASSERT_TRUE(UpdateKezNotificationById(*row));
  EXPECT_EQ(Total(7), 2);
  EXPECT_EQ(Unread(7), 1);
  db::ListQuery q;
  // "Status__gt" is the same comparison as the "Status.gt" used in Total; filters accept both
  // spellings.
  q.filter = {{"KezUserId", db::V(7)}, {"Status__gt", db::V("-1")}};
  q.sortby = {"Title"};
  q.order = {"desc"};
  auto list = GetAllKezNotification(q);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  // Titles in descending order put "c" before "b", and the hidden "a" is left out.
  EXPECT_EQ((*list)[0].Title, "c");
  EXPECT_EQ((*list)[1].Id, b);
  EXPECT_FALSE((*list)[1].CreatedAt.empty());

  q.fields = {"Title"};
  auto fields = GetAllKezNotificationFields(q);
  ASSERT_TRUE(fields);
  ASSERT_EQ(fields->size(), 2u);
  EXPECT_EQ((*fields)[0].size(), 1u);

  // The query object is reused, so the field selection is cleared first and the unknown order word
  // is the only thing changed from the working list query.
  q.fields.clear();
  q.order = {"sideways"};
  auto bad = GetAllKezNotification(q);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "Error: Invalid order. Must be either [asc|desc]");

  // Deleting a missing row is the no-row error and deletes nothing.
  auto missing = DeleteKezNotification(9999);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, db::kNoRowError);
  // All four rows are still there: hiding "a" changed its status and did not remove it.
  EXPECT_EQ(Count("SELECT COUNT(*) AS total FROM notifications"), 4);
  ASSERT_TRUE(DeleteKezNotification(b));
  EXPECT_FALSE(GetKezNotificationById(b));
  // Updating an id that does not exist must fail rather than insert a row.
  KezNotification ghost;
  ghost.Id = 9999;
  EXPECT_FALSE(UpdateKezNotificationById(ghost));
}

TEST_F(IdentityRecordsTest, NotificationJsonUsesTheColumnNamesInTableOrder) {
  const int64_t id = Notification(7, kNotificationUnread, "t");
  auto j = ToJson(*GetKezNotificationById(id));
  // The expected order is not alphabetical, so ToJson has to return an object that keeps insertion
  // order; the default nlohmann object sorts its keys.
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "content", "notification_type", "resource_type", "resource_id",
                                            "params", "kez_user_id", "status", "created_at", "icon", "action"}));
  EXPECT_EQ(j["id"], id);
  // Params stays a JSON string holding the text. A parsed object would not compare equal.
  EXPECT_EQ(j["params"], R"({"a":1})");
}

// The service id decides between insert and update. The second write has the same id 21 with owner
// 41: the URL and site type are replaced, but the link remains with user 7. Id 22 is new, so there
// owner 41 is stored.
TEST_F(IdentityRecordsTest, SocialLinkUpsertKeepsTheStoredOwner) {
  SocialMedia mine;
  mine.ServerId = 21;
  mine.KezUserId = 7;
  mine.ProfileUrl = "old";
  mine.SiteType = "twitter";
  InsertOrUpdateSocialMedia(mine);
  SocialMedia other = mine;
  other.KezUserId = 41;
  other.ProfileUrl = "new";
  other.SiteType = "linkedin";
  InsertOrUpdateSocialMedia(other);
  auto stored = GetAllSocialMediaByKezId(7);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].ProfileUrl, "new");
  EXPECT_EQ(stored[0].SiteType, "linkedin");
  EXPECT_TRUE(GetAllSocialMediaByKezId(41).empty());
  SocialMedia second;
  second.ServerId = 22;
  second.KezUserId = 41;
  InsertOrUpdateSocialMedia(second);
  EXPECT_EQ(GetAllSocialMediaByKezId(41).size(), 1u);
  EXPECT_EQ(GetSocialMediaByServerId(22)->KezUserId, 41);
}

TEST_F(IdentityRecordsTest, CurrentInstallationFallsBackToTheRowMadeBeforeLogin) {
  EXPECT_FALSE(GetCurrentInstallation(7));
  Installation before_login;
  before_login.DeviceId = "dev-0";
  ASSERT_TRUE(AddInstallation(before_login));
  EXPECT_EQ(GetCurrentInstallation(7)->DeviceId, "dev-0");
  // The strict lookup by user does not fall back, so it finds nothing although the current
  // installation is already "dev-0".
  EXPECT_FALSE(GetInstallationByKezId(7));
  Installation own;
  own.KezUserId = 7;
  own.DeviceId = "dev-7";
  ASSERT_TRUE(AddInstallation(own));
  EXPECT_EQ(GetCurrentInstallation(7)->DeviceId, "dev-7");
  // User 8 has no row and gets the one without an owner, never the row of user 7.
  EXPECT_EQ(GetCurrentInstallation(8)->DeviceId, "dev-0");
}

TEST_F(IdentityRecordsTest, DeviceNotificationsByServiceIdAndPendingState) {
  for (int server_id : {71, 72, 73}) {
    DeviceNotification n;
    n.KezUserId = 7;
    n.ServerId = server_id;
    n.Channel = "keys";
    // 71 and 73 are pending and 72 is processed, so the filter below must return two rows,
    // starting with 71.
    n.Status = server_id == 72 ? kDeviceNotificationProcessed : kDeviceNotificationPending;
    ASSERT_TRUE(AddDeviceNotification(n));
  }
  EXPECT_EQ(GetDeviceNotificationBySeverId(73)->ServerId, 73);
  EXPECT_FALSE(GetDeviceNotificationBySeverId(74));
  db::ListQuery q;
  q.filter = {{"KezUserId", db::V(7)}, {"Status", db::V(kDeviceNotificationPending)}};
  q.limit = -1;
  auto pending = GetAllDeviceNotification(q);
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 2u);
  auto j = ToJson((*pending)[0]);
  EXPECT_EQ(j["server_id"], 71);
  EXPECT_EQ(j["channel"], "keys");
}

}  // namespace
}  // namespace kez::store
