// The friendship upsert on a real store: the transitions with the notifications and pushes each
// causes, duplicate notifications suppressed, the stored columns, and the two setters.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "contacts/friendship.h"
#include "support/contacts_fixture.h"

namespace kez::contacts {
namespace {

// Runs the friendship upsert and the two direct setters on a real store, then reads back the link
// rows, the notification rows and the pushes they caused. The owner is logged in as service user
// 7, and the contact carries service id 41 beside its own row id, contact.Id. Links, pushes and
// notifications use one or the other, so the two must not be mixed. Cases build a service record
// with Record, send it through Upsert or straight to InsertOrUpdateFriendship, and compare what
// Links, Notifications and NewEvents return.
class FriendshipTest : public testing::ContactsTest {
 protected:
  void SetUp() override {
    ContactsTest::SetUp();
    owner = User(7, "Ada", "Lovelace", "ada@example.org", "active");
    contact = User(41, "Bob", "Stone", "bob@example.net", "friend");
    LogIn(7);
  }
  service::model::KezUser Record(const std::string& status) {
    service::model::KezUser r;
    r.Id = 41;
    r.FirstName = "Bob";
    r.LastName = "Stone";
    r.PrimaryEmailAddress = "bob@example.net";
    r.Status = status;
    r.Avatar.Thumb = "https://img.example/t.png";
    return r;
  }
  // Runs the upsert with the contact's stored status following the record, as the user upsert does.
  FriendshipUpsert Upsert(const std::string& status) {
    contact.KezUserStatus = status;
    EXPECT_TRUE(store::UpdateKezUserById(contact));
    return InsertOrUpdateFriendship(*ctx, owner, contact.Id, Record(status));
  }
  std::vector<Friendship> Links() {
    db::ListQuery q;
    q.limit = -1;
    return GetAllFriendship(q).value();
  }
  std::vector<store::KezNotification> Notifications() {
    return db::Query<store::KezNotification>("SELECT * FROM notifications ORDER BY id").value();
  }

  store::KezUser owner, contact;
};

TEST_F(FriendshipTest, TransitionsRaiseTheirNotificationsAndPushes) {
  struct Case {
    const char* name;
    const char* before;  // "" = no link yet
    const char* after;
    bool inserted;
    const char* notification;  // content of the one new notification, "" = none
    std::vector<std::string> pushes;
  };
  // A change to "friend" is announced when the stored status was "invited": the contact accepted,
  // so one notification and three pushes follow. From "requested" or "blocked" the same new status
  // is saved without a notification or push. A first link is announced just for "requested".
  const Case cases[] = {
      {"new requested", "", "requested", true, "Bob Stone wants to be your secure contact.", {"NOTIFICATIONS"}},
      {"new friend", "", "friend", true, "", {}},
      {"new invited", "", "invited", true, "", {}},
      {"unchanged", "friend", "friend", false, "", {}},
      {"invited to friend", "invited", "friend", false, "Bob Stone accepted your secure contact request.",
       {"NOTIFICATIONS", "CONTACT_DELETED", "CONTACTS"}},
      {"requested to friend", "requested", "friend", false, "", {}},
      {"blocked to friend", "blocked", "friend", false, "", {}},
      {"invited to requested", "invited", "requested", false, "Bob Stone wants to be your secure contact.",
       {"NOTIFICATIONS", "CONTACT_DELETED", "CONTACTS"}},
      {"friend to blocked", "friend", "blocked", false, "", {"CONTACT_DELETED", "CONTACTS"}},
      {"invited to not invited", "invited", "not_invited", false, "", {"CONTACT_DELETED", "CONTACTS"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db::Exec("DELETE FROM friendship"));
    // The text "wants to be your secure contact" is expected in two cases. A row left from the
    // first would count as a duplicate and suppress the second.
    ASSERT_TRUE(db::Exec("DELETE FROM notifications"));
    if (*c.before) Link(owner, contact, c.before);
    // Reads off events raised so far, so the call after the upsert returns just what the upsert
    // pushed.
    NewEvents();

    auto r = Upsert(c.after);
    EXPECT_TRUE(r.status) << r.status.error().message;
    EXPECT_EQ(r.inserted, c.inserted);
    auto links = Links();
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[0].FriendshipStatus, c.after);
    auto notes = Notifications();
    if (*c.notification) {
      // Stops the case here when the row is absent, because the lines below index notes[0].
      ASSERT_EQ(notes.size(), 1u);
      EXPECT_EQ(notes[0].Content, c.notification);
      EXPECT_EQ(notes[0].Title, "Bob Stone");
      EXPECT_EQ(notes[0].KezUserId, 7);
      EXPECT_EQ(notes[0].ResourceType, "KezUser");
      EXPECT_EQ(notes[0].ResourceId, 41);
      // Compared as text, so key order and spacing count. For "invited to friend" the value is
      // {"event":"friend","kezUserId":41}: the event is the new status, the id the service's one.
      EXPECT_EQ(notes[0].Params, std::string(R"({"event":")") + c.after + R"(","kezUserId":41})");
      EXPECT_EQ(notes[0].Icon, "https://img.example/t.png");
    } else {
      EXPECT_TRUE(notes.empty());
    }
    auto events = NewEvents();
    std::vector<std::string> types;
    for (auto& [type, data] : events) types.push_back(type);
    // Comparing whole vectors fixes the order too: the notification goes first, then the contact's
    // removal, then the contact with its new status.
    EXPECT_EQ(types, c.pushes);
    for (auto& [type, data] : events) {
      if (type == "CONTACT_DELETED") {
        // The payload is the bare row id, not an object and not service id 41.
        EXPECT_EQ(data, nlohmann::json(contact.Id));
      }
      if (type == "CONTACTS") {
        ASSERT_EQ(data["contacts"].size(), 1u);
        EXPECT_EQ(data["contacts"][0]["id"], contact.Id);
        EXPECT_EQ(data["contacts"][0]["friendship_status"], c.after);
      }
      if (type == "NOTIFICATIONS") {
        EXPECT_EQ(data["meta"]["total"], 1);
        EXPECT_EQ(data["meta"]["unread_count"], 1);
        EXPECT_EQ(data["notification"][0]["content"], c.notification);
      }
    }
  }
}

TEST_F(FriendshipTest, ANotificationIsRaisedOncePerEventWhileItIsStored) {
  Link(owner, contact, "invited");
  // From the stored "invited", the first step raises the notification. The second goes back
  // without raising one but still pushes the contact. The third is a real status change, yet the
  // stored notification silences the contact pushes as well.
  const std::pair<const char*, std::vector<std::string>> steps[] = {
      {"requested", {"NOTIFICATIONS", "CONTACT_DELETED", "CONTACTS"}},
      {"invited", {"CONTACT_DELETED", "CONTACTS"}},
      // The same notification exists (even when read), so nothing at all is pushed.
      {"requested", {}},
  };
  for (const auto& [status, pushes] : steps) {
    SCOPED_TRACE(status);
    // Marks what is stored as read before each step; in the first step the table is still empty.
    // By the third step the earlier notification is read and must still block a second one.
    ASSERT_TRUE(db::Exec("UPDATE notifications SET status = 1"));
    EXPECT_TRUE(Upsert(status).status);
    EXPECT_EQ(NewEventTypes(), pushes);
  }
  EXPECT_EQ(Notifications().size(), 1u);
  EXPECT_EQ(Links().size(), 1u);
}

TEST_F(FriendshipTest, StoresTimesTrustAndMutualCountFromTheRecord) {
  auto r = Record("invited");
  r.InvitedAt = "2024-01-02T03:04:05Z";
  r.ExpiresAt = "2024-01-09T03:04:05+02:00";
  r.AcceptedAt = "not a time";
  r.TrustLevel = "full";
  // Three default entries are enough, since the stored value is their number.
  r.MutualContacts.resize(3);
  ASSERT_TRUE(InsertOrUpdateFriendship(*ctx, owner, contact.Id, r).status);
  auto f = Links().at(0);
  // 03:04:05 UTC on 2 January 2024 in Unix seconds. The expiry below has the offset +02:00, so it
  // is stored as 01:04:05 UTC. The unreadable acceptance time becomes kZeroTime and does not fail
  // the save.
  EXPECT_EQ(f.InvitedAt, 1704164645);
  EXPECT_EQ(f.FriendshipExpiresAt, 1704762245);
  EXPECT_EQ(f.AcceptedAt, kZeroTime);
  EXPECT_EQ(f.TrustLevel, "full");
  EXPECT_EQ(f.NumMutualContacts, 3);
  EXPECT_EQ(f.ServerFriendUserId, 41);

  // Empty times keep what is stored; an empty trust level clears it.
  auto again = Record("invited");
  ASSERT_TRUE(InsertOrUpdateFriendship(*ctx, owner, contact.Id, again).status);
  f = Links().at(0);
  EXPECT_EQ(f.InvitedAt, 1704164645);
  EXPECT_EQ(f.TrustLevel, "");
  EXPECT_EQ(f.NumMutualContacts, 0);
}

TEST_F(FriendshipTest, NamelessRecordIsNamedByItsAddress) {
  auto r = Record("requested");
  // The stored contact is still called Bob Stone, so the expected texts show that the name comes
  // from the record passed in.
  r.FirstName.clear();
  r.LastName.clear();
  ASSERT_TRUE(InsertOrUpdateFriendship(*ctx, owner, contact.Id, r).status);
  auto notes = Notifications();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].Title, "bob@example.net");
  EXPECT_EQ(notes[0].Content, "bob@example.net wants to be your secure contact.");
}

TEST_F(FriendshipTest, FailedSaveRaisesAndPushesNothing) {
  ASSERT_TRUE(db::Exec("DROP TABLE friendship"));
  // With no earlier link, "requested" would normally raise a notification and a push, so their
  // absence comes from the failed save. Links() cannot be used here, as its table is gone.
  auto r = Upsert("requested");
  EXPECT_FALSE(r.status);
  EXPECT_TRUE(Notifications().empty());
  EXPECT_TRUE(NewEventTypes().empty());
}

TEST_F(FriendshipTest, SettersChangeOnlyAnExistingLink) {
  auto other = User(42, "Carol", "Reed", "carol@example.net");
  Link(owner, contact, "friend", "partial");
  TrustContact(owner, contact, "full");
  // The same change from "friend" to "blocked" through the upsert pushes two events; the direct
  // setter pushes none.
  UpdateContactStatusDirectly(owner, contact, "blocked");
  TrustContact(owner, other, "full");  // no link: nothing happens
  UpdateContactStatusDirectly(owner, other, "blocked");
  auto links = Links();
  // A single row shows that the two calls for Carol did not create a link.
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].TrustLevel, "full");
  EXPECT_EQ(links[0].FriendshipStatus, "blocked");
  EXPECT_TRUE(NewEventTypes().empty());
}

}  // namespace
}  // namespace kez::contacts
