// Mail helpers: identifiers, references, random ids, subjects, provider keys, substrings.
#include "mime/mail_helpers.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace kez::mime {
namespace {

TEST(MailHelpersTest, GenerateMessageIdTakesTheLastDomain) {
  // Hex groups of 8-4-4-4-12, an underscore, 20 characters from 0-9a-v, then the domain, which is
  // captured for the check below.
  std::regex shape(R"(<[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}_[0-9a-v]{20}@(.*)>)");
  struct Case {
    const char* addr;
    const char* domain;
  } cases[] = {{"me@example.org", "example.org"}, {"a@b@c.net", "c.net"}, {"nodomain", "nodomain"}};
  std::set<std::string> seen;
  for (const auto& c : cases) {
    // Kept in a named string because the match results point into it.
    std::string id = GenerateMessageId(c.addr);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(id, m, shape)) << id;
    EXPECT_EQ(m[1], c.domain);
    // For example.org, 11 characters long, this makes 71.
    EXPECT_EQ(id.size(), 1 + 36 + 1 + 20 + 1 + std::string(c.domain).size() + 1);
    EXPECT_TRUE(seen.insert(id).second);
  }
  // The same address twice must still give two different ids.
  EXPECT_NE(GenerateMessageId("a@b"), GenerateMessageId("a@b"));
}

TEST(MailHelpersTest, CleanAndSplitReferences) {
  // Quotes and angle brackets are removed wherever they stand, not just at the ends.
  EXPECT_EQ(CleanMessageId("<a\"b<c>@d>"), "abc@d");
  EXPECT_EQ(CleanMessageId(""), "");
  // Each single blank separates, so two in a row yield an empty item between the ids; callers must
  // expect it.
  EXPECT_EQ(ReferenceMessageIds("<a@x>  <b@y>"), (std::vector<std::string>{"a@x", "", "b@y"}));
  // A tab is no separator, so both ids stay in one item.
  EXPECT_EQ(ReferenceMessageIds("<a@x>\t<b@y>"), (std::vector<std::string>{"a@x\tb@y"}));
  EXPECT_TRUE(ReferenceMessageIds("").empty());
}

TEST(MailHelpersTest, RandomIdsUseTheirAlphabetAndLengths) {
  std::regex inline_id("ii_[0-9a-x]{9}_[0-9a-x]{16}"), file_id("f_[0-9a-x]{9}"), boundary("[0-9A-Xa-x]{33}");
  std::set<char> seen;
  // 200 boundaries of 33 characters make 6600 draws from 58 characters, so missing one by chance
  // is practically impossible.
  for (int i = 0; i < 200; ++i) {
    EXPECT_TRUE(std::regex_match(CreateAttachmentId(true), inline_id));
    EXPECT_TRUE(std::regex_match(CreateAttachmentId(false), file_id));
    std::string b = CreateBoundary();
    EXPECT_TRUE(std::regex_match(b, boundary)) << b;
    seen.insert(b.begin(), b.end());
  }
  EXPECT_EQ(seen.size(), 58u);  // every character of the alphabet turns up, none outside it
  auto token = RandStringBytesRmndr(64);
  ASSERT_TRUE(token) << token.error().message;
  EXPECT_TRUE(std::regex_match(*token, std::regex("[a-z0-9]{64}"))) << *token;
}

// Only one prefix is cut, whatever its case, and it needs the blank after the colon: "RE: Re: Hi"
// keeps its second "Re: ", and "Re:NoBlank" is unchanged. "Fw: " is not among the prefixes.
TEST(MailHelpersTest, CleanConversationSubject) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"Re: Hello", "Hello"},  {"RE: Re: Hi", "Re: Hi"}, {"FWD: News", "News"}, {"r: short", "short"},
      {"re: ", ""},            {"Re:NoBlank", "Re:NoBlank"}, {"Fw: two", "Fw: two"}, {"ab", "ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(GetCleanConversationSubject(c.in), c.want) << c.in;
}

// The domain is compared without regard to case, unlisted domains give "other", and an address
// needs exactly one "@".
TEST(MailHelpersTest, DomainKeys) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: "Invalid Email"
  } cases[] = {
      {"a@GMail.com", "gmail"}, {"a@yahoo.com", "yahoo"}, {"a@hotmail.com", "hotmail"},
      {"a@outlook.com", "outlook"}, {"a@example.org", "other"}, {"noat", nullptr}, {"a@b@c", nullptr},
  };
  for (const auto& c : cases) {
    auto r = GetDomainFromEmailAddress(c.in);
    if (c.want) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message, "Invalid Email");
    }
  }
}

// Start and length count characters: the sample has 5 characters in 8 bytes. A length past the end
// is clipped, and a start past the end gives an empty string.
TEST(MailHelpersTest, MultibyteSubstrCountsCharacters) {
  std::string s = "añb日c";
  EXPECT_EQ(MultibyteSubstr(s, 0, 2), "añ");
  EXPECT_EQ(MultibyteSubstr(s, 1, 3), "ñb日");
  EXPECT_EQ(MultibyteSubstr(s, 3, 100), "日c");
  EXPECT_EQ(MultibyteSubstr(s, 9, 1), "");
  EXPECT_EQ(MultibyteSubstr("", 0, 5), "");
}

TEST(MailHelpersTest, InArrayMatchesSameTypeOnly) {
  std::vector<std::string> texts = {"a", "b"};
  EXPECT_EQ(InArray(std::string("b"), texts), (std::pair<bool, int64_t>{true, 1}));
  EXPECT_EQ(InArray(std::string("z"), texts), (std::pair<bool, int64_t>{false, -1}));
  // A value of another type compiles and is simply not found.
  EXPECT_EQ(InArray(1, texts), (std::pair<bool, int64_t>{false, -1}));
  // With duplicates the first index is returned.
  EXPECT_EQ(InArray(2, std::vector<int>{1, 2, 2}), (std::pair<bool, int64_t>{true, 1}));
  // A second argument that is no list counts as not found, even when equal.
  EXPECT_EQ(InArray(2, 2), (std::pair<bool, int64_t>{false, -1}));
}

}  // namespace
}  // namespace kez::mime
