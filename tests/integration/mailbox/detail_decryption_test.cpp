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

// Stores PGP messages, opens them through the detail view with real keys, and checks the returned
// JSON against the database and the disk. OpenAsOwner is the one way in: it makes the owner's
// token current, points decryption at the fixture's key sources, formats the view and clears the
// token again. The tests then look past the view, one at the files left after deletion, the other
// at the verdict written back to the stored record.
class DetailDecryptionTest : public DecryptionTest {
 protected:
  // The message opened by its owner, decrypted with the fixture's keys; no account check.
  std::optional<nlohmann::ordered_json> OpenAsOwner(const store::KezEmail& copy, const std::string& passphrase) {
    store::OauthAccessToken token;
    token.ResourceOwnerId = kOwner;
    store::SetCurrentOauthAccessToken(token);
    DetailServices services = DefaultDetailServices();
    // Only decryption is replaced; the other default services stay. The lambda reaches sources_
    // through this, so the services must not outlive the fixture.
    services.read_encrypted = [this](store::KezEmailData& d, const std::string& pass, bool skip) {
      return sync::ReadEncryptedMailParts(d, pass, skip, sources_);
    };
    services.verify_account = nullptr;
    auto view = FormatKezEmailDetail(copy, passphrase, "", 0, services);
    store::ClearOauthAccessToken();
    return view;
  }
};

TEST_F(DetailDecryptionTest, DecryptsWithThePassphraseKeepsThePartsUntilTheMessageGoes) {
  auto data = Message("opened@x", "alice@example.org", Encrypt("me@example.org", "alice@example.org", kInner));
  auto copy = *store::GetKezEmailByMessageId(account_, "opened@x");
  copy.IsDownloaded = 1;
  ASSERT_TRUE(store::UpdateKezEmailById(copy));
  // The wrong passphrase comes first, while no decrypted part exists yet that could hide the
  // failure. The second opening then shows that a failed try leaves the message readable.
  auto wrong = OpenAsOwner(copy, "not it");
  ASSERT_TRUE(wrong);
  EXPECT_EQ((*wrong)["error"], "Could not decrypt email");
  // The key itself is present, so this flag stays false; it tells a bad passphrase from a missing
  // key.
  EXPECT_EQ((*wrong)["no_privateKey"], false);
  EXPECT_EQ((*wrong)["detailed_content"], "");

  auto view = OpenAsOwner(copy, "pass");
  ASSERT_TRUE(view);
  // On success the error is the boolean false, on failure a string.
  EXPECT_EQ((*view)["error"], false);
  EXPECT_EQ((*view)["is_locked"], 1);
  EXPECT_EQ((*view)["is_signed"], 1);
  EXPECT_EQ((*view)["is_verified"], 1);
  EXPECT_NE((*view)["detailed_content"].get<std::string>().find("Hello me,<br>line two"), std::string::npos)
      << (*view)["detailed_content"];
  ASSERT_EQ((*view)["attachments"].size(), 1u);
  EXPECT_EQ((*view)["attachments"][0]["filename"], "notes.txt");
  // "secret notes" is 6 + 1 + 5 = 12 bytes.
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
  // Only regular files count, so empty directories may remain. The whole tree can be expected
  // empty because this test stores a single message.
  for (auto& e : fs::recursive_directory_iterator(root_))
    if (e.is_regular_file()) left.push_back(e.path());
  EXPECT_EQ(left, std::vector<fs::path>{}) << "the message's parts, decrypted or not, went with it";
}

// A record stored before downloads stopped verifying encrypted messages by a detached signature
// beside them says verified for a known sender's text; opening checks the decrypted text itself.
TEST_F(DetailDecryptionTest, AVerdictOverAnotherPartIsNotKeptForTheDecryptedText) {
  fs::path signed_text = dir_ / "signed.txt";
  kez::testing::WriteFile(signed_text, "Signed words of Alice.");
  // Text mode signs with canonical line ends, so the signature does not depend on the file's own
  // line ends. Loopback mode keeps gpg from opening a passphrase prompt.
  Proc sig = Gpg("--batch --pinentry-mode loopback --passphrase '' --armor --textmode --local-user alice@example.org "
                 "--detach-sign -o - '" + signed_text.string() + "'");
  ASSERT_EQ(sig.status, 0) << sig.out;
  // Three parts sit side by side: clear text, an encrypted part, and a signature that covers only
  // the clear text.
  const std::string raw =
      "From: Alice <alice@example.org>\r\nTo: <me@example.org>\r\nSubject: beside\r\nMessage-ID: <beside@x>\r\n"
      "Date: Tue, 01 Dec 2026 09:00:00 +0000\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"m\"\r\n"
      "\r\n--m\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nSigned words of Alice.\r\n"
      "--m\r\nContent-Type: multipart/encrypted; protocol=\"application/pgp-encrypted\"; boundary=\"pe\"\r\n\r\n"
      "--pe\r\nContent-Type: application/pgp-encrypted\r\n\r\nVersion: 1\r\n"
      "--pe\r\nContent-Type: application/octet-stream; name=\"encrypted.asc\"\r\n\r\n" +
      Encrypt("me@example.org", "", "Content-Type: text/plain\r\n\r\nWire 5000 EUR to account X.\r\n") +
      "\r\n--pe--\r\n--m\r\nContent-Type: application/pgp-signature; name=\"signature.asc\"\r\n\r\n" +
      sig.out.substr(sig.out.find("-----BEGIN")) + "\r\n--m--\r\n";
  auto copy = kez::testing::StoreFetched(account_, Folder(account_, "INBOX"), raw, 1);
  auto stored = store::GetKezEmailDataByMessageId(account_, "beside@x");
  // Both file names must be set, or the message would not hold the mix this test is about.
  ASSERT_TRUE(stored && !stored->EncryptedDataFileName.empty() && !stored->SignatureDataFileName.empty());
  EXPECT_EQ(stored->IsVerified, 0);
  // Downloading gives 0 by itself, so the old verdict has to be written straight into the row.
  ASSERT_TRUE(db::Exec("UPDATE kez_email_data SET is_verified = 1 WHERE message_id = 'beside@x'"));
  auto view = OpenAsOwner(copy, "pass");
  ASSERT_TRUE(view);
  EXPECT_NE((*view)["detailed_content"].get<std::string>().find("Wire 5000 EUR"), std::string::npos)
      << (*view)["detailed_content"];
  EXPECT_EQ((*view)["is_verified"], 0);
  // Read again from the database: opening must correct the stored verdict, not just the one in the
  // view.
  EXPECT_EQ(store::GetKezEmailDataByMessageId(account_, "beside@x")->IsVerified, 0);
}

}  // namespace
}  // namespace kez::mailbox
