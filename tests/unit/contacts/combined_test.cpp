// The combined listing of secure contacts and address-book entries on a real store: which rows
// each side shows (hidden own addresses, contacts' addresses, removed entries), the status of
// entry rows, the UNION's order and paging, the counts and the removed-entries listing.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "contacts/combined.h"
#include "support/contacts_fixture.h"

namespace kez::contacts {
namespace {

class CombinedTest : public testing::ContactsTest {
 protected:
  void SetUp() override {
    ContactsTest::SetUp();
    me = User(7, "Ada", "Lovelace", "ada@example.org", "active");
    Account("ada@example.org", 7, 1);
    Account("ada.work@example.org", 7);
    ann = User(41, "Ann", "Lee", "ann@example.net", "friend");
    Link(me, ann, "friend", "full");
    auto ivy = User(43, "Ivy", "Rose", "ivy@example.net", "invited");
    Link(me, ivy, "invited");
    auto ray = User(44, "Ray", "Moss", "ray@example.net", "requested");
    Link(me, ray, "requested");
    // Entries: a plain one, one per hidden case, one the user invited, one removed.
    plain = Entry("Cleo", "Park", "cleo@example.com", "u1", "/tmp/pic-cleo.jpg");
    Entry("Ann", "Dup", "ann@example.net");                  // address of a friend: hidden
    Entry("Ray", "Dup", "ray@example.net");                  // address of a requester: hidden
    invited_contact = Entry("Ivy", "Book", "ivy@example.net");  // address of an invited contact: shown
    Entry("Ada", "Self", "ada.work@example.org");            // own account address: hidden
    marked = Entry("Mark", "Invited", "mark@example.com");
    Mark(7, "mark@example.com", 1, 0);
    removed = Entry("Rem", "Oved", "rem@example.com");
    Mark(7, "rem@example.com", 0, 1);
    other_removed = Entry("Olga", "Else", "olga@example.com");
    Mark(99, "olga@example.com", 0, 1);  // removed by another user of the device
  }
  static std::vector<std::string> Ids(const std::vector<UserContactCombined>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.Id);
    return out;
  }
  std::string E(const AddressBookContact& e) { return "address_book_contact-" + std::to_string(e.Id); }

  store::KezUser me, ann;
  AddressBookContact plain, invited_contact, marked, removed, other_removed;
};

TEST_F(CombinedTest, RowsOrderAndStatuses) {
  auto rows = GetContactsIncludingAddressBook(me.Id, 7, {{"order_by", "first_name"}});
  std::vector<std::string> want = {std::to_string(ann.Id), E(plain), E(invited_contact), E(marked), E(other_removed)};
  EXPECT_EQ(Ids(rows), want);
  EXPECT_EQ(GetTotalContactsIncludingAddressBook(me.Id, 7, {}), 5);

  auto j = nlohmann::json::parse(ToJson(rows[0]).dump());
  EXPECT_EQ(j["id"], std::to_string(ann.Id));  // text, not a number
  EXPECT_EQ(j["kez_user_status"], "friend");
  EXPECT_EQ(j["trust_level"], "full");
  EXPECT_EQ(j["emails"][0]["email_address"], "ann@example.net");

  const std::pair<size_t, const char*> statuses[] = {{1, "not-invited"}, {2, "invited"}, {3, "invited"}, {4, "not-invited"}};
  for (const auto& [i, status] : statuses) {
    EXPECT_EQ(rows[i].FriendshipStatus, status) << rows[i].Id;
    EXPECT_EQ(rows[i].KezUserStatus, "address_book_contact");
    EXPECT_EQ(ToJson(rows[i])["emails"], nlohmann::json::array());
  }
  // The picture's path never leaves: the route names the entry.
  EXPECT_EQ(rows[1].MediumAvatarUrl, "/address_book_avatar/preview/" + std::to_string(plain.Id));
  EXPECT_EQ(rows[2].MediumAvatarUrl, "");
}

TEST_F(CombinedTest, SearchOrderAndPaging) {
  struct Case {
    const char* name;
    FilterMap filter;
    std::vector<std::string> first_names;  // in order
  };
  const Case cases[] = {
      {"case-insensitive name order", {{"order_by", "first_name"}}, {"Ann", "Cleo", "Ivy", "Mark", "Olga"}},
      {"descending by full name", {{"order_by", "name"}, {"order_dir", "desc"}}, {"Olga", "Mark", "Ivy", "Cleo", "Ann"}},
      {"only exact desc turns", {{"order_by", "last_name"}, {"order_dir", "Desc"}}, {"Ivy", "Olga", "Mark", "Ann", "Cleo"}},
      {"by address", {{"order_by", "email"}}, {"Ann", "Cleo", "Ivy", "Mark", "Olga"}},
      {"page", {{"order_by", "first_name"}, {"limitstart", "2"}, {"limit", "2"}}, {"Ivy", "Mark"}},
      {"non-numeric limit", {{"order_by", "first_name"}, {"limit", "x"}}, {}},
      {"search both sides in any case", {{"order_by", "first_name"}, {"q", " LEE "}}, {"Ann"}},
      {"search an entry address", {{"q", "CLEO@"}}, {"Cleo"}},
      {"percent is a wildcard", {{"order_by", "first_name"}, {"q", "c%o"}}, {"Cleo", "Mark", "Olga"}},
      {"underscore is a wildcard", {{"q", "i_y"}}, {"Ivy"}},
      {"quote is data", {{"q", "' OR 1=1 --"}}, {}},
      {"single entry by address", {{"email", "mark@example.com"}, {"limit", "1"}}, {"Mark"}},
      {"service id keeps entries", {{"order_by", "first_name"}, {"kez_id", "999"}}, {"Cleo", "Ivy", "Mark", "Olga"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> names;
    for (const auto& r : GetContactsIncludingAddressBook(me.Id, 7, c.filter)) names.push_back(r.FirstName);
    EXPECT_EQ(names, c.first_names);
  }
  EXPECT_EQ(GetTotalContactsIncludingAddressBook(me.Id, 7, {{"q", "AR"}}), 2);  // Cleo Park, Mark
  Entry("Pat", "100%", "pat@example.com");
  Entry("Sam", "a_b", "sam@example.com");
  // "%" alone matches every row; "S_m" only the entry whose name fits.
  EXPECT_EQ(GetTotalContactsIncludingAddressBook(me.Id, 7, {{"q", "%"}}), 7);
  auto und = GetContactsIncludingAddressBook(me.Id, 7, {{"q", "S_m"}});
  ASSERT_EQ(und.size(), 1u);
  EXPECT_EQ(und[0].FirstName, "Sam");
}

TEST_F(CombinedTest, DefaultPageAndSecondPage) {
  for (int i = 0; i < 40; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "N%02d", i);
    Entry(name, "", std::string(name) + "@example.com");
  }
  FilterMap m{{"order_by", "first_name"}};
  auto first = GetContactsIncludingAddressBook(me.Id, 7, m);
  EXPECT_EQ(first.size(), 20u);
  m["limitstart"] = "20";
  m["limit"] = "20";
  auto second = GetContactsIncludingAddressBook(me.Id, 7, m);
  ASSERT_EQ(second.size(), 20u);
  EXPECT_EQ(second.front().FirstName, "N16");  // Ann, Cleo, Ivy, Mark come before the N rows
  EXPECT_EQ(GetTotalContactsIncludingAddressBook(me.Id, 7, {}), 45);
}

TEST_F(CombinedTest, RemovedEntriesAndRestore) {
  auto gone = GetDeletedAddressBookContacts(me.Id, 7, {});
  EXPECT_EQ(Ids(gone), std::vector<std::string>{E(removed)});
  EXPECT_EQ(gone[0].FriendshipStatus, "not-invited");
  EXPECT_EQ(GetTotalDeletedAddressBookContacts(me.Id, 7, {}), 1);
  EXPECT_EQ(GetTotalDeletedAddressBookContacts(me.Id, 7, {{"q", "nobody"}}), 0);
  // For the other user, Olga is the removed one.
  EXPECT_EQ(Ids(GetDeletedAddressBookContacts(me.Id, 99, {})), std::vector<std::string>{E(other_removed)});

  auto mark = GetAddressBookContactTrackByPrimaryEmail("rem@example.com");
  ASSERT_TRUE(mark);
  ASSERT_TRUE(DeleteAddressBookContactTrack(mark->Id));
  EXPECT_TRUE(GetDeletedAddressBookContacts(me.Id, 7, {}).empty());
  EXPECT_EQ(GetTotalContactsIncludingAddressBook(me.Id, 7, {}), 6);
}

TEST_F(CombinedTest, FailedQueriesGiveNothing) {
  ASSERT_TRUE(db::Exec("DROP TABLE address_book_contact_tracks"));
  EXPECT_TRUE(GetContactsIncludingAddressBook(me.Id, 7, {}).empty());
  EXPECT_EQ(GetTotalContactsIncludingAddressBook(me.Id, 7, {}), 0);
  EXPECT_TRUE(GetDeletedAddressBookContacts(me.Id, 7, {}).empty());
  EXPECT_EQ(GetTotalDeletedAddressBookContacts(me.Id, 7, {}), 0);
}

}  // namespace
}  // namespace kez::contacts
