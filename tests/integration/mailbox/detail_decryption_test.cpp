// The opened encrypted message with real keys: it decrypts with the passphrase, shows its body
// and attachment, and leaves no decrypted file behind; a wrong passphrase shows the error.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "integration/sync/decryption_fixture.h"
#include "mailbox/detail_views.h"
#include "store/oauth_access_token.h"

namespace kez::mailbox {
namespace {

using namespace kez::sync::testing;
namespace fs = std::filesystem;

class DetailDecryptionTest : public DecryptionTest {};

TEST_F(DetailDecryptionTest, DecryptsWithThePassphraseAndLeavesNoFileBehind) {
  auto data = Message("opened@x", "alice@example.org", Encrypt("me@example.org", "alice@example.org", kInner));
  auto copy = *store::GetKezEmailByMessageId(account_, "opened@x");
  copy.IsDownloaded = 1;
  ASSERT_TRUE(store::UpdateKezEmailById(copy));
  store::OauthAccessToken token;
  token.ResourceOwnerId = kOwner;
  store::SetCurrentOauthAccessToken(token);

  DetailServices services = DefaultDetailServices();
  services.read_encrypted = [this](store::KezEmailData& d, const std::string& passphrase, bool skip) {
    return sync::ReadEncryptedMailParts(d, passphrase, skip, sources_);
  };
  services.verify_account = nullptr;

  auto wrong = FormatKezEmailDetail(copy, "not it", "", 0, services);
  ASSERT_TRUE(wrong);
  EXPECT_EQ((*wrong)["error"], "Could not decrypt email");
  EXPECT_EQ((*wrong)["no_privateKey"], false);
  EXPECT_EQ((*wrong)["detailed_content"], "");

  auto view = FormatKezEmailDetail(copy, "pass", "", 0, services);
  store::ClearOauthAccessToken();
  ASSERT_TRUE(view);
  EXPECT_EQ((*view)["error"], false);
  EXPECT_EQ((*view)["is_locked"], 1);
  EXPECT_EQ((*view)["is_signed"], 1);
  EXPECT_EQ((*view)["is_verified"], 1);
  EXPECT_NE((*view)["detailed_content"].get<std::string>().find("Hello me,<br>line two"), std::string::npos)
      << (*view)["detailed_content"];
  ASSERT_EQ((*view)["attachments"].size(), 1u);
  EXPECT_EQ((*view)["attachments"][0]["filename"], "notes.txt");
  EXPECT_EQ((*view)["attachments"][0]["filesize"], 12) << "the decrypted attachment was there when listed";
  size_t files = 0;
  for (auto& e : fs::recursive_directory_iterator(root_))
    if (e.is_regular_file()) ++files;
  EXPECT_EQ(files, 0u) << "no decrypted file is left once the view is built";
}

}  // namespace
}  // namespace kez::mailbox
