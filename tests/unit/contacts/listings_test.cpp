// Secure-contact listings, counts and counters on a real store: the relation filters, the search
// (with "%" and "_" as wildcards), order keys, paging, the counters and mutual contacts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "contacts/listings.h"
#include "support/contacts_fixture.h"

namespace kez::contacts {
namespace {

// Checks the contact listings, totals, trust counters, mutual contacts, row JSON and contact
// broadcasts against one shared set of links. User 7 has four friends (Ann, Zed, "100%" and "a_b")
// and one link each that is invited, requested, blocked and not_invited. Trust levels and two
// extra account addresses are placed so that searches and counters reach beyond the plain friends.
// Expected numbers across the tests follow from this set, so a link added in SetUp changes many of
// them.
class ListingsTest : public testing::ContactsTest {
 protected:
  void SetUp() override {
    ContactsTest::SetUp();
    me = User(7, "Ada", "Lovelace", "ada@example.org", "active");
    ann = User(41, "Ann", "Lee", "ann@example.net", "friend");
    zed = User(42, "Zed", "Annis", "zed@example.net", "friend");
    inv = User(43, "Ivy", "Rose", "ivy@example.net", "invited");
    req = User(44, "Ray", "Moss", "ray@example.net", "requested");
    blk = User(45, "Bea", "Hill", "bea@example.net", "blocked");
    oth = User(46, "Otto", "Sand", "otto@example.net", "not_invited");
    pct = User(47, "100%", "Real", "p@example.net", "friend");
    und = User(48, "a_b", "Under", "u@example.net", "friend");
    Link(me, ann, "friend", "full");
    Link(me, zed, "friend", "partial");
    Link(me, inv, "invited");
    Link(me, req, "requested");
    Link(me, blk, "blocked", "full");
    Link(me, oth, "not_invited");
    Link(me, pct, "friend");
    Link(me, und, "friend");
    Account("annex@work.example", 45);  // an account address of the blocked contact
    Account("zed.second@example.net", 42);
  }
  static std::vector<std::string> Names(const std::vector<UserContactRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.FirstName);
    return out;
  }
  // Sorts by byte value: digits, then capitals, then small letters. The expected lists in the
  // filter cases must be written that way, with "100%" first and "a_b" last.
  static std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }

  store::KezUser me, ann, zed, inv, req, blk, oth, pct, und;
};

TEST_F(ListingsTest, RelationAndSearchFilters) {
  struct Case {
    const char* name;
    const char* type;
    FilterMap filter;
    std::vector<std::string> names;  // sorted
  };
  // An empty type gives friends plus Otto's not_invited link, but leaves out invited, requested
  // and blocked ones. Searching "ann" finds Zed through his last name, Annis, and "n%s" matches
  // inside that same name. Bea is blocked, so asking for friends finds her just when
  // ignore_contact_type has a non-empty value.
  const Case cases[] = {
      {"empty type: friends and other statuses", "", {}, {"100%", "Ann", "Otto", "Zed", "a_b"}},
      {"friends", "friend", {}, {"100%", "Ann", "Zed", "a_b"}},
      {"invited", "invited", {}, {"Ivy"}},
      {"requested", "requested", {}, {"Ray"}},
      {"blocked", "blocked", {}, {"Bea"}},
      {"name, trimmed search", "friend", {{"q", " ann "}}, {"Ann", "Zed"}},
      {"any account address", "blocked", {{"q", "annex"}}, {"Bea"}},
      {"primary address", "", {{"q", "OTTO@"}}, {"Otto"}},
      {"blank search is none", "friend", {{"q", "   "}}, {"100%", "Ann", "Zed", "a_b"}},
      {"percent is a wildcard", "friend", {{"q", "n%s"}}, {"Zed"}},
      {"underscore is a wildcard", "friend", {{"q", "A_n"}}, {"Ann", "Zed"}},
      {"quote is data", "friend", {{"q", "' OR 1=1 --"}}, {}},
      {"by service id", "friend", {{"kez_id", "42"}}, {"Zed"}},
      {"by account address", "friend", {{"email", "zed.second@example.net"}}, {"Zed"}},
      {"ignore relation with primary address", "friend",
       {{"ignore_contact_type", "yes"}, {"primary_email_address", "bea@example.net"}}, {"Bea"}},
      {"empty ignore value counts as absent", "friend", {{"ignore_contact_type", ""}, {"kez_id", "45"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = GetUserContactsByType(me.Id, c.type, c.filter);
    EXPECT_EQ(Sorted(Names(rows)), c.names);
    // The total is compared where the relation filter applies. The count() test comes first
    // because at() throws on an absent key. The comparison also needs each case to fit on one
    // default page of twenty.
    if (!c.filter.count("ignore_contact_type") || c.filter.at("ignore_contact_type").empty()) {
      EXPECT_EQ(GetTotalUserContactsByType(me.Id, c.type, c.filter), static_cast<int64_t>(c.names.size()));
    }
  }
}

TEST_F(ListingsTest, OrderKeysAndPaging) {
  struct Case {
    const char* name;
    FilterMap filter;
    std::vector<std::string> names;  // in order
  };
  // Names are ordered by byte value, so "a_b" follows "Zed". "DESC" in capitals does not reverse
  // the order: last names still run Annis, Lee, Real, Under. A start of 1 with a limit of 2 skips
  // "100%" and gives Ann and Zed.
  const Case cases[] = {
      {"first name ascending", {{"order_by", "first_name"}}, {"100%", "Ann", "Zed", "a_b"}},
      {"first name descending", {{"order_by", "first_name"}, {"order_dir", "desc"}}, {"a_b", "Zed", "Ann", "100%"}},
      {"only exact desc turns", {{"order_by", "last_name"}, {"order_dir", "DESC"}}, {"Zed", "Ann", "100%", "a_b"}},
      {"full name", {{"order_by", "name"}, {"order_dir", "desc"}}, {"a_b", "Zed", "Ann", "100%"}},
      {"email", {{"order_by", "email"}}, {"Ann", "100%", "a_b", "Zed"}},
      {"page", {{"order_by", "first_name"}, {"limitstart", "1"}, {"limit", "2"}}, {"Ann", "Zed"}},
      {"non-numeric limit is an empty page", {{"order_by", "first_name"}, {"limit", "ten"}}, {}},
      {"negative limit lifts it", {{"order_by", "first_name"}, {"limit", "-1"}, {"limitstart", "3"}}, {"a_b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Names(GetUserContactsByType(me.Id, "friend", c.filter)), c.names);
  }
  // An unknown key orders nothing and is never written into the statement.
  EXPECT_EQ(GetUserContactsByType(me.Id, "friend", {{"order_by", "created_at; DROP TABLE kez_user"}}).size(), 4u);
  // The user and the eight contacts from SetUp.
  EXPECT_EQ(Count("SELECT COUNT(*) AS total FROM kez_user"), 9);
}

TEST_F(ListingsTest, DefaultPageIsTwenty) {
  // Service ids from 100 up stay clear of those in SetUp. The 25 new friends and the four existing
  // ones make the total of 29, of which one page shows 20.
  for (int i = 0; i < 25; ++i) Link(me, User(100 + i, "F" + std::to_string(i), "X", "f@x"), "friend");
  EXPECT_EQ(GetUserContactsByType(me.Id, "friend", {}).size(), 20u);
  EXPECT_EQ(GetTotalUserContactsByType(me.Id, "friend", {}), 29);
}

TEST_F(ListingsTest, CountersAndTheKeysTheyLeaveInTheMap) {
  FilterMap m{{"user_id", std::to_string(me.Id)}};
  // Ann and the blocked Bea have full trust; Zed alone has partial.
  EXPECT_EQ(GetTrustedContactsTotal(m, "full"), 2);  // a blocked contact still counts
  EXPECT_EQ(GetTrustedContactsTotal(m, "partial"), 1);
  EXPECT_EQ(GetRequestedContactsTotal(me.Id, m), 1);
  // The counter writes its own filters into the caller's map. A caller that reuses the map carries
  // these keys along, with the trust level blanked.
  EXPECT_EQ(m.at("friendship_status"), "requested");
  EXPECT_EQ(m.at("trust_level"), "");

  FilterMap searched{{"user_id", std::to_string(me.Id)}, {"q", "ann"}};
  EXPECT_EQ(GetTrustedContactsTotal(searched, "full"), 2);  // Ann, and Bea by her "annex" account
  EXPECT_EQ(GetTrustedContactsTotal(searched, "partial"), 1);
  // The search still applies here: Ray's request is the one candidate, and neither his name nor
  // his address contains "ann".
  EXPECT_EQ(GetRequestedContactsTotal(me.Id, searched), 0);
  // The listing ignores the keys the counters wrote.
  EXPECT_EQ(GetUserContactsByType(me.Id, "friend", searched).size(), 2u);
}

TEST_F(ListingsTest, RowJsonCarriesAddressesLinksAndRelation) {
  // Social links hang on the service id, 42 for Zed, not on his row id.
  ASSERT_TRUE(db::Exec("INSERT INTO social_media (server_id, kez_user_id, profile_url, site_type) "
                       "VALUES (9, 42, 'https://t.example/zed', 'twitter')"));
  auto rows = GetUserContactsByType(me.Id, "friend", {{"order_by", "first_name"}});
  ASSERT_EQ(rows.size(), 4u);
  // By first name "100%" is row 0, so Ann is row 1 and Zed row 2.
  auto ann_json = ToJson(rows[1]);
  EXPECT_EQ(ann_json["id"], ann.Id);
  EXPECT_EQ(ann_json["server_friend_id"], 41);
  EXPECT_EQ(ann_json["friendship_status"], "friend");
  EXPECT_EQ(ann_json["trust_level"], "full");
  EXPECT_EQ(ann_json["emails"], nlohmann::json::parse(R"([{"domain":"other","email_address":"ann@example.net"}])"));
  // A contact without links gives an empty array, not null.
  EXPECT_EQ(ann_json["social_medias"], nlohmann::json::array());
  auto zed_json = ToJson(rows[2]);
  EXPECT_EQ(zed_json["emails"].size(), 2u);
  EXPECT_EQ(zed_json["emails"][1]["email_address"], "zed.second@example.net");
  ASSERT_EQ(zed_json["social_medias"].size(), 1u);
  EXPECT_EQ(zed_json["social_medias"][0]["ProfileUrl"], "https://t.example/zed");
}

TEST_F(ListingsTest, MutualContactsAreSharedFriends) {
  // Zed is a friend of both the user and Ann, so he is the shared one.
  Link(ann, zed, "friend");
  Link(ann, inv, "friend");  // the user's link to Ivy is only an invitation
  auto mutual = GetMutualContacts(me.Id, ann.Id);
  ASSERT_EQ(mutual.size(), 1u);
  EXPECT_EQ(mutual[0].FirstName, "Zed");
  // Links are read from their owner's side. Ann's link to Zed does not give Zed a link to Ann, so
  // nothing is shared here.
  EXPECT_TRUE(GetMutualContacts(me.Id, zed.Id).empty());
}

TEST_F(ListingsTest, DomainKeys) {
  // The whole domain is compared, ignoring case: "gmail.co" is "other", not "gmail". An address
  // with no "@" or with two has no key at all.
  const std::pair<const char*, const char*> cases[] = {
      {"a@GMAIL.com", "gmail"}, {"a@yahoo.com", "yahoo"}, {"a@hotmail.com", "hotmail"},
      {"a@outlook.com", "outlook"}, {"a@gmail.co", "other"}, {"no-at", ""}, {"a@b@c", ""}};
  for (const auto& [address, key] : cases) EXPECT_EQ(DomainKey(address), key) << address;
}

TEST_F(ListingsTest, BroadcastPushesTheContactWithCounters) {
  LogIn(7);
  BroadcastContactResponse(*ctx, zed);
  BroadcastContactResponse(*ctx, inv);
  auto events = NewEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "CONTACTS");
  // The counters cover all the user's contacts, not the one pushed: full trust for Ann and Bea,
  // partial for Zed, one request from Ray.
  EXPECT_EQ(events[0].second["meta"], nlohmann::json::parse(R"({"fully_trusted":2,"mostly_trusted":1,"requested":1})"));
  ASSERT_EQ(events[0].second["contacts"].size(), 1u);
  EXPECT_EQ(events[0].second["contacts"][0]["kez_id"], 42);
  EXPECT_EQ(events[1].second["contacts"][0]["friendship_status"], "invited");

  // Without a stored token the same call pushes nothing.
  store::ClearOauthAccessToken();
  BroadcastContactResponse(*ctx, zed);
  EXPECT_TRUE(NewEvents().empty());
}

}  // namespace
}  // namespace kez::contacts
