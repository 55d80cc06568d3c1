// Address lists and recipient storing: quoted names with commas, repeats, first names kept.
#include "support/mail_store_fixture.h"
#include "store/recipient_email.h"

namespace kez::store::testing {
namespace {

using RecipientEmailTest = MailStoreTest;

// Checks how address headers are split into name and address pairs, and how those pairs end up in
// two tables: email_user with one row for an address, and recipient_email linking users to a
// message. The parser is tested on plain strings without a store. The fixture tests then write
// recipients and read them back by message, by user and by conversation.
TEST(AddressListTest, ParsesRfc5322Lists) {
  struct Case {
    const char* value;
    std::vector<std::pair<std::string, std::string>> want;  // name, address
  };
  // An address without a name serves as its own name. Commas inside quotes or parentheses do not
  // split, escaped quotes lose their backslash, and a group gives its members but not its label.
  const Case cases[] = {
      {"a@x.org", {{"a@x.org", "a@x.org"}}},
      {"Ann <a@x.org>, b@y.org", {{"Ann", "a@x.org"}, {"b@y.org", "b@y.org"}}},
      {"\"Doe, Jane\" <jane@x.org>", {{"Doe, Jane", "jane@x.org"}}},
      {"\"Say \\\"hi\\\", ok\" <q@x.org>, <bare@x.org>", {{"Say \"hi\", ok", "q@x.org"}, {"bare@x.org", "bare@x.org"}}},
      {"Bob (work, mostly) <bob@x.org>", {{"Bob", "bob@x.org"}}},
      {"Team: one@x.org, Two <two@x.org>;, after@x.org",
       {{"one@x.org", "one@x.org"}, {"Two", "two@x.org"}, {"after@x.org", "after@x.org"}}},
      {" , ,", {}},
      {"", {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.value);
    std::vector<std::pair<std::string, std::string>> got;
    for (auto& a : ParseAddressList(c.value)) got.emplace_back(a.name, a.address);
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(RecipientEmailTest, StoresEveryHeaderOnceAndKeepsFirstName) {
  // Jane appears under two headers with two different names, and From is the one whose name the
  // address book must keep. The empty Cc must add no row.
  HeaderValues h{{"From", "\"Doe, Jane\" <jane@x.org>"},
                 {"To", "a@x.org, B <b@x.org>"},
                 {"Reply-To", "Jane D <jane@x.org>"},
                 {"Cc", ""}};
  ASSERT_TRUE(StoreEmailRecipientsFromEmailHeader("m1", h, "[t]"));
  ASSERT_TRUE(StoreEmailRecipientsFromEmailHeader("m1", h, "[t]"));  // repeat adds nothing
  // Three addresses: jane, a and b. The four recipient rows are From jane, To a, To b and Reply-To
  // jane.
  EXPECT_EQ(Count("SELECT COUNT(*) AS total FROM email_user"), 3);
  EXPECT_EQ(Count("SELECT COUNT(*) AS total FROM recipient_email"), 4);
  EXPECT_EQ(GetEmailUserByEmail("jane@x.org")->EmailUserPersonalString, "Doe, Jane");
  // Splitting the quoted name at its comma would have left "Doe" behind as an address.
  EXPECT_FALSE(GetEmailUserByEmail("Doe"));

  auto list = GetEmailRecipientsByMessageId("m1");
  std::vector<std::string> got;
  ASSERT_TRUE(list);
  for (auto& r : *list) got.push_back(r.RecipientType + ":" + r.EmailAddress + ":" + r.EmailUserPersonalString);
  // Each recipient row names its address as the header did; the address book keeps the first name.
  EXPECT_EQ(got, (std::vector<std::string>{"From:jane@x.org:Doe, Jane", "To:a@x.org:a@x.org", "To:b@x.org:B",
                                           "Reply-To:jane@x.org:Jane D"}));
}

TEST_F(RecipientEmailTest, CreateOrUpdateReplacesTypeAndKey) {
  auto user = FirstOrCreateEmailUser({0, " pad@x.org ", "Pad"});
  ASSERT_TRUE(user);
  auto first = FirstOrCreateRecipientEmail({0, user->Id, "m2", "To", ""});
  ASSERT_TRUE(first);
  // The row is found by message and user although the Id passed is 0 and the type differs, so To
  // becomes Cc under the same Id.
  auto updated = CreateOrUpdateRecipientEmail({0, user->Id, "m2", "Cc", "KEY"});
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->Id, first->Id);
  EXPECT_EQ(GetRecipientEmailById(first->Id)->RecipientType, "Cc");
  auto keyed = GetRecipientEmailByMessageIdForPublicKey("m2", user->Id);
  ASSERT_TRUE(keyed);
  EXPECT_EQ(keyed->Id, first->Id);
  EXPECT_EQ(keyed->PublicKeyContent, "KEY");
  EXPECT_EQ(GetEmailRecipientsByMessageId("m2")->front().EmailAddress, "pad@x.org");

  int64_t acct = Account("a@x.org");
  int64_t conv = Conversation(acct, "c");
  // Recipients are stored under a message ID alone. This email row, also "m2", is what ties them
  // to the conversation.
  Email(acct, Folder(acct, "INBOX", "inbox"), conv, "m2", 1);
  EXPECT_EQ(CheckEmailRecipientExistsForConversation(conv, "pad@x.org"), true);
  EXPECT_EQ(CheckEmailRecipientExistsForConversation(conv, "other@x.org"), false);
  EXPECT_EQ(CheckEmailRecipientExistsForConversation(Conversation(acct, "empty"), "pad@x.org"), false);
}

}  // namespace
}  // namespace kez::store::testing
