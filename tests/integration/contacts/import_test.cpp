// The contact import against the fake service: the five lists over several pages, the prune rule
// (a complete import prunes exactly the dropped contact; a list stopped by an error prunes
// nothing), 503, the single fetch, mutual friends, and the removal of an address-book entry that
// ends a secure contact at the service.
#include <gtest/gtest.h>

#include <functional>
#include <latch>
#include <nlohmann/json.hpp>
#include <thread>

#include "contacts/address_book.h"
#include "contacts/import.h"
#include "crypto/pgp_key.h"
#include "fakes/fake_service.h"
#include "net/http_client.h"
#include "service/api_sdk.h"
#include "service/kez_user_sync.h"
#include "store/account_settings.h"
#include "store/email_account.h"
#include "support/contacts_fixture.h"

namespace kez::contacts {
namespace {

using nlohmann::ordered_json;

// Stands in for the identity module's user upsert: the row by service id with the fields the
// listings read, and the record's mail accounts.
Result<KezUserUpsert> UpsertUser(const service::model::KezUser& r) {
  auto found = store::GetKezUserByKezId(r.Id);
  store::KezUser u = found ? *found : store::KezUser{};
  bool changed = found && (u.FirstName != r.FirstName || u.LastName != r.LastName ||
                           (!r.PrimaryEmailAddress.empty() && u.PrimaryEmailAddress != r.PrimaryEmailAddress));
  u.KezId = static_cast<int>(r.Id);
  u.FirstName = r.FirstName;
  u.LastName = r.LastName;
  if (!r.PrimaryEmailAddress.empty()) u.PrimaryEmailAddress = r.PrimaryEmailAddress;
  u.KezUserStatus = r.Status;
  if (found) {
    KEZ_CHECK(store::UpdateKezUserById(u));
  } else {
    auto id = store::AddKezUser(u);
    if (!id) return Fail(id.error());
  }
  for (const auto& e : r.Emails) {
    auto have = store::GetEmailAccountsByKezUserId(r.Id, e.Address);
    if (have && !have->empty()) continue;
    store::EmailAccount a;
    a.EmailAccountEmail = e.Address;
    a.EmailAccountKezUserId = static_cast<int>(r.Id);
    (void)store::AddEmailAccount(a);
  }
  return KezUserUpsert{u, changed};
}

class ImportTest : public testing::ContactsTest {
 protected:
  void SetUp() override {
    ContactsTest::SetUp();
    auto started = fakes::FakeService::Start();
    ASSERT_TRUE(started.has_value()) << started.error().message;
    fake = std::move(*started);
    net::SetCaFile(fake->CaFile());
    service::ClearApiConfig();
    ASSERT_TRUE(service::SetApiConfig(fake->BaseUrl(), fakes::FakeService::kClientId, fakes::FakeService::kClientSecret));
    auto tokens = fake->Login();
    me = User(7, "Ada", "Lovelace", "ada@example.org", "active");
    LogIn(7, tokens.access, tokens.refresh);
    SetIdentityOps({UpsertUser, [this] { ++sync_time_calls; }});
  }
  void TearDown() override {
    SetIdentityOps({});
    ContactsTest::TearDown();
    fake.reset();
    service::ClearApiConfig();
    net::SetCaFile("");
  }
  static ordered_json Contact(long long id, const std::string& status, const std::string& first = "") {
    auto c = ordered_json::parse(fakes::FakeService::ContactRecord(
        id, "c" + std::to_string(id) + "@example.net", first.empty() ? "C" + std::to_string(id) : first, status));
    c["accepted_at"] = "";
    return c;
  }
  void Lists(const std::map<std::string, std::vector<ordered_json>>& lists) {
    for (const char* name : {"friends", "invited", "not_invited", "requested", "blocked"}) {
      ordered_json arr = ordered_json::array();
      if (auto it = lists.find(name); it != lists.end()) {
        for (const auto& c : it->second) arr.push_back(c);
      }
      fake->SetContactList(name, arr.dump());
    }
  }
  // The usual book: 21 friends (two pages), one contact on each other list.
  std::map<std::string, std::vector<ordered_json>> Book() {
    std::map<std::string, std::vector<ordered_json>> b;
    for (int i = 0; i < 21; ++i) b["friends"].push_back(Contact(100 + i, "friend"));
    b["invited"] = {Contact(200, "invited")};
    b["not_invited"] = {Contact(300, "pending")};
    b["requested"] = {Contact(400, "requested")};
    b["blocked"] = {Contact(500, "blocked")};
    return b;
  }
  std::map<int, std::string> LinkStatuses() {
    std::map<int, std::string> out;
    auto rows = db::QueryRaw(
        "SELECT kez_user.kez_id, friendship.friendship_status FROM friendship "
        "INNER JOIN kez_user ON (kez_user.id = friendship.friend_user_id) WHERE friendship.user_id = ?",
        {db::V(me.Id)});
    EXPECT_TRUE(rows);
    for (const auto& r : rows->rows) out[static_cast<int>(db::ToInt(r[0]))] = db::ToText(r[1]);
    return out;
  }
  std::vector<std::string> ListRequests() {
    std::vector<std::string> out;
    for (const auto& r : fake->Requests()) {
      if (r.method == "GET" && r.path.starts_with("contacts/")) out.push_back(r.target);
    }
    return out;
  }

  std::unique_ptr<fakes::FakeService> fake;
  store::KezUser me;
  int sync_time_calls = 0;
};

TEST_F(ImportTest, FiveListsOverSeveralPagesIntoAFreshStore) {
  Lists(Book());
  auto r = ImportAllContacts(*ctx, 1);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.contacts.size(), 25u);
  auto links = LinkStatuses();
  EXPECT_EQ(links.size(), 25u);
  EXPECT_EQ(links[100], "friend");
  EXPECT_EQ(links[120], "friend");
  EXPECT_EQ(links[200], "invited");
  EXPECT_EQ(links[300], "pending");
  EXPECT_EQ(links[400], "requested");
  EXPECT_EQ(links[500], "blocked");
  EXPECT_EQ(sync_time_calls, 1);
  EXPECT_EQ(ListRequests(),
            (std::vector<std::string>{"contacts/friends?page=1&per_page=20", "contacts/friends?page=2&per_page=20",
                                      "contacts/friends?page=3&per_page=20", "contacts/invited?page=1&per_page=20",
                                      "contacts/invited?page=2&per_page=20", "contacts/not_invited?page=1&per_page=20",
                                      "contacts/not_invited?page=2&per_page=20", "contacts/requested?page=1&per_page=20",
                                      "contacts/requested?page=2&per_page=20", "contacts/blocked?page=1&per_page=20",
                                      "contacts/blocked?page=2&per_page=20"}));
  // Every new contact is pushed once; the new request also raised its notification.
  size_t contacts_pushes = 0, notifications = 0;
  for (auto& [type, data] : NewEvents()) {
    contacts_pushes += type == "CONTACTS";
    notifications += type == "NOTIFICATIONS";
  }
  EXPECT_EQ(contacts_pushes, 25u);
  EXPECT_EQ(notifications, 1u);

  // The same lists again: nothing inserted, pushed or deleted.
  auto again = ImportAllContacts(*ctx, 1);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(LinkStatuses(), links);
  EXPECT_TRUE(NewEvents().empty());
  EXPECT_EQ(Count("SELECT COUNT(*) AS total FROM friendship"), 25);
}

TEST_F(ImportTest, PruneRule) {
  Lists(Book());
  ASSERT_EQ(ImportAllContacts(*ctx, 1).status, 200);
  const int64_t dropped_local = store::GetKezUserByKezId(200).value().Id;
  ASSERT_TRUE(db::Exec("INSERT INTO social_media (server_id, kez_user_id, profile_url, site_type) VALUES (1, 200, 'u', 't')"));
  NewEvents();
  auto book = Book();
  book["invited"].clear();  // the service no longer lists contact 200
  Lists(book);

  struct Case {
    const char* name;
    std::function<void()> fault;
    int status;
    bool pruned;
  };
  const Case cases[] = {
      {"503 on a later list stores and prunes nothing", [&] { fake->Override("GET", "contacts/requested", 503, "{}", 1); },
       503, false},
      {"500 on the second page of one list prunes nothing",
       [&] { fake->OverrideAfter("GET", "contacts/friends", 1, 500, R"({"error":"boom"})", 1); }, 200, false},
      {"a refused list prunes nothing",
       [&] { fake->Override("GET", "contacts/not_invited", 403, R"({"error":"forbidden"})", 1); }, 200, false},
      {"complete lists prune exactly the dropped contact", [] {}, 200, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake->ClearOverrides();
    c.fault();
    auto r = ImportAllContacts(*ctx, 1);
    EXPECT_EQ(r.status, c.status);
    auto links = LinkStatuses();
    auto events = NewEvents();
    if (!c.pruned) {
      EXPECT_EQ(links.count(200), 1u);
      EXPECT_TRUE(store::GetKezUserById(dropped_local));
      for (auto& [type, data] : events) EXPECT_NE(type, "CONTACT_DELETED");
      continue;
    }
    EXPECT_EQ(links.size(), 24u);
    EXPECT_EQ(links.count(200), 0u);
    EXPECT_FALSE(store::GetKezUserById(dropped_local));
    EXPECT_EQ(Count("SELECT COUNT(*) AS total FROM social_media WHERE kez_user_id = 200"), 0);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "CONTACT_DELETED");
    EXPECT_EQ(events[0].second, nlohmann::json(dropped_local));
  }
  fake->ClearOverrides();

  // A service that answers every page of a list alike: the reading stops at the repeated page
  // and the list, not known whole, prunes nothing.
  const int64_t kept_local = store::GetKezUserByKezId(300).value().Id;
  fake->ClearRequests();
  fake->Override("GET", "contacts/invited", 200, "[" + Contact(201, "invited").dump() + "]");
  fake->Override("GET", "contacts/not_invited", 200, "[" + Contact(301, "pending").dump() + "]");
  EXPECT_EQ(ImportAllContacts(*ctx, 1).status, 200);
  EXPECT_EQ(fake->RequestsTo("GET", "contacts/invited").size(), 2u);
  EXPECT_EQ(LinkStatuses().count(201), 1u);
  EXPECT_TRUE(store::GetKezUserById(kept_local)) << "a list cut short pruned its contacts";
  fake->ClearOverrides();
}

TEST_F(ImportTest, ServiceUnavailableStoresNothing) {
  Lists(Book());
  fake->Override("GET", "contacts/blocked", 503, "{}");
  auto r = ImportAllContacts(*ctx, 1);
  EXPECT_EQ(r.status, 503);
  EXPECT_TRUE(r.contacts.empty());
  EXPECT_TRUE(LinkStatuses().empty());
  EXPECT_EQ(sync_time_calls, 0);
}

TEST_F(ImportTest, ErrorOnOneListStillImportsTheOthers) {
  Lists(Book());
  fake->Override("GET", "contacts/invited", 500, R"({"error":"boom"})");
  auto r = ImportAllContacts(*ctx, 1);
  EXPECT_EQ(r.status, 200);  // the status of the blocked list's last page
  auto links = LinkStatuses();
  EXPECT_EQ(links.size(), 24u);
  EXPECT_EQ(links.count(200), 0u);
  fake->ClearOverrides();
  fake->Override("GET", "contacts/blocked", 500, R"({"error":"boom"})");
  EXPECT_EQ(ImportAllContacts(*ctx, 1).status, 500);
}

TEST_F(ImportTest, OneListPrunesOnlyItsOwnStatus) {
  Lists(Book());
  ASSERT_EQ(ImportAllContacts(*ctx, 1).status, 200);
  auto book = Book();
  book["requested"] = {Contact(401, "requested")};
  book["blocked"].clear();
  Lists(book);
  auto r = ImportAllContactsByType(*ctx, "requested");
  EXPECT_EQ(r.status, 200);
  auto links = LinkStatuses();
  EXPECT_EQ(links.count(400), 0u);
  EXPECT_EQ(links[401], "requested");
  EXPECT_EQ(links[500], "blocked");  // another list: untouched
  // A list name that is not a local status prunes nothing.
  book["friends"].clear();
  Lists(book);
  ImportAllContactsByType(*ctx, "friends");
  EXPECT_EQ(LinkStatuses().count(100), 1u);
}

TEST_F(ImportTest, SingleFetch) {
  Lists({{"friends", {Contact(100, "friend", "Before")}}});
  auto c = Contact(100, "friend", "After");
  c["emails"] = ordered_json::array({{{"id", 1}, {"primary", false}, {"address", "a@x.example"}, {"personal", ""}, {"email_servers", ordered_json::array()}},
                                     {{"id", 2}, {"primary", true}, {"address", "b@x.example"}, {"personal", ""}, {"email_servers", ordered_json::array()}}});
  Lists({{"friends", {c}}});
  auto r = FetchSingleContact(*ctx, 100);
  EXPECT_TRUE(r.error) << r.error.error().message;
  EXPECT_EQ(r.status, 200);
  auto u = store::GetKezUserByKezId(100);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->FirstName, "After");
  EXPECT_EQ(u->PrimaryEmailAddress, "b@x.example");  // the friend's address marked primary

  auto unknown = FetchSingleContact(*ctx, 999);
  ASSERT_FALSE(unknown.error);
  EXPECT_EQ(unknown.error.error().message, "Contact fetch failed");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_TRUE(store::GetKezUserById(u->Id));

  store::ClearOauthAccessToken();
  auto nobody = FetchSingleContact(*ctx, 100);
  ASSERT_FALSE(nobody.error);
  EXPECT_EQ(nobody.error.error().message, "Current user not found.");
  EXPECT_EQ(nobody.status, 0);
  EXPECT_EQ(ImportAllContacts(*ctx, 1).status, 500);
}

TEST_F(ImportTest, MutualFriendsOfAFriend) {
  auto friend_a = Contact(101, "friend", "A");
  auto friend_b = Contact(100, "friend", "Main");
  friend_b["mutual_contacts"] = ordered_json::array({{{"id", 101}, {"first_name", "A"}, {"status", "x"}},
                                                     {{"id", 999}, {"first_name", "Stranger"}, {"status", "x"}}});
  auto invited = Contact(200, "invited");
  invited["mutual_contacts"] = ordered_json::array({{{"id", 101}}});  // not kept for an invitation
  Lists({{"friends", {friend_b, friend_a}}, {"invited", {invited}}});
  ASSERT_EQ(ImportAllContacts(*ctx, 1).status, 200);
  auto main_row = store::GetKezUserByKezId(100).value();
  auto rows = db::QueryRaw("SELECT friend_user_id, friendship_status FROM friendship WHERE user_id = ?", {db::V(main_row.Id)});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->rows.size(), 1u);
  EXPECT_EQ(db::ToInt(rows->rows[0][0]), store::GetKezUserByKezId(101).value().Id);
  EXPECT_EQ(db::ToText(rows->rows[0][1]), "friend");
  EXPECT_EQ(Count("SELECT num_mutual_contacts AS total FROM friendship WHERE user_id = " + std::to_string(me.Id) +
                  " AND server_friend_user_id = 200"),
            0);
}

TEST_F(ImportTest, RemovingAnEntryEndsTheContactWithItsAddress) {
  Lists({{"friends", {Contact(100, "friend")}}, {"blocked", {Contact(500, "blocked")}}});
  ASSERT_EQ(ImportAllContacts(*ctx, 1).status, 200);
  auto friend_row = store::GetKezUserByKezId(100).value();
  auto entry = Entry("Book", "Friend", "c100@example.net");
  auto plain = Entry("Book", "Only", "only@example.com");

  fake->Override("DELETE", "contacts/100", 500, R"({"error":"boom"})", 1);
  auto refused = DeleteAddressBookContactForKezUser(me, entry.Id);
  EXPECT_EQ(refused.status, 500);
  ASSERT_FALSE(refused.error);
  EXPECT_EQ(refused.error.error().message, "Kez user contact deletion failed");
  EXPECT_TRUE(store::GetKezUserById(friend_row.Id));
  EXPECT_FALSE(GetAddressBookContactTrackByPrimaryEmail("c100@example.net"));

  auto done = DeleteAddressBookContactForKezUser(me, entry.Id);
  EXPECT_EQ(done.status, 204);
  EXPECT_FALSE(store::GetKezUserById(friend_row.Id));
  EXPECT_EQ(LinkStatuses().count(100), 0u);
  auto mark = GetAddressBookContactTrackByPrimaryEmail("c100@example.net");
  ASSERT_TRUE(mark);
  EXPECT_EQ(mark->Deleted, 1);
  EXPECT_EQ(fake->RequestsTo("DELETE", "contacts/100").size(), 2u);
  EXPECT_TRUE(GetAddressBookContactById(entry.Id));  // the entry itself stays

  auto local_only = DeleteAddressBookContactForKezUser(me, plain.Id);
  EXPECT_EQ(local_only.status, 204);
  EXPECT_EQ(GetAddressBookContactTrackByPrimaryEmail("only@example.com")->Deleted, 1);

  auto unknown = DeleteAddressBookContactForKezUser(me, 98765);
  EXPECT_EQ(unknown.status, 404);
}

// The import over the identity sync's own user upsert, bound as the program binds it, and the
// full key table.
class ImportWithIdentityTest : public ImportTest {
 protected:
  void RegisterMoreTables() override {
    ImportTest::RegisterMoreTables();
    ASSERT_TRUE(crypto::RegisterPgpKeyTable());
  }
  void SetUp() override {
    ImportTest::SetUp();
    if (HasFatalFailure()) return;
    SetIdentityOps({[](const service::model::KezUser& r) -> Result<KezUserUpsert> {
                      auto u = service::InsertOrUpdateKezUser(r);
                      if (!u) return Fail(u.error());
                      return KezUserUpsert{u->User, u->Changed};
                    },
                    [this] { ++sync_time_calls; }});
  }
  // A service user who logged in here once: his row and the settings his login made.
  store::KezUser DeviceUser(int kez_id) {
    auto u = User(kez_id, "Dev", "User", "c" + std::to_string(kez_id) + "@example.net", "active");
    service::CheckAccountSettings(u);
    return u;
  }
};

TEST_F(ImportWithIdentityTest, TwoImportsAtOnceStoreEachContactOnce) {
  std::vector<ordered_json> friends;
  for (int i = 0; i < 300; ++i) friends.push_back(Contact(1000 + i, "friend"));
  Lists({{"friends", friends}});
  std::latch start(2);
  std::vector<int> statuses(2);
  {
    std::vector<std::jthread> imports;
    for (int t = 0; t < 2; ++t) {
      imports.emplace_back([&, t] {
        start.arrive_and_wait();
        statuses[t] = ImportAllContacts(*ctx, 1).status;
      });
    }
  }
  EXPECT_EQ(statuses, (std::vector<int>{200, 200}));
  EXPECT_EQ(Count("SELECT COUNT(*) AS total FROM kez_user WHERE kez_id >= 1000"), 300);
  EXPECT_EQ(Count("SELECT COUNT(DISTINCT kez_id) AS total FROM kez_user WHERE kez_id >= 1000"), 300);
  EXPECT_EQ(Count("SELECT COUNT(*) AS total FROM friendship WHERE user_id = " + std::to_string(me.Id)), 300);
  EXPECT_EQ(LinkStatuses().size(), 300u);
}

// Each way a contact ends: a user who logged in here keeps his row and settings and loses only
// the link; a contact who is nothing more goes whole.
TEST_F(ImportWithIdentityTest, AUserOfThisDeviceLosesOnlyTheLink) {
  struct Way {
    const char* name;
    std::function<void(int device_user, int contact)> end;
  };
  const std::vector<Way> ways = {
      {"pruned from the lists",
       [this](int, int) {
         Lists({});
         ASSERT_EQ(ImportAllContacts(*ctx, 1).status, 200);
       }},
      {"address-book entry deleted",
       [this](int device_user, int contact) {
         for (int id : {device_user, contact}) {
           auto entry = Entry("Book", "Entry", "c" + std::to_string(id) + "@example.net");
           EXPECT_EQ(DeleteAddressBookContactForKezUser(me, entry.Id).status, 204);
         }
       }},
  };
  int next = 600;
  for (const auto& w : ways) {
    SCOPED_TRACE(w.name);
    const int dev_id = next++, contact_id = next++;
    const auto dev = DeviceUser(dev_id);
    auto dev_record = Contact(dev_id, "friend");
    dev_record["mutual_contacts"] = ordered_json::array({{{"id", contact_id}, {"first_name", "C"}, {"status", "x"}}});
    Lists({{"friends", {dev_record, Contact(contact_id, "friend")}}});
    ASSERT_EQ(ImportAllContacts(*ctx, 1).status, 200);
    ASSERT_EQ(LinkStatuses().count(dev_id), 1u);
    ASSERT_EQ(LinkStatuses().count(contact_id), 1u);
    // Ada's view of him changes nothing of his own: neither his row nor his list of friends.
    EXPECT_EQ(store::GetKezUserById(dev.Id)->KezUserStatus, "active");
    EXPECT_EQ(Count("SELECT COUNT(*) AS total FROM friendship WHERE user_id = " + std::to_string(dev.Id)), 0);

    w.end(dev_id, contact_id);
    EXPECT_EQ(LinkStatuses().count(dev_id), 0u);
    EXPECT_EQ(LinkStatuses().count(contact_id), 0u);
    auto kept = store::GetKezUserById(dev.Id);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->KezUserStatus, "active");
    EXPECT_TRUE(store::GetAccountSettingsByKezUserId(dev_id));
    EXPECT_FALSE(store::GetKezUserByKezId(contact_id));
  }
}

}  // namespace
}  // namespace kez::contacts
