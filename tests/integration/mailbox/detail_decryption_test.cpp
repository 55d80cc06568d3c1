// The opened encrypted message with real keys: it decrypts with the passphrase, shows its body
// and attachment, keeps the decrypted part for its download and removes it with the message; a
// wrong passphrase shows the error.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "integration/sync/decryption_fixture.h"
#include "mailbox/detail_views.h"
#include "mailbox/removal.h"
#include "store/email_attachment.h"
#include "store/oauth_access_token.h"
#include "support/push_recorder.h"

namespace kez::mailbox {
namespace {

using namespace kez::sync::testing;
namespace fs = std::filesystem;

class DetailDecryptionTest : public DecryptionTest {};

TEST_F(DetailDecryptionTest, DecryptsWithThePassphraseKeepsThePartsUntilTheMessageGoes) {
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
  EXPECT_EQ((*view)["attachments"][0]["filesize"], 12);
  // The listed part stays for its download until the message goes.
  auto row = store::GetEmailAttachmentById((*view)["attachments"][0]["id"].get<int64_t>());
  ASSERT_TRUE(row);
  auto kept = ReadFile(row->AttachmentPath);
  ASSERT_TRUE(kept) << row->AttachmentPath;
  EXPECT_EQ(kept->substr(0, 12), "secret notes");

  kez::testing::PushRecorder push;
  DeleteSingleKezEmail(copy, store::GetEmailDir(*store::GetEmailAccountById(account_)), false, push.hub());
  std::vector<fs::path> left;
  for (auto& e : fs::recursive_directory_iterator(root_))
    if (e.is_regular_file()) left.push_back(e.path());
  EXPECT_EQ(left, std::vector<fs::path>{}) << "the message's parts, decrypted or not, went with it";
}

}  // namespace
}  // namespace kez::mailbox
