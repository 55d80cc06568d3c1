// The structure of address lists, read before any decoding, and the text helpers that make
// header text fit to show.
#include "util/address_list.h"

#include <gtest/gtest.h>

#include "util/text.h"

namespace kez {
namespace {

using namespace std::string_literals;

TEST(AddressListStructure, Table) {
  struct Case {
    std::string value;
    std::vector<std::pair<std::string, std::string>> want;  // name as written (unquoted), address
  } cases[] = {
      {"a@x", {{"", "a@x"}}},
      {"Ann Lee <ann@x>", {{"Ann Lee", "ann@x"}}},
      {"\"Lee, Ann\" <ann@x>, b@y", {{"Lee, Ann", "ann@x"}, {"", "b@y"}}},
      {"\"a \\\"q\\\" , b\" <q@x>", {{"a \"q\" , b", "q@x"}}},
      {"b@d.com (John (the) Doe)", {{"John (the) Doe", "b@d.com"}}},
      {"Bob (work, mostly) <bob@x>", {{"Bob", "bob@x"}}},
      {"<@relay.example:ann@x>", {{"", "ann@x"}}},
      {"\"john doe\"@x", {{"", "\"john doe\"@x"}}},
      {"G: a@x, B <b@x>;, c@x", {{"", "a@x"}, {"B", "b@x"}, {"", "c@x"}}},
      {"undisclosed-recipients:;", {}},
      {"Just A Name", {{"Just A Name", ""}}},
      {"=?utf-8?q?a=40b?=", {{"=?utf-8?q?a=40b?=", ""}}},
      {"Eve <=?utf-8?q?a=40b?=>", {{"Eve", ""}}},
      {"=?utf-8?q?x?= <=?utf-8?q?a=40b?=>", {{"=?utf-8?q?x?=", ""}}},
      {"Name <a@x", {{"Name", "a@x"}}},  // an unclosed bracket ends the text
      {"\"a<b\" <c@x>", {{"a<b", "c@x"}}},
      {"  <ann@x>  ", {{"", "ann@x"}}},
      {"", {}},
      {" ,, ; ", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& e : ReadAddressListStructure(c.value)) got.emplace_back(e.name, e.address);
    EXPECT_EQ(got, c.want) << c.value;
    // Split into its entries' texts, the list reads as the same mailboxes piece by piece.
    std::vector<std::pair<std::string, std::string>> pieces;
    for (const auto& text : SplitAddressList(c.value))
      for (const auto& e : ReadAddressListStructure(text)) pieces.emplace_back(e.name, e.address);
    EXPECT_EQ(pieces, c.want) << c.value;
  }
  EXPECT_EQ(SplitAddressList("\"B\u00e4r, J\u00fcrgen\" <b@x>,c@x"),
            (std::vector<std::string>{"\"B\u00e4r, J\u00fcrgen\" <b@x>", "c@x"}));
}

TEST(ShownTextTest, Table) {
  struct Case {
    std::string in, utf8, shown;
  } cases[] = {
      {"plain", "plain", "plain"},
      {"J\xf6rg", "J\xc3\xb6rg", "J\xc3\xb6rg"},
      {"J\xc3\xb6rg", "J\xc3\xb6rg", "J\xc3\xb6rg"},
      {"mixed \xc3\xa9 and \xe9", "mixed \xc3\xa9 and \xc3\xa9", "mixed \xc3\xa9 and \xc3\xa9"},
      {"\xed\xa0\x80", "\xc3\xad\xc2\xa0\xc2\x80", "\xc3\xad\xc2\xa0"},  // a surrogate is no UTF-8
      {"Al\x80ice", "Al\xc2\x80ice", "Alice"},
      {"a\0b\tc\r\nd\x1b\x7f"s, "a\0b\tc\r\nd\x1b\x7f"s, "ab c  d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf8OrLatin1(c.in), c.utf8) << c.in;
    EXPECT_TRUE(IsValidUtf8(Utf8OrLatin1(c.in))) << c.in;
    EXPECT_EQ(ShownText(c.in), c.shown) << c.in;
  }
}

}  // namespace
}  // namespace kez
