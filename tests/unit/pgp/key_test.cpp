// Key values: parsing, locking states and their errors, user IDs, description and wiping.
#include <gtest/gtest.h>

#include "pgp/armor.h"
#include "test_keys.h"
#include "util/encoding.h"

namespace kez::pgp {
namespace {

using testing::Alice;
using testing::Bob;
using testing::Must;

TEST(Key, ParsesArmoredBinaryAndBase64Forms) {
  Key k = Must(NewKeyFromArmored(Alice().armored_private));
  EXPECT_TRUE(k.IsPrivate());
  EXPECT_EQ(k.FingerPrint().size(), 40u);
  EXPECT_EQ(k.KeyIdString(), k.FingerPrint().substr(24));
  EXPECT_EQ(k.KeyIdString(), Alice().keyid);
  Key bin = Must(NewKey(k.Serialize()));
  EXPECT_EQ(bin.FingerPrint(), k.FingerPrint());
  Key b64 = Must(NewKeyFromBase64Armored(Base64Encode(Alice().armored_public)));
  EXPECT_FALSE(b64.IsPrivate());
  EXPECT_EQ(b64.FingerPrint(), k.FingerPrint());
}

TEST(Key, ParseErrors) {
  auto none = NewKey("");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "pgp: the key does not contain any entity");
  Key a = Must(NewKeyFromArmored(Alice().armored_public));
  Key b = Must(NewKeyFromArmored(Bob().armored_public));
  auto two = NewKey(a.Serialize() + b.Serialize());
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message, "pgp: the key contains too many entities");
  auto two_armored = NewKeyFromArmored(EncodeArmor(a.Serialize() + b.Serialize(), kPublicKeyBlock, {}));
  ASSERT_FALSE(two_armored);
  EXPECT_EQ(two_armored.error().message, "pgp: the key contains too many entities");
  auto bad64 = NewKeyFromBase64Armored("not*base64!");
  ASSERT_FALSE(bad64);
  EXPECT_EQ(bad64.error().message.find("pgp:"), std::string::npos);  // the decoder's own error
}

TEST(Key, PastedKeyWithLostLineEndsParses) {
  // Our private armor has Version and Comment headers; drop the blank line and use CR line ends.
  std::string t = Alice().armored_private;
  size_t blank = t.find("\n\n");
  t.erase(blank, 1);
  std::string cr = t;
  for (auto& c : cr)
    if (c == '\n') c = '\r';
  for (const std::string& text : {t, cr}) {
    auto k = NewKeyFromArmored(text);
    ASSERT_TRUE(k) << k.error().message;
    EXPECT_EQ(k->KeyIdString(), Alice().keyid);
  }
}

TEST(Key, LockStatesAndErrors) {
  Key locked = Must(NewKeyFromArmored(Alice().armored_private));
  EXPECT_TRUE(*locked.IsLocked());
  EXPECT_FALSE(*locked.IsUnlocked());
  auto relock = locked.Lock("x");
  ASSERT_FALSE(relock);
  EXPECT_EQ(relock.error().message, "pgp: key is not unlocked");
  auto wrong = locked.Unlock("wrong");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "pgp: error in unlocking key: openpgp: invalid data: private key checksum failure");
  Key unlocked = Must(locked.Unlock(Alice().passphrase));
  EXPECT_TRUE(*unlocked.IsUnlocked());
  EXPECT_TRUE(*locked.IsLocked());  // the original stays as it was
  Key pub = Must(NewKeyFromArmored(Alice().armored_public));
  EXPECT_EQ(pub.IsLocked().error().message, "pgp: a public key cannot be locked");
  EXPECT_EQ(pub.IsUnlocked().error().message, "pgp: a public key cannot be unlocked");
  EXPECT_EQ(pub.Lock("x").error().message, "pgp: a public key cannot be unlocked");
}

// Keys made by other tools often carry no passphrase protection at all; such a key is open
// already, so unlocking it needs no passphrase, and every path that uses it takes it; only the
// import, which would keep it as it came, refuses it.
TEST(Key, KeyWithoutProtectionIsOpenToEveryPassphrase) {
  static const Key open = Must(GenerateKey("Open Key", "open@example.org", 2048));
  ASSERT_TRUE(*open.IsUnlocked());
  ASSERT_FALSE(*open.IsLocked());
  for (std::string_view pass : {"", "anything"}) {
    Key u = Must(open.Unlock(pass));
    EXPECT_TRUE(*u.IsUnlocked());
    EXPECT_EQ(u.FingerPrint(), open.FingerPrint());
  }
  std::string armored = open.Armor();
  std::string pub = *open.GetArmoredPublicKey();

  // Import refuses it: whatever the user typed would "open" it, and it would be kept in the
  // clear. A passphrase change locks it under the new passphrase.
  for (std::string_view pass : {"", "typed by the user"}) {
    auto imported = ImportPrivateKey(armored, pass);
    ASSERT_FALSE(imported);
    EXPECT_EQ(imported.error().message, "pgp: the private key is not protected by a passphrase");
  }
  auto changed = ChangePassphrase(armored, "", "new pass");
  ASSERT_TRUE(changed) << changed.error().message;
  Key relocked = Must(NewKeyFromArmored(changed->PrivateKey));
  EXPECT_TRUE(*relocked.IsLocked());
  EXPECT_TRUE(relocked.Unlock("new pass"));
  EXPECT_FALSE(relocked.Unlock(""));

  // It decrypts and signs, and a user-ID change hands it back locked with the passphrase given.
  auto enc = EncryptAndSignString("open text\n", KeyListJson({pub}), armored, "");
  ASSERT_TRUE(enc) << enc.error().message;
  auto dec = DecryptStringWithMultipleKeys(enc->Message, KeyListJson({armored}), KeyListJson({pub}), "");
  ASSERT_TRUE(dec) << dec.error().message;
  EXPECT_EQ(dec->Message, "open text\n");
  EXPECT_TRUE(dec->HasVerifiedSignature);
  auto single = DecryptString(enc->Message, armored, "");
  ASSERT_TRUE(single) << single.error().message;
  EXPECT_EQ(single->Message, "open text\n");
  auto sig = SignCleartextMessageArmored(armored, "", "signed\n");
  ASSERT_TRUE(sig) << sig.error().message;
  auto verified = VerifyCleartextMessageArmored(KeyListJson({pub}), "signed\n", *sig);
  EXPECT_TRUE(verified && *verified);
  auto uids = AddUids(armored, "uid pass", ToJson(std::vector<PGPKeyUid>{{"Other", "", "other@example.org"}}));
  ASSERT_TRUE(uids) << uids.error().message;
  Key with_uid = Must(NewKeyFromArmored(uids->PrivateKey));
  EXPECT_TRUE(*with_uid.IsLocked());
  EXPECT_TRUE(with_uid.Unlock("uid pass"));
}

TEST(Key, EmptyPassphraseStillLocks) {
  Key k = Must(NewKeyFromArmored(Bob().armored_private));
  EXPECT_TRUE(*k.IsLocked());
  Key u = Must(k.Unlock(""));
  EXPECT_TRUE(*u.IsUnlocked());
  EXPECT_FALSE(k.Unlock("something").has_value());
}

TEST(Key, UserIdText) {
  struct Case {
    PGPKeyUid uid;
    std::string text;
  } cases[] = {
      {{"Ann Lee", "", "a@x"}, "Ann Lee <a@x>"},
      {{"Ann Lee", "Work", "a@x"}, "Ann Lee (Work) <a@x>"},
      {{"", "", "a@x"}, "<a@x>"},
      {{"", "c", ""}, "(c)"},
      {{"Ann", "", ""}, "Ann"},
  };
  for (const auto& c : cases) EXPECT_EQ(UserIdText(c.uid), c.text);
  for (const PGPKeyUid& bad : {PGPKeyUid{"a<b", "", "x@y"}, PGPKeyUid{"a", "(c)", ""}, PGPKeyUid{"a", "", "x>y"},
                               PGPKeyUid{std::string("a\0b", 3), "", ""}})
    EXPECT_EQ(ValidateUid(bad).error().message,
              "openpgp: invalid argument: user id field contained invalid characters");
}

TEST(Key, AddRemoveAndSyncUids) {
  const auto& a = Alice();
  Key k = Must(NewKeyFromArmored(a.armored_private));
  Key added = Must(k.AddUids(a.passphrase, {{"Alice Work", "", "alice@work.example"}, {"Al", "c", "al@x.example"}}));
  EXPECT_TRUE(*added.IsLocked());
  auto emails = added.GetUidEmails();
  std::sort(emails.begin(), emails.end());
  EXPECT_EQ(emails, (std::vector<std::string>{"al@x.example", "alice@example.org", "alice@work.example"}));
  EXPECT_EQ(k.GetUidEmails().size(), 1u);  // the caller's key is unchanged

  // Same text again replaces the identity rather than adding a second one.
  Key same = Must(added.AddUids(a.passphrase, {{"Alice Work", "", "alice@work.example"}}));
  EXPECT_EQ(same.GetUidEmails().size(), 3u);

  auto bad = k.AddUids(a.passphrase, {{"A<b", "", "x@y"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "openpgp: invalid argument: user id field contained invalid characters");

  Key case_differs = Must(added.RemoveUids(a.passphrase, {{"", "", "ALICE@WORK.EXAMPLE"}}));
  EXPECT_EQ(case_differs.GetUidEmails().size(), 3u);
  Key removed = Must(added.RemoveUids(a.passphrase, {{"ignored", "ignored", "alice@work.example"}}));
  EXPECT_EQ(removed.GetUidEmails().size(), 2u);

  auto all_gone = k.RemoveUids(a.passphrase, {{"", "", "alice@example.org"}});
  ASSERT_FALSE(all_gone);
  EXPECT_EQ(all_gone.error().message, "openpgp: invalid data: entity without any identities");

  Key synced = Must(added.SyncUids(a.passphrase, {{"New", "", "new@x.example"}},
                                   {{"", "", "al@x.example"}, {"", "", "alice@work.example"}}));
  emails = synced.GetUidEmails();
  std::sort(emails.begin(), emails.end());
  EXPECT_EQ(emails, (std::vector<std::string>{"alice@example.org", "new@x.example"}));

  auto wrong = k.AddUids("wrong", {{"X", "", "x@y"}});
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().message.starts_with("pgp: error in unlocking key: "));
}

TEST(Key, KeyPairMapAndPublicArmor) {
  Key k = Must(NewKeyFromArmored(Alice().armored_private));
  auto m = k.GetPGPKeyPairMap();
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["KeyId"], k.KeyIdString());
  EXPECT_EQ((*m)["Fingerprint"], k.FingerPrint());
  EXPECT_EQ((*m)["UidEmails"], "[\"alice@example.org\"]");
  EXPECT_TRUE((*m)["PublicKey"].starts_with("-----BEGIN PGP PUBLIC KEY BLOCK-----\n\n"));
  EXPECT_TRUE((*m)["PrivateKey"].starts_with("-----BEGIN PGP PRIVATE KEY BLOCK-----\nVersion: "));
  Key pub = Must(NewKeyFromArmored((*m)["PublicKey"]));
  EXPECT_FALSE(pub.IsPrivate());
  EXPECT_EQ((*pub.GetPGPKeyPairMap())["PrivateKey"], "");
  EXPECT_FALSE(k.IsExpired());
}

TEST(Key, ClearPrivateParamsLeavesPublicKey) {
  Key k = Must(NewKeyFromArmored(Alice().armored_private));
  Key u = Must(k.Unlock(Alice().passphrase));
  EXPECT_TRUE(u.ClearPrivateParams());
  EXPECT_FALSE(u.IsPrivate());
  EXPECT_EQ(u.FingerPrint(), k.FingerPrint());
  Key back = Must(NewKey(u.Serialize()));
  EXPECT_FALSE(back.IsPrivate());
  EXPECT_FALSE(u.ClearPrivateParams());
}

}  // namespace
}  // namespace kez::pgp
