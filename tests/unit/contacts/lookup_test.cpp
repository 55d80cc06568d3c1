// The recipient lookup on a real store: the three sources and their labels, prefix against
// substring matching, what each source leaves out, paging and literal wildcards.
#include <gtest/gtest.h>

#include <map>

#include "contacts/lookup.h"
#include "support/contacts_fixture.h"

namespace kez::contacts {
namespace {

class LookupTest : public testing::ContactsTest {
 protected:
  void SetUp() override {
    ContactsTest::SetUp();
    me = User(7, "Ada", "Lovelace", "ada@example.org", "active");
    Account("ada@example.org", 7, 1);
    auto ann = User(41, "Ann", "Lee", "ann@example.net", "friend");
    Link(me, ann, "friend");
    Account("ann@example.net", 41);
    auto odd = User(42, "Odd", "Status", "odd@example.net", "pending");
    Link(me, odd, "friend");
    Account("odd@example.net", 42);
    auto ivy = User(43, "Ivy", "Rose", "ivy@example.net", "invited");
    Link(me, ivy, "invited");
    Account("ivy@example.net", 43);
    auto stranger = User(50, "Sam", "Far", "sam@example.net", "friend");  // no link to the user
    Account("sam@example.net", 50);
    Written("annie@example.com");
    Written("ann@example.net");  // also a friend's address: offered once, as the friend's
    Written("a_z@example.com");
    Entry("Book", "Person", "book@example.com");
    Entry("Ivy", "Book", "ivy@example.net");  // an invited contact's address: left out
    Entry("Ada", "Self", "ada@example.org");  // own address: left out
  }
  void Written(const std::string& address, int kez_id = 7) {
    ASSERT_TRUE(db::Exec("INSERT INTO saved_email_user (kez_user_id, email_address) VALUES (?, ?)",
                         {db::V(kez_id), db::V(address)}));
  }
  std::map<std::string, std::string> Lookup(const FilterMap& m) {
    std::map<std::string, std::string> out;
    for (const auto& r : LookupEmails(me, m)) {
      EXPECT_FALSE(out.count(r.EmailAddress)) << "offered twice: " << r.EmailAddress;
      out[r.EmailAddress] = r.KezUserStatus;
    }
    return out;
  }

  store::KezUser me;
};

TEST_F(LookupTest, SourcesLabelsAndExclusions) {
  using M = std::map<std::string, std::string>;
  struct Case {
    const char* q;
    M want;
  };
  const Case cases[] = {
      {"ad", {{"ada@example.org", "friend"}}},  // own address relabelled
      {"ann", {{"ann@example.net", "friend"}, {"annie@example.com", "stored"}}},
      {" ann ", {{"ann@example.net", "friend"}, {"annie@example.com", "stored"}}},  // the prefix is trimmed
      {"odd", {{"odd@example.net", "pending"}}},                                   // a friend's own service status
      {"ivy", {}},                                                                 // invited: neither side offers it
      {"sam", {}},                                                                 // not a contact
      {"book", {{"book@example.com", "address_book_contact"}}},
      {"son", {{"book@example.com", "address_book_contact"}}},  // substring of the entry's name
      {"example", {}},                                          // addresses must begin with the text
      {"a_", {{"a_z@example.com", "stored"}}},                  // "_" is literal
      {"%", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.q);
    EXPECT_EQ(Lookup({{"q", c.q}}), c.want);
  }
}

TEST_F(LookupTest, DisplayNameMatchesInsideWhileAddressesMatchFromTheStart) {
  db::Exec("UPDATE email_account SET email_account_personal_string = 'Annabel Lee' WHERE email_account_email = ?",
           {db::V("odd@example.net")});
  auto got = Lookup({{"q", "bel"}});
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"odd@example.net", "pending"}}));
}

TEST_F(LookupTest, Paging) {
  EXPECT_EQ(LookupEmails(me, {{"q", "a"}}).size(), 4u);  // ada, ann, annie, a_z
  EXPECT_EQ(LookupEmails(me, {{"q", "a"}, {"limit", "2"}}).size(), 2u);
  EXPECT_EQ(LookupEmails(me, {{"q", "a"}, {"limit", "2"}, {"limitstart", "3"}}).size(), 1u);
  EXPECT_TRUE(LookupEmails(me, {{"q", "a"}, {"limit", "many"}}).empty());
}

TEST_F(LookupTest, AnotherUsersWrittenAddressesAreNotOffered) {
  Written("zoe@example.com", 8);
  EXPECT_TRUE(Lookup({{"q", "zoe"}}).empty());
}

}  // namespace
}  // namespace kez::contacts
