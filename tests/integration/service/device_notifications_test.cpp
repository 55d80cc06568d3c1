// The device notification feed against the fake service: import with its statuses and the mark,
// a store failure part-way, the first mark, the dispatch of pending rows and the two handlers.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "identity_fixture.h"
#include "service/device_notifications.h"
#include "store/account_settings.h"
#include "store/device_notification.h"
#include "store/installation.h"
#include "store/kez_user.h"
#include "support/push_recorder.h"

namespace kez::service::testing {
namespace {

using nlohmann::ordered_json;

// Each test drives the notification code with rows and answers it controls, then reads the result
// back from the store, the fake's request log or the queues. SetUp gives user 7 a settings row
// with a mark and an installation row, so an import has the device id and the mark it needs. The
// import tests fill the store through the fake's feed, while the dispatch and handler tests add
// rows straight to the store with Pending. Rows of a table run in order on one database, so in
// several tables a row starts from what earlier rows left.
class DeviceNotificationsTest : public IdentityTest {
 protected:
  void SetUp() override {
    IdentityTest::SetUp();
    // A failed ASSERT in the base SetUp only ends that function, so without this check the code
    // below would run on a half-made fixture.
    if (HasFatalFailure()) return;
    store::KezUser u;
    u.KezId = 7;
    ASSERT_TRUE(store::AddKezUser(u));
    settings_.KezAccountId = 7;
    // A mark that is set makes the import ask the feed; with an empty one it makes no call.
    settings_.LastNotificationSyncTime = "2023-12-31T00:00:00Z";
    ASSERT_TRUE(store::AddAccountSettings(settings_));
    store::Installation i;
    i.KezUserId = 7;
    i.DeviceId = fakes::FakeService::kDeviceId;
    ASSERT_TRUE(store::AddInstallation(i));
  }

  // Reads the store anew each time, so it shows what the tested code wrote and not the copy in
  // settings_.
  std::string Mark() { return store::GetAccountSettingsByKezUserId(7)->LastNotificationSyncTime; }
  // Starts from the stored row, so the update carries its id and the other fields along with the
  // new mark.
  void SetMark(const std::string& mark) {
    auto s = *store::GetAccountSettingsByKezUserId(7);
    s.LastNotificationSyncTime = mark;
    ASSERT_TRUE(store::UpdateAccountSettingsById(s));
  }
  size_t FeedCalls() {
    size_t n = 0;
    for (const auto& r : fake->Requests()) n += r.path.starts_with("notifications/") ? 1 : 0;
    return n;
  }
  // Service id of every stored notification, in row order.
  std::vector<int> StoredServerIds() {
    db::ListQuery q;
    // Ascending row ids give the order of insertion, which the store failure test relies on.
    q.sortby = {"Id"};
    q.order = {"asc"};
    q.limit = -1;
    std::vector<int> out;
    auto rows = store::GetAllDeviceNotification(q);
    EXPECT_TRUE(rows);
    for (const auto& n : rows.value_or(std::vector<store::DeviceNotification>{})) out.push_back(n.ServerId);
    return out;
  }
  // Adds a row without going through the import. Status keeps its default, which the callers count
  // on as pending, and the returned id is the store's row id, not the service id.
  int64_t Pending(const std::string& channel, const std::string& type, int friend_id = 41, int user = 7) {
    store::DeviceNotification n;
    n.KezUserId = user;
    // The first row gets 501, so these service ids differ from each other and from the feed's 71.
    n.ServerId = ++server_ids_;
    n.Channel = channel;
    // The odd type name yields text that does not parse as JSON; for the others ordered_json keeps
    // the keys in the order written.
    n.Data = type == "<unreadable>" ? "{not json" : ordered_json({{"type", type}, {"name", "Bob"}, {"friend_id", friend_id}}).dump();
    EXPECT_TRUE(store::AddDeviceNotification(n));
    return n.Id;
  }
  int StatusOf(int64_t id) { return store::GetDeviceNotificationById(id)->Status; }

  store::AccountSettings settings_;
  int server_ids_ = 500;
};

TEST_F(DeviceNotificationsTest, ImportStoresNewNotificationsAndMovesTheMarkOnlyOn200) {
  const long long added = fake->AddChannelNotification("keys", "public_key_update", 0);
  struct Row {
    const char* name;
    std::function<void()> arrange;
    std::vector<int> stored;
    std::string mark;  // "<fake>": the fake's mark
    size_t calls;
  };
  // The rows build on each other. The trailing 1 ends an override after one request, so the third
  // row meets the normal answer. That row moves the mark to the fake's, which gives the fourth its
  // 304, and the fifth puts the old mark back so the same two notifications come again and must
  // not be doubled.
  const std::vector<Row> rows = {
      {"500 changes nothing",
       [this] { fake->Override("GET", std::string("notifications/") + fakes::FakeService::kDeviceId, 500, "{}", 1); },
       {}, "2023-12-31T00:00:00Z", 1},
      {"garbled 200 changes nothing",
       [this] { fake->Garble("GET", std::string("notifications/") + fakes::FakeService::kDeviceId, 1); },
       {}, "2023-12-31T00:00:00Z", 1},
      {"200 stores both and moves the mark", [] {}, {71, static_cast<int>(added)}, "<fake>", 1},
      {"304 at the mark changes nothing", [] {}, {71, static_cast<int>(added)}, "<fake>", 1},
      {"a repeated answer stores nothing twice", [this] { SetMark("2023-12-31T00:00:00Z"); },
       {71, static_cast<int>(added)}, "<fake>", 1},
      {"no mark: no call", [this] { SetMark(""); }, {71, static_cast<int>(added)}, "", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Cleared before the row is arranged, so FeedCalls counts this import alone.
    fake->ClearRequests();
    row.arrange();
    ImportAllNotifications();
    EXPECT_EQ(StoredServerIds(), row.stored);
    EXPECT_EQ(Mark(), row.mark == "<fake>" ? fake->NotificationMark() : row.mark);
    EXPECT_EQ(FeedCalls(), row.calls);
  }
  auto stored = *store::GetDeviceNotificationBySeverId(static_cast<int>(added));
  EXPECT_EQ(stored.KezUserId, 7);
  EXPECT_EQ(stored.Channel, "keys");
  EXPECT_EQ(stored.Status, store::kDeviceNotificationPending);
  // The data is kept as JSON text with its keys in the order type, name, friend_id, so the
  // comparison is exact.
  EXPECT_EQ(stored.Data, R"({"type":"public_key_update","name":"Bob","friend_id":0})");
}

// The mark from SetUp is still set, and with it the import would ask the feed once; the missing
// installation row is what stops it.
TEST_F(DeviceNotificationsTest, WithoutAnInstallationNothingIsAsked) {
  ASSERT_TRUE(db::Exec("DELETE FROM installation"));
  ImportAllNotifications();
  InitializeLastNotificationSyncTime();
  EXPECT_EQ(FeedCalls(), 0u);
}

TEST_F(DeviceNotificationsTest, AStoreFailurePartWayKeepsTheMarkAndTheNextImportStoresTheRest) {
  const long long second = fake->AddChannelNotification("invited", "invited", 41);
  const long long third = fake->AddChannelNotification("accepted", "accepted", 42);
  // The trigger aborts the insert of this one service id, so the notifications before and after it
  // can still be stored.
  ASSERT_TRUE(db::Exec("CREATE TRIGGER fail_second BEFORE INSERT ON device_notifications WHEN NEW.server_id = " +
                       std::to_string(second) + " BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
  ImportAllNotifications();
  EXPECT_EQ(StoredServerIds(), (std::vector<int>{71, static_cast<int>(third)}));
  EXPECT_EQ(Mark(), "2023-12-31T00:00:00Z") << "the mark stays before the notification that was not stored";

  ASSERT_TRUE(db::Exec("DROP TRIGGER fail_second"));
  ImportAllNotifications();
  // The second notification comes last because its row was made by the later import. The unmoved
  // mark made the feed send all three again, and the two already stored were not repeated.
  EXPECT_EQ(StoredServerIds(), (std::vector<int>{71, static_cast<int>(third), static_cast<int>(second)}));
  EXPECT_EQ(Mark(), fake->NotificationMark());
}

TEST_F(DeviceNotificationsTest, FirstMarkIsSetOnceWithoutImporting) {
  SetMark("");
  InitializeLastNotificationSyncTime();
  EXPECT_EQ(Mark(), fake->NotificationMark());
  EXPECT_TRUE(StoredServerIds().empty());
  auto calls = fake->RequestsTo("GET", std::string("notifications/") + fakes::FakeService::kDeviceId);
  ASSERT_EQ(calls.size(), 1u);
  // The parameter is sent even when empty; at() would throw if it were left out.
  EXPECT_EQ(calls[0].query.at("last_sync_time"), "");

  // With a mark already set the function must neither ask the feed nor change it.
  SetMark("2023-12-31T00:00:00Z");
  fake->ClearRequests();
  InitializeLastNotificationSyncTime();
  EXPECT_EQ(Mark(), "2023-12-31T00:00:00Z");
  EXPECT_EQ(FeedCalls(), 0u);
}

TEST_F(DeviceNotificationsTest, DispatchSendsEachPendingRowToItsQueueByChannelAndDataType) {
  struct Row {
    std::string channel, type;
    const char* queue;  // "key", "contact" or "" (stays pending, not sent)
  };
  // On the channels invited, accepted and keys the type in the data picks the queue: the two key
  // updates go to the key queue, another readable type to the contact queue. So a
  // public_key_update on invited is a key job. A row on another channel, or with unreadable data,
  // goes nowhere.
  const std::vector<Row> rows = {
      {"invited", "public_key_update", "key"},   {"accepted", "private_key_update", "key"},
      {"keys", "public_key_update", "key"},      {"keys", "private_key_update", "key"},
      {"invited", "invited", "contact"},         {"accepted", "accepted", "contact"},
      {"keys", "invited", "contact"},            {"keys", "something_else", "contact"},
      {"contacts", "invited", ""},               {"contacts", "public_key_update", ""},
      {"", "accepted", ""},                      {"keys", "<unreadable>", ""},
  };
  std::map<int64_t, std::string> expected;
  for (const auto& row : rows) expected[Pending(row.channel, row.type, 41)] = row.queue;
  // This row and the one for user 8 are left out of expected, so only the total at the end shows
  // whether either was sent.
  const int64_t processed = Pending("keys", "public_key_update");
  auto done = *store::GetDeviceNotificationById(processed);
  done.Status = store::kDeviceNotificationProcessed;
  ASSERT_TRUE(store::UpdateDeviceNotificationById(done));
  Pending("keys", "public_key_update", 41, 8);  // another user's row

  jobs::RequestChannels channels;
  ProcessPendingNotifications(channels);
  std::map<int64_t, std::string> got;
  // Nothing else reads the channels here, so the requests wait until TryTake has emptied them.
  while (auto r = channels.PublishPendingNotificationProcess.TryTake()) {
    EXPECT_EQ(r->UserId, 7);
    got[r->DeviceNotificationId] = "key";
  }
  while (auto r = channels.PublishSingleContactRequest.TryTake()) {
    // The contact id is the friend_id from the row's data.
    EXPECT_EQ(r->ContactId, 41);
    got[r->DeviceNotificationId] = "contact";
  }
  for (const auto& [id, queue] : expected) {
    SCOPED_TRACE(id);
    // The count check keeps got[id] from adding an empty entry for an unsent row, which would
    // spoil the total below.
    EXPECT_EQ(got.count(id) ? got[id] : std::string(), queue);
  }
  // Four key rows and four contact rows; a ninth entry would be the processed row or the other
  // user's.
  EXPECT_EQ(got.size(), 8u);
}

TEST_F(DeviceNotificationsTest, ContactHandlerMarksOnlyWhatItFinished) {
  struct Row {
    const char* name;
    std::string type;
    int import_status;
    bool fetch_ok;
    std::vector<std::string> calls;
    int status;
  };
  // A status of 1 means finished and 0 leaves the row as it was added, so it can be tried again. A
  // type without contact work and unreadable data both count as finished, with no call made.
  const std::vector<Row> rows = {
      {"invited, import whole", "invited", 200, true, {"import requested"}, 1},
      {"invited, import stopped", "invited", 500, true, {"import requested"}, 0},
      {"accepted, fetched", "accepted", 200, true, {"fetch 42"}, 1},
      {"accepted, fetch failed", "accepted", 200, false, {"fetch 42"}, 0},
      {"other type", "public_key_update", 200, true, {}, 1},
      {"unreadable data", "<unreadable>", 200, true, {}, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> calls;
    ContactOperations contacts;
    contacts.ImportAllContactsByType = [&](const std::string& kind) {
      calls.push_back("import " + kind);
      return row.import_status;
    };
    contacts.FetchSingleContact = [&](int64_t id) -> Status {
      calls.push_back("fetch " + std::to_string(id));
      if (row.fetch_ok) return Ok();
      return Fail(ErrorKind::Network, "no answer");
    };
    const int64_t id = Pending("invited", row.type);
    // The data names friend 41 but the call passes 42, so the expected "fetch 42" shows that the
    // argument decides.
    ProcessContactDeviceNotification(id, 42, contacts);
    EXPECT_EQ(calls, row.calls);
    EXPECT_EQ(StatusOf(id), row.status);
  }
  ProcessContactDeviceNotification(99999, 42, {});  // a missing row is no failure
}

TEST_F(DeviceNotificationsTest, KeyHandlerStoresKeysOrAnnouncesThePrivateKey) {
  fake->SetKeys(ordered_json::array({KeyRecord(95, BobKey().armored_public, true),
                                     KeyRecord(32, "private armor", true, "2024-01-02T03:04:05Z", "private")})
                    .dump());
  struct Row {
    const char* name;
    std::string channel, type;
    std::function<void(fakes::FakeService&)> arrange;
    int user;
    size_t key_calls;
    bool key_stored;
    bool pushed;
    int status;
  };
  auto none = [](fakes::FakeService&) {};
  // key_stored describes the database after the row, not the row's own work: the last row expects
  // the key that the one before it stored. Unreadable data stays at 0 here, unlike in the contact
  // handler.
  const std::vector<Row> rows = {
      {"key download fails", "keys", "public_key_update",
       [](fakes::FakeService& f) { f.Override("GET", "keys", 500, "{}", 1); }, 7, 1, false, false, 0},
      {"public key update on another channel", "invited", "public_key_update", none, 7, 0, false, false, 1},
      {"unknown user", "keys", "public_key_update", none, 9, 0, false, false, 0},
      {"unreadable data", "keys", "<unreadable>", none, 7, 0, false, false, 0},
      {"public key update", "keys", "public_key_update", none, 7, 1, true, false, 1},
      {"private key update", "keys", "private_key_update", none, 7, 0, true, true, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new recorder for each row, so an event from an earlier row cannot be counted again.
    kez::testing::PushRecorder push;
    fake->ClearRequests();
    row.arrange(*fake);
    const int64_t id = Pending(row.channel, row.type);
    // The notification belongs to user 7 in each row; only the user passed in changes, to 9 for
    // the unknown one.
    ProcessPendingDeviceNotification(push.hub(), row.user, id);
    EXPECT_EQ(fake->RequestsTo("GET", "keys").size(), row.key_calls);
    EXPECT_EQ(crypto::GetPgpKeyByServerId(95).has_value(), row.key_stored);
    auto events = push.Delivered();
    EXPECT_EQ(events.size(), row.pushed ? 1u : 0u);
    if (row.pushed) {
      EXPECT_EQ(events[0].first, "SYNC_PRIVATE_KEY");
    }
    EXPECT_EQ(StatusOf(id), row.status);
  }
  // The user's active key is held as the local row id of the stored key, not as its service id 95.
  EXPECT_EQ(store::GetKezUserByKezId(7)->ActivePublicKeyId, crypto::GetPgpKeyByServerId(95)->Id);
}

}  // namespace
}  // namespace kez::service::testing
