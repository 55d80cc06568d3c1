// The folders of a message's files: below an absolute mail root only, and never more than one
// path element for the account's folder and the content record's Identifier.
#include "store/message_files.h"

#include <gtest/gtest.h>

#include "util/runtime_settings.h"

namespace kez::store {
namespace {

namespace fs = std::filesystem;

class MessageFilesTest : public ::testing::Test {
 protected:
  void TearDown() override { runtime::Set("kez_mail_dir", ""); }
};

TEST_F(MessageFilesTest, FoldersOfAMessageLieInItsAccountFolder) {
  runtime::Set("kez_mail_dir", "/m/mail");
  EXPECT_EQ(*AccountMailFolder("ABC"), fs::path("/m/mail/ABC"));
  EXPECT_EQ(*MessageAttachmentDir("ABC", "c1"), fs::path("/m/mail/ABC/attachment/c1"));
  EXPECT_EQ(*DecryptedPartsDir("ABC", "c1"), fs::path("/m/mail/ABC/decrypted/c1"));
}

TEST_F(MessageFilesTest, RefusesARootOrNameThatWouldReachElsewhere) {
  const struct {
    const char* root;
    std::string account, content;
  } cases[] = {
      {"", "ABC", "c1"},         {"mail", "ABC", "c1"},       {"/m/mail", "", "c1"},
      {"/m/mail", "..", "c1"},   {"/m/mail", "A/B", "c1"},    {"/m/mail", "ABC", ""},
      {"/m/mail", "ABC", "."},   {"/m/mail", "ABC", ".."},    {"/m/mail", "ABC", "c/../../x"},
      {"/m/mail", "ABC", "c\\1"}, {"/m/mail", "ABC", std::string("c\0x", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.root) + " | " + c.account + " | " + c.content);
    runtime::Set("kez_mail_dir", c.root);
    EXPECT_FALSE(MessageAttachmentDir(c.account, c.content));
    EXPECT_FALSE(DecryptedPartsDir(c.account, c.content));
  }
}

}  // namespace
}  // namespace kez::store
