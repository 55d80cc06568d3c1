// Mail account rows: the folder name of an account and the owner's account lists.
#include "store/email_account.h"
#include "support/mail_store_fixture.h"

namespace kez::store::testing {
namespace {

using EmailAccountTest = MailStoreTest;

TEST_F(EmailAccountTest, MailFolderNameIsTheUpperCaseMd5OfTheStoredAddress) {
  struct Case {
    const char* address;
    const char* dir;
  };
  // Letter case is part of the name: two spellings of one address get two folders.
  const Case cases[] = {{"Me@Example.org", "EB354888626FBFEDB71D570A5C86076A"},
                        {"me@example.org", "CD11923284FC0F904C4732BB8F7D7E3C"},
                        {"", "D41D8CD98F00B204E9800998ECF8427E"}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(GetEmailDir(*GetEmailAccountById(Account(c.address))), c.dir);
  }
}

TEST_F(EmailAccountTest, OwnerListsPrimaryFirstOrWithoutOneAddress) {
  int64_t a = Account("a@x.org", 7, 0);
  int64_t p = Account("p@x.org", 7, 1);
  int64_t b = Account("b@x.org", 7, 0);
  Account("other@x.org", 8, 1);
  auto ids = [](const Result<std::vector<EmailAccount>>& rows) {
    std::vector<int64_t> out;
    EXPECT_TRUE(rows);
    if (rows)
      for (auto& r : *rows) out.push_back(r.Id);
    return out;
  };
  EXPECT_EQ(ids(GetEmailAccountsByKezUserId(7, "")), (std::vector<int64_t>{p, a, b}));
  EXPECT_EQ(ids(GetEmailAccountsByKezUserId(7, "b@x.org")), (std::vector<int64_t>{b}));
  EXPECT_EQ(ids(GetEmailAccountsByKezUserId(7, "other@x.org")), std::vector<int64_t>{});
  EXPECT_EQ(ids(GetEmailAccountsByKezUserIdExcept(7, "p@x.org")), (std::vector<int64_t>{a, b}));
  EXPECT_EQ(ids(GetEmailAccountsByKezUserIdExcept(7, "")), (std::vector<int64_t>{a, p, b}));
}

}  // namespace
}  // namespace kez::store::testing
