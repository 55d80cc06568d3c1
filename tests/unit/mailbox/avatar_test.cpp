// Sender avatars: brand pictures by domain and the badge initials.
#include "mailbox/avatar.h"

#include <gtest/gtest.h>

namespace kez::mailbox {
namespace {

TEST(AvatarTest, BrandPictureByDomain) {
  const struct {
    const char* address;
    const char* picture;  // empty: no picture
  } cases[] = {
      {"news@nike.com", "nike.svg"},
      {"team@GitHub.COM", "github.svg"},
      {"a@outlook.com", "microsoft.svg"},
      {"a@accountprotection.microsoft.com", "microsoft.svg"},
      {"a@play.google.com", "google-play.svg"},
      {"a@accounts.google.com", "google.svg"},
      {"a@email.bananarepublic.com", "banana-republic.svg"},
      {"a@behance.net", "behance.svg"},
      {"a@apple.com", "apple.svg"},
      {"a@id.apple.com", "apple.svg"},
      {"a@news.insideapple.apple.com", "apple.svg"},
      {"a@EMAIL.APPLE.COM", "apple.svg"},
      // Containing the name is not enough, for Apple or any other brand.
      {"a@notapple.com", ""},
      {"a@apple.com.evil.test", ""},
      {"a@paypal.com.evil.test", ""},
      {"a@evilpaypal.com", ""},
      // Unlisted subdomains of other brands do not match.
      {"a@mail.github.com", ""},
      {"a@news.nike.com", ""},
      {"a@example.org", ""},
      {"no-at-sign.nike.com", ""},
      {"", ""},
      {"a@", ""},
      {"a@slack.com@other.test", "slack.svg"},
      {"a@other.test@slack.com", ""},
  };
  for (const auto& c : cases) {
    // An empty picture must give an empty result, not the bare avatar path.
    std::string want = *c.picture ? std::string(kBrandedAvatarPath) + c.picture : "";
    EXPECT_EQ(GetSenderAvatarByDomain(c.address), want) << c.address;
  }
}

// Initials are the first characters of the first two words, case kept. An apostrophe ends a word,
// so o'Neil gives oN, while digits and underscores count as word characters. A name with no such
// character, whether punctuation, blanks or Cyrillic, falls back to the first character of the
// address. That one is taken whole: two bytes for an accented capital, three for a Chinese
// character.
TEST(AvatarTest, BadgeInitials) {
  const struct {
    const char* name;
    const char* address;
    const char* text;
  } cases[] = {
      {"Jane Doe", "j@x.test", "JD"},
      {"  jane  ", "j@x.test", "j"},
      {"jane van doe", "j@x.test", "jv"},
      {"o'Neil, Pat", "j@x.test", "oN"},
      {"_x 9y", "j@x.test", "_9"},
      {"José García", "j@x.test", "JG"},
      {"--- !!!", "zed@x.test", "z"},
      {"\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD", "ivan@x.test", "i"},
      {"", "\xC3\x89lise@x.test", "\xC3\x89"},
      {"", "\xE6\x9D\x8E@x.test", "\xE6\x9D\x8E"},
      {"", "", ""},
      {"   ", "", ""},
  };
  for (const auto& c : cases) {
    store::KezEmailData d;
    d.FromPersonalString = c.name;
    d.FromEmailAddress = c.address;
    EXPECT_EQ(FormatKezEmailSenderAvatarText(d), c.text) << c.name << " / " << c.address;
  }
}

}  // namespace
}  // namespace kez::mailbox
