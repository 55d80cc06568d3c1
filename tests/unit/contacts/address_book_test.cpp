// Address-book entries and marks on a real store: the family, the marks by address, the combined
// form of an entry, the picture file owned by an entry, and texts longer than their declared size.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "contacts/address_book.h"
#include "contacts/combined.h"
#include "support/contacts_fixture.h"

namespace kez::contacts {
namespace {

class AddressBookTest : public testing::ContactsTest {
 protected:
  std::vector<AddressBookContactTrack> Marks() {
    db::ListQuery q;
    q.sortby = {"Id"};
    q.order = {"asc"};
    q.limit = -1;
    return GetAllAddressBookContactTrack(q).value();
  }
};

TEST_F(AddressBookTest, ForceMarkAddsOnceAndClearsInvited) {
  Mark(8, "x@example.com", 1, 0);  // another user's mark on the same address stays as it is
  ASSERT_TRUE(DeleteAddressBookContactTrackByPrimaryEmailForce(7, "x@example.com"));
  ASSERT_TRUE(DeleteAddressBookContactTrackByPrimaryEmailForce(7, "x@example.com"));
  auto marks = Marks();
  ASSERT_EQ(marks.size(), 2u);
  EXPECT_EQ(marks[1].KezId, 7);
  EXPECT_EQ(marks[1].Invited, 0);
  EXPECT_EQ(marks[1].Deleted, 1);
  EXPECT_EQ(marks[0].Invited, 1);
  EXPECT_EQ(marks[0].Deleted, 0);

  // An invited mark loses the invitation when the entry is removed.
  Mark(7, "y@example.com", 1, 0);
  ASSERT_TRUE(DeleteAddressBookContactTrackByPrimaryEmailForce(7, "y@example.com"));
  marks = Marks();
  ASSERT_EQ(marks.size(), 3u);
  EXPECT_EQ(marks[2].Invited, 0);
  EXPECT_EQ(marks[2].Deleted, 1);

  // Clearing the invitation keeps the removal; addresses are compared with case.
  ASSERT_TRUE(MarkAddressBookContactTrackNotInvitedByPrimaryEmail(8, "X@example.com"));
  EXPECT_EQ(Marks()[0].Invited, 1);
  ASSERT_TRUE(MarkAddressBookContactTrackNotInvitedByPrimaryEmail(8, "x@example.com"));
  EXPECT_EQ(Marks()[0].Invited, 0);
  EXPECT_EQ(Marks()[0].Deleted, 0);

  // Reading by address alone gives the first mark of any user.
  EXPECT_EQ(GetAddressBookContactTrackByPrimaryEmail("x@example.com")->KezId, 8);
}

TEST_F(AddressBookTest, CombinedFormAndEquality) {
  auto with = Entry("Cleo", "Park", "cleo@example.com", "u1", "/somewhere/cleo.jpg");
  auto without = Entry("Dan", "", "dan@example.com");
  auto c = with.ToUserContactCombined();
  EXPECT_EQ(c.Id, "address_book_contact-" + std::to_string(with.Id));
  EXPECT_EQ(c.MediumAvatarUrl, "/address_book_avatar/preview/" + std::to_string(with.Id));
  EXPECT_EQ(c.AvatarUrl, "");
  EXPECT_EQ(c.KezUserStatus, "address_book_contact");
  EXPECT_EQ(c.FriendshipStatus, "not-invited");
  auto j = ToJson(c);
  EXPECT_TRUE(j["emails"].is_array() && j["emails"].empty());
  EXPECT_TRUE(j["social_medias"].is_array() && j["social_medias"].empty());
  EXPECT_EQ(without.ToUserContactCombined().MediumAvatarUrl, "");

  auto same = with;
  same.Id = 999;
  same.Uid = "other";
  EXPECT_TRUE(with.Equal(same));
  const std::vector<std::function<void(AddressBookContact&)>> changes = {
      [](AddressBookContact& e) { e.FirstName = "X"; }, [](AddressBookContact& e) { e.LastName = "X"; },
      [](AddressBookContact& e) { e.PrimaryEmail = "X"; }, [](AddressBookContact& e) { e.Avatar = ""; }};
  for (const auto& change : changes) {
    auto differs = with;
    change(differs);
    EXPECT_FALSE(with.Equal(differs));
  }
}

TEST_F(AddressBookTest, DeleteRemovesThePictureAndUnknownIdsFail) {
  std::filesystem::create_directories(dir_ / "avatars");
  auto pic = dir_ / "avatars" / "1.jpg";
  std::ofstream(pic) << "\xFF\xD8\xFF";
  auto e = Entry("Cleo", "Park", "cleo@example.com", "u1", pic.string());
  ASSERT_TRUE(DeleteAddressBookContact(e.Id));
  EXPECT_FALSE(std::filesystem::exists(pic));
  EXPECT_FALSE(GetAddressBookContactById(e.Id));
  EXPECT_FALSE(DeleteAddressBookContact(e.Id));
  EXPECT_FALSE(UpdateAddressBookContactById(e));
  EXPECT_FALSE(DeleteAddressBookContactTrack(12345));
}

TEST_F(AddressBookTest, LongTextsComeBackWhole) {
  std::string long_text(300, 'n');
  auto e = Entry(long_text, long_text, long_text + "@example.com", long_text, "/" + long_text);
  auto back = GetAddressBookContactById(e.Id);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->FirstName, long_text);
  EXPECT_EQ(back->PrimaryEmail, long_text + "@example.com");
  EXPECT_EQ(back->Avatar, "/" + long_text);
  EXPECT_EQ(GetAddressBookContactByUid(long_text)->Id, e.Id);
  EXPECT_EQ(GetAddressBookContactByPrimaryEmail(long_text + "@example.com")->Id, e.Id);
}

}  // namespace
}  // namespace kez::contacts
