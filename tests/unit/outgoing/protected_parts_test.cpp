// The shared pieces of the protected roads: recipient sorting and key lists, the files the
// service receives, the password part, the stored passphrase and a parent's recovered password.
#include "outgoing/protected_parts.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "crypto/pgp_key.h"
#include "pgp/helper.h"
#include "store/email_attachment.h"
#include "support/captured_log.h"
#include "support/mail_store_fixture.h"
#include "util/encoding.h"

namespace kez::outgoing {
namespace {

struct TestKey {
  std::string pub, priv;
};
// The RSA key pair is generated on first use and then shared, since generation is slow. A lambda
// that returns a value cannot use ASSERT, so a failure is recorded with EXPECT and yields empty
// keys.
const TestKey& RecipientKey() {
  static const TestKey k = [] {
    auto m = pgp::helper::GenerateKey(pgp::ToJson(std::vector<pgp::PGPKeyUid>{{"Rita", "", "rita@r.org"}}), "rita pass",
                                      "rsa", 2048);
    EXPECT_TRUE(m) << (m ? "" : m.error().message);
    return m ? TestKey{(*m)["PublicKey"], (*m)["PrivateKey"]} : TestKey{};
  }();
  return k;
}

// Both recipients have a key and differ in the leading flag, which decides between the verified
// and unverified lists.
const EmailRecipientInfo kVerified{true, "V-KEY", "api"};
const EmailRecipientInfo kLocal{false, "L-KEY", "local"};

TEST(SortRecipients, SortsByKindAndCollectsKeysByPolicy) {
  const RecipientInfoMap infos = {{"v@x.org", kVerified}, {"l@x.org", kLocal}, {"n@x.org", {}}};
  struct Row {
    const char* name;
    std::string to, cc, bcc;
    KeyPolicy policy;
    // The three slots are indexed by kTo, kCc and kBcc.
    std::array<std::vector<std::string>, 3> verified, unverified;
    std::vector<std::string> keys;
  };
  const std::vector<Row> rows = {
      {"keyed recipients, verified or not", "v@x.org,l@x.org,n@x.org", "", "", KeyPolicy::Keyed,
       {{{"v@x.org"}, {}, {}}}, {{{"l@x.org", "n@x.org"}, {}, {}}}, {"SENDER", "V-KEY", "L-KEY"}},
      {"every address, empty entries kept", "n@x.org", "l@x.org", "v@x.org", KeyPolicy::EveryAddress,
       {{{}, {}, {"v@x.org"}}}, {{{"n@x.org"}, {"l@x.org"}, {}}}, {"SENDER", "", "L-KEY", "V-KEY"}},
      {"verified only", "l@x.org,v@x.org", "v@x.org", "", KeyPolicy::VerifiedOnly, {{{"v@x.org"}, {"v@x.org"}, {}}},
       {{{"l@x.org"}, {}, {}}}, {"SENDER", "V-KEY", "V-KEY"}},
      {"no recipients", "", "", "", KeyPolicy::Keyed, {}, {}, {"SENDER"}},
      {"not trimmed; unknown and empty parts count as unverified", "v@x.org, l@x.org,", "", "", KeyPolicy::Keyed,
       {{{"v@x.org"}, {}, {}}}, {{{" l@x.org", ""}, {}, {}}}, {"SENDER", "V-KEY"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto s = SortRecipients(row.to, row.cc, row.bcc, infos, "SENDER", row.policy);
    EXPECT_EQ(s.Verified, row.verified);
    EXPECT_EQ(s.Unverified, row.unverified);
    EXPECT_EQ(s.Keys, row.keys);
    bool any = !row.verified[0].empty() || !row.verified[1].empty() || !row.verified[2].empty();
    EXPECT_EQ(s.HasVerifiedRecipient(), any);
    for (size_t kind : {kTo, kCc, kBcc}) {
      auto copy = row.verified[kind];
      copy.insert(copy.end(), row.unverified[kind].begin(), row.unverified[kind].end());
      EXPECT_EQ(s.CopyRecipients(kind), copy) << kind;
    }
  }

  auto s = SortRecipients("l@x.org", "", "v@x.org", infos, "SENDER", KeyPolicy::Keyed);
  auto recipients = s.ServiceRecipients();
  // The three lists can be absent, so their presence is asserted before they are dereferenced.
  ASSERT_TRUE(recipients.To && recipients.Cc && recipients.Bcc);
  ASSERT_EQ(recipients.To->size(), 1u);
  EXPECT_EQ((*recipients.To)[0].Email, "l@x.org");
  EXPECT_EQ((*recipients.To)[0].Name, "");
  EXPECT_TRUE(recipients.Cc->empty()) << "an empty list is present, not missing";
  EXPECT_EQ(recipients.Verified.Bcc, std::vector<std::string>{"v@x.org"});
  EXPECT_EQ(recipients.Verified.To, std::vector<std::string>{});
  // Each key is base64-encoded on its own, in the order sender, To, Bcc. Comparing parsed JSON
  // keeps the test independent of spacing.
  EXPECT_EQ(nlohmann::json::parse(s.KeyListJson()),
            (nlohmann::json{Base64Encode("SENDER"), Base64Encode("L-KEY"), Base64Encode("V-KEY")}));
}

// The 32 digest bytes become 64 hex digits. An empty passphrase is hashed like any other value and
// is not refused here.
TEST(PassphraseDigest, IsLowerCaseHexSha256) {
  EXPECT_EQ(PassphraseDigest("abc"), "ba7636373b41d9e2f21ad155e806639ad2ece9a3b7841b1c721466f4d865d212");
  EXPECT_EQ(PassphraseDigest(""), "e3b021cf675f0899c37facfd21ee4521f41936ef885fcc8988be15649731e707");
}

TEST(WipeString, OverwritesAndEmpties) {
  std::string s(100, 'x');
  // Shrinking to 3 changes the length but not the storage, so the string being wiped has far more
  // capacity than size.
  s.resize(3);
  WipeString(s);
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(s.c_str()[0], '\0');
  SecretText a(std::string("secret"));
  // Moving must empty the source, so that the secret is held by one object at a time.
  SecretText b(std::move(a));
  EXPECT_EQ(b.view(), "secret");
  EXPECT_TRUE(a.view().empty());  // NOLINT(bugprone-use-after-move): the source is wiped
}

class ProtectedPartsTest : public store::testing::MailStoreTest {
 protected:
  void RegisterMoreTables() override { ASSERT_TRUE(crypto::RegisterPgpKeyTable()); }
  // A fatal failure in the base SetUp returns only from that function, so it has to be checked
  // before going on.
  void SetUp() override {
    MailStoreTest::SetUp();
    if (HasFatalFailure()) return;
    // This is a free function and its setting does not belong to the fixture, so it is set again
    // before each test to give them all the same start.
    crypto::SetPasswordKeyPassphrase("");
  }
  // Binary mode keeps the bytes as given, and the temporary stream is closed at the end of its
  // statement, so the data is written before the path is returned.
  std::string WriteFile(const std::string& name, const std::string& data) {
    auto path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }
  // Uploads belong to user 7, the owner the tests below ask for. The returned row supplies the Id
  // that goes into id lists and body links.
  store::EmailAttachment Upload(const std::string& name, const std::string& path, const std::string& cid) {
    store::EmailAttachment a;
    a.FileName = name;
    a.AttachmentPath = path;
    a.XAttachmentId = cid;
    a.KezUserId = 7;
    EXPECT_TRUE(store::AddEmailAttachment(a));
    return a;
  }
  void PrivateKey(int kez_user, const std::string& content, int active) {
    crypto::PgpKey k;
    k.PgpKeyKezUserId = kez_user;
    k.KeyType = "private";
    k.Purpose = "email";
    k.Content = content;
    k.IsActive = active;
    ASSERT_TRUE(crypto::AddPgpKey(k));
  }
};

TEST_F(ProtectedPartsTest, ServiceFilesAreReadWholeEncodedAndLinkedByContentId) {
  // The explicit length of 4 is needed because the data contains a zero byte, at which a plain
  // literal would end.
  auto a = Upload("a.bin", WriteFile("a.bin", std::string("\xFB\xFF\x00z", 4)), "f_aaa");
  auto b = Upload("b.txt", WriteFile("b.txt", "bee"), "ii_bbb");
  const auto files = UploadedFiles(std::to_string(a.Id) + ",x,999," + std::to_string(b.Id), 7);
  ASSERT_EQ(files.size(), 2u) << "a part that is no number and an id without a row are skipped";
  EXPECT_TRUE(UploadedFiles(std::to_string(a.Id), 8).empty()) << "another user's upload is never sent";
  // The 7 here is the image's own id, matched by the signature link in the body; it has nothing to
  // do with user 7.
  const std::vector<MessageFile> images = {{7, "sig.png", WriteFile("sig.png", "PNG"), "f_sig", true}};

  // The text "attachment/download/" also occurs inside "signature_attachment/download/", so the
  // replacement must keep the two kinds of id apart. The last link is an href, which shows that
  // links are rewritten as well as image sources.
  const std::string body = "<img src=\"attachment/download/" + std::to_string(a.Id) +
                           "\"><img src=\"signature_attachment/download/7\"><a href=\"attachment/download/" +
                           std::to_string(b.Id) + "\">";
  // The caller supplies the encoding as a function over the file's bytes, which lets the same
  // builder serve different ways of sealing.
  auto built = BuildServiceFiles("Road", body, files, images,
                                 [](std::string_view bytes) -> Result<std::string> { return UrlSafeBase64Encode(bytes); });
  ASSERT_TRUE(built) << built.error().message;
  EXPECT_EQ(built->Body, "<img src=\"cid:f_aaa\"><img src=\"cid:f_sig\"><a href=\"cid:ii_bbb\">");
  // Entries follow the input order, uploads first and then images.
  ASSERT_EQ(built->Entries.size(), 3u);
  EXPECT_EQ(built->Entries[0].Filename, "a.bin");
  // The bytes FB FF 00 7A give "-_8Aeg==": the first two characters would be "+/" in standard
  // base64, so this shows the URL-safe alphabet, with padding kept.
  EXPECT_EQ(built->Entries[0].Content, "-_8Aeg==");
  EXPECT_EQ(built->Entries[0].Identifier, "f_aaa");
  EXPECT_EQ(built->Entries[1].Filename, "b.txt");
  EXPECT_EQ(built->Entries[2].Identifier, "f_sig");

  // A file that is gone fails the whole build; an encoder failure comes back as a crypto error.
  auto gone = Upload("gone", (dir_ / "missing").string(), "f_gone");
  auto missing = BuildServiceFiles("Road", body, UploadedFiles(std::to_string(gone.Id), 7), {},
                                   [](std::string_view b) -> Result<std::string> { return std::string(b); });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Attachment read error.");
  EXPECT_EQ(missing.error().kind, ErrorKind::Io);
  // No uploads are passed, so the one image reaches the failing encoder; its message is kept while
  // the kind becomes Crypto.
  auto refused = BuildServiceFiles("Road", body, {}, images,
                                   [](std::string_view) -> Result<std::string> { return Fail("sealing broke"); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::Crypto);
  EXPECT_EQ(refused.error().message, "sealing broke");
}

TEST_F(ProtectedPartsTest, PasswordPartOpensForTheRecipientAndAnEmptyPasswordIsRefused) {
  const std::string keys = pgp::KeyListJson({RecipientKey().pub});
  auto part = MakePasswordPart("open sesame", keys);
  ASSERT_TRUE(part) << part.error().message;
  EXPECT_TRUE(part->Armored.starts_with("-----BEGIN PGP MESSAGE-----"));
  EXPECT_TRUE(part->AttachmentId.starts_with("f_"));
  // Decrypting with the recipient's private key proves the round trip, which the armor header
  // alone would not.
  auto opened = pgp::DecryptString(part->Armored, RecipientKey().priv, "rita pass");
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(opened->Message, "open sesame");
  // The service entry and the message attachment below are two views of one part: both must carry
  // the same armored text and file name, and the entry also repeats the part's id.
  auto entry = part->ServiceEntry();
  EXPECT_EQ(entry.Filename, "message2.enc");
  EXPECT_EQ(entry.Content, part->Armored);
  EXPECT_EQ(entry.Identifier, part->AttachmentId);
  auto attachment = part->MessageAttachment();
  EXPECT_EQ(attachment.DisplayName, "message2.enc");
  EXPECT_FALSE(attachment.Inline);
  EXPECT_EQ(attachment.Data, part->Armored);

  // An empty password gets its own message, so callers can tell it from an encryption failure.
  auto empty = MakePasswordPart("", keys);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, kEmptyMessagePassword);
  EXPECT_FALSE(MakePasswordPart("pw", pgp::KeyListJson({""}))) << "an empty key cannot be encrypted to";
}

TEST_F(ProtectedPartsTest, StoredPassphraseHoldsOnlyTheEncryptedDigest) {
  store::KezUser user;
  user.KezId = 7;
  user.PrimaryEmailAddress = "me@own.org";
  ASSERT_TRUE(store::AddKezUser(user));
  // The key pair must exist before the field is made, since the digest is encrypted for user 7's
  // own key.
  ASSERT_TRUE(crypto::GeneratePgpKeyForPassword(7, 2048));
  auto stored = StoredPassphraseField(7, "hunter22");
  ASSERT_TRUE(stored) << stored.error().message;
  // The field is base64 around an armored PGP message, so it is unwrapped in two steps: decode,
  // then decrypt.
  auto armored = Base64DecodeStrict(*stored, Base64Form{});
  ASSERT_TRUE(armored) << "standard padded base64";
  EXPECT_TRUE(armored->starts_with("-----BEGIN PGP MESSAGE-----"));
  // The digest must not be readable in the stored text.
  EXPECT_EQ(stored->find(PassphraseDigest("hunter22")), std::string::npos);
  auto opened = OpenStoredPassphraseField(7, *stored);
  ASSERT_TRUE(opened) << opened.error().message;
  // Opening yields the SHA-256 digest and not "hunter22" itself, so the passphrase cannot be read
  // back from the field.
  EXPECT_EQ(*opened, PassphraseDigest("hunter22"));
  // The "*" is outside the base64 alphabet, so this input is no valid encoding.
  EXPECT_FALSE(OpenStoredPassphraseField(7, "not*base64"));
  EXPECT_FALSE(OpenStoredPassphraseField(8, *stored)) << "another user's key pair cannot open it";
}

TEST_F(ProtectedPartsTest, ParentPasswordIsRecoveredWithTheUsersPrivateKeys) {
  auto sealed = pgp::EncryptString("parent pw", pgp::KeyListJson({RecipientKey().pub}));
  ASSERT_TRUE(sealed);
  store::KezEmailData parent;
  // The parent holds only the path of the encrypted password file, so recovery has to read it from
  // disk before decrypting.
  parent.PasswordDataFileName = WriteFile("p_message2.enc", sealed->Message);

  // No private e-mail key yet.
  auto none = RecoverParentPassword(parent, 7, "rita pass");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "No private key exist");

  // The stored key matches the public key used for sealing, and "rita pass" is the passphrase that
  // unlocks it.
  PrivateKey(7, RecipientKey().priv, 1);
  auto ok = RecoverParentPassword(parent, 7, "rita pass");
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->view(), "parent pw");
  EXPECT_FALSE(RecoverParentPassword(parent, 7, "wrong pass")) << "the decryption error comes back";
  EXPECT_FALSE(RecoverParentPassword(parent, 9, "rita pass")) << "another user's keys are not used";

  // The log is attached only now, so nothing logged by the calls above can enter the count.
  auto log = std::make_shared<kez::testing::CapturedLog>();
  ASSERT_TRUE(log::Attach("parts-test", log));
  // Two ways to have no readable file: no name set at all, and a name whose file does not exist.
  // User 7's key and passphrase are right in both, so only the file can be at fault.
  store::KezEmailData no_file;
  EXPECT_FALSE(RecoverParentPassword(no_file, 7, "rita pass"));
  store::KezEmailData gone;
  gone.PasswordDataFileName = (dir_ / "gone.enc").string();
  EXPECT_FALSE(RecoverParentPassword(gone, 7, "rita pass"));
  log::Detach("parts-test");
  size_t logged = 0;
  // Only lines with this prefix are counted, so other log output does not disturb the result; one
  // line per failed call makes 2.
  for (const auto& l : log->Lines()) logged += l.starts_with("[E] password file read error") ? 1 : 0;
  EXPECT_EQ(logged, 2u);
}

}  // namespace
}  // namespace kez::outgoing
