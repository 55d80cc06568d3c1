// Modified UTF-7 mailbox names: round trips and malformed wire forms.
#include <gtest/gtest.h>

#include "imap/mutf7.h"

namespace kez::imap {
namespace {

struct NameCase {
  const char* utf8;
  const char* wire;
};

TEST(MailboxName, EncodesAndDecodesKnownNames) {
  const NameCase cases[] = {
      {"INBOX", "INBOX"},
      {"Sent & Received", "Sent &- Received"},
      {"~peter/mail/台北/日本語", "~peter/mail/&U,BTFw-/&ZeVnLIqe-"},
      {"Entwürfe", "Entw&APw-rfe"},
      {"Привет", "&BB8EQAQ4BDIENQRC-"},
      {"a😀b", "a&2D3eAA-b"},  // outside the basic plane: a surrogate pair
      {"&&", "&-&-"},
      {"é", "&AOk-"},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto enc = EncodeMailboxName(c.utf8);
    ASSERT_TRUE(enc) << c.utf8;
    EXPECT_EQ(*enc, c.wire) << c.utf8;
    auto dec = DecodeMailboxName(c.wire);
    ASSERT_TRUE(dec) << c.wire;
    EXPECT_EQ(*dec, c.utf8) << c.wire;
  }
}

TEST(MailboxName, RoundTripsEveryLengthOfShiftedRun) {
  // Runs of 1..7 non-ASCII characters exercise every base64 padding position.
  std::string name;
  for (int n = 1; n <= 7; ++n) {
    name += "ü";
    std::string mixed = "x" + name + "/" + name + "y";
    auto enc = EncodeMailboxName(mixed);
    ASSERT_TRUE(enc);
    auto dec = DecodeMailboxName(*enc);
    ASSERT_TRUE(dec) << *enc;
    EXPECT_EQ(*dec, mixed);
  }
}

TEST(MailboxName, RejectsMalformedWireForms) {
  const char* bad[] = {
      "&AOk",        // no closing "-"
      "&A*k-",       // not in the alphabet
      "&2D0-",       // lone high surrogate
      "&3gA-",       // lone low surrogate
      "&AGE-",       // printable ASCII "a" inside a shifted run
      "&AOl-",       // non-zero padding bits
      "caf\xc3\xa9",  // raw 8-bit bytes
  };
  for (const char* w : bad) EXPECT_FALSE(DecodeMailboxName(w)) << w;
}

TEST(MailboxName, RejectsInvalidUtf8) {
  const char* bad[] = {"\xff", "a\xc3", "\xed\xa0\x80", "\xc0\xaf"};
  for (const char* s : bad) EXPECT_FALSE(EncodeMailboxName(s)) << s;
}

}  // namespace
}  // namespace kez::imap
