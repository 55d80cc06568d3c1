// Key values: parsing, locking states and their errors, user IDs, description and wiping.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "pgp/armor.h"
#include "support/fake_clock.h"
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

// The packets of a binary key, whole (header and body), in their order.
std::vector<std::string> PacketsOf(const std::string& data) {
  std::vector<std::string> out;
  auto byte = [&](size_t at) { return static_cast<size_t>(static_cast<unsigned char>(data.at(at))); };
  for (size_t at = 0; at < data.size();) {
    size_t head = 0, length = 0;
    if (byte(at) & 0x40) {  // new format
      const size_t first = byte(at + 1);
      if (first < 192) head = 2, length = first;
      else if (first < 224) head = 3, length = ((first - 192) << 8) + byte(at + 2) + 192;
      else if (first == 255) head = 6, length = (byte(at + 2) << 24) | (byte(at + 3) << 16) | (byte(at + 4) << 8) | byte(at + 5);
      else ADD_FAILURE() << "a partial length";
    } else {  // old format
      switch (byte(at) & 3) {
        case 0: head = 2, length = byte(at + 1); break;
        case 1: head = 3, length = (byte(at + 1) << 8) | byte(at + 2); break;
        case 2: head = 5, length = (byte(at + 1) << 24) | (byte(at + 2) << 16) | (byte(at + 3) << 8) | byte(at + 4); break;
        default: ADD_FAILURE() << "an indeterminate length";
      }
    }
    if (head == 0) return out;
    out.push_back(data.substr(at, head + length));
    at += head + length;
  }
  return out;
}
int TagOf(const std::string& packet) {
  const auto first = static_cast<unsigned char>(packet.at(0));
  return (first & 0x40) ? (first & 0x3f) : ((first >> 2) & 0x0f);
}

// The same key as another tool writes it: its user ids (each with its signatures) in the reverse
// order, and a trust packet after every signature, as a keyring export with its trust carries.
std::string InAnotherOrder(const std::string& armored) {
  Key key = Must(NewKeyFromArmored(armored));
  std::vector<std::vector<std::string>> blocks;
  for (const auto& packet : PacketsOf(*key.PublicData())) {
    if (TagOf(packet) != 2 || blocks.empty()) blocks.emplace_back();
    blocks.back().push_back(packet);
    if (TagOf(packet) == 2) blocks.back().push_back(std::string("\xcc\x02\x00\x00", 4));
  }
  auto first_uid = std::find_if(blocks.begin(), blocks.end(), [](const auto& b) { return TagOf(b[0]) == 13; });
  auto past_uids = std::find_if(first_uid, blocks.end(), [](const auto& b) { return TagOf(b[0]) != 13; });
  std::reverse(first_uid, past_uids);
  std::string out;
  for (const auto& b : blocks)
    for (const auto& packet : b) out += packet;
  return EncodeArmor(out, kPublicKeyBlock, {{"Comment", "another tool"}});
}

// Two texts of one key are compared by the packets they hold, as a set: another order, armor
// headers and trust packets do not count; a user id more, or a signature more, is a text that
// adds; a text of another key is never the same.
// Two texts hold the same key with the same packets where neither adds to the other.
bool HoldTheSame(const std::string& a, const std::string& b) {
  auto forth = KeyTextAdds(a, b), back = KeyTextAdds(b, a);
  return forth && back && !*forth && !*back;
}

TEST(KeyText, ComparedByThePacketsTheyHold) {
  const auto& a = Alice();
  auto more_pair = AddUids(a.armored_private, a.passphrase, ToJson(std::vector<PGPKeyUid>{{"Second", "", "second@example.org"}}));
  ASSERT_TRUE(more_pair) << more_pair.error().message;
  const std::string base = a.armored_public, more = more_pair->PublicKey, reordered = InAnotherOrder(more);
  ASSERT_NE(*Must(NewKeyFromArmored(reordered)).PublicData(), *Must(NewKeyFromArmored(more)).PublicData())
      << "the order of the packets is kept by an import alone";
  // The second user id signed anew an hour later, its earlier self-signature dropped (as a renewal
  // in gpg drops the one it supersedes).
  auto later = std::make_shared<FakeClock>(std::chrono::system_clock::now() + std::chrono::hours(1));
  SetClock(later);
  auto resigned_pair = AddUids(more_pair->PrivateKey, a.passphrase, ToJson(std::vector<PGPKeyUid>{{"Second", "", "second@example.org"}}));
  SetClock(nullptr);
  ASSERT_TRUE(resigned_pair) << resigned_pair.error().message;
  const std::string resigned = resigned_pair->PublicKey;
  struct Case {
    const char* name;
    std::string held, brought;
    bool adds, same;
  };
  const std::vector<Case> cases = {
      {"the same text", more, more, false, true},
      {"the same packets in another order, with trust packets", more, reordered, false, true},
      {"the other way round", reordered, more, false, true},
      {"the private key's public half", more, more_pair->PrivateKey, false, true},
      {"a user id more", base, reordered, true, false},
      {"a user id fewer", reordered, base, false, false},
      {"another key", more, Bob().armored_public, true, false},
      {"a newer self-signature", more, resigned, true, false},
      {"an older text, its self-signature superseded", resigned, reordered, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto adds = KeyTextAdds(c.held, c.brought);
    ASSERT_TRUE(adds) << adds.error().message;
    EXPECT_EQ(*adds, c.adds);
    EXPECT_EQ(HoldTheSame(c.held, c.brought), c.same);
  }
  EXPECT_FALSE(KeyTextAdds(more, "no key"));
  EXPECT_FALSE(KeyTextAdds("no key", "no key"));

  // Merged, a text holds every packet of both; a text holding them all is kept as given.
  auto merged = MergeKeyTexts(base, reordered);
  ASSERT_TRUE(merged) << merged.error().message;
  EXPECT_TRUE(merged->Adds && merged->Changed);
  EXPECT_EQ(merged->Text, reordered);
  auto older = MergeKeyTexts(more, base);
  ASSERT_TRUE(older) << older.error().message;
  EXPECT_FALSE(older->Adds || older->Changed);
  EXPECT_TRUE(HoldTheSame(older->Text, more));
  // A user id the user took off leaves the merged text, whichever text still holds it.
  auto dropped = MergeKeyTexts(more, base, {"second@example.org"});
  ASSERT_TRUE(dropped) << dropped.error().message;
  EXPECT_FALSE(dropped->Adds);
  EXPECT_TRUE(dropped->Changed);
  EXPECT_TRUE(HoldTheSame(dropped->Text, base));
  EXPECT_FALSE(MergeKeyTexts(more, Bob().armored_public));

  // The address taken off is compared whole with the address a user id names: user ids of other
  // addresses that contain it, or the bare address written without brackets (no address named),
  // stay in the merge, whichever text brings them.
  auto crowded_pair = AddUids(more_pair->PrivateKey, a.passphrase,
                              ToJson(std::vector<PGPKeyUid>{{"", "", "second@example.org"},
                                                            {"Other", "", "asecond@example.org"},
                                                            {"Other", "", "second@example.org.test"},
                                                            {"Other", "", "x.second@example.org"},
                                                            {"second@example.org", "", ""}}));
  ASSERT_TRUE(crowded_pair) << crowded_pair.error().message;
  const std::string crowded = crowded_pair->PublicKey;
  const std::vector<std::string> others = {"Other <asecond@example.org>", "Other <second@example.org.test>",
                                           "Other <x.second@example.org>", "second@example.org"};
  auto user_ids = [](const std::string& text) {
    auto ids = Must(NewKeyFromArmored(text)).UserIds();
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  struct Drop {
    const char* name;
    std::string held, brought;
    std::vector<std::string> taken_off;
    std::vector<std::string> kept;  // besides the key's first user id
  };
  std::vector<std::string> all = others;
  all.insert(all.end(), {"<second@example.org>", "Second <second@example.org>"});
  const std::vector<Drop> drops = {
      {"the row holds them all", crowded, base, {"second@example.org"}, others},
      {"the text brought holds them all", base, crowded, {"second@example.org"}, others},
      {"an address that only ends like one", crowded, more, {"example.org"}, all},
      {"a part of an address", crowded, more, {"second@example"}, all},
  };
  const std::string first = Must(NewKeyFromArmored(base)).UserIds().at(0);
  for (const auto& d : drops) {
    SCOPED_TRACE(d.name);
    auto merge = MergeKeyTexts(d.held, d.brought, d.taken_off);
    ASSERT_TRUE(merge) << merge.error().message;
    std::vector<std::string> want = d.kept;
    want.push_back(first);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(user_ids(merge->Text), want);
  }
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
