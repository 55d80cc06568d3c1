// Keys kept between calls: a second call with the same key and passphrase does not unlock again,
// a wrong passphrase never rides on a kept key, kept keys go after their lifetime and when
// forgotten (a passphrase change forgets them), and public key lists are parsed once.
#include <gtest/gtest.h>

#include <chrono>

#include "pgp/ffi_cache.h"
#include "pgp/helper.h"
#include "pgp/key_cache.h"
#include "support/fake_clock.h"
#include "test_keys.h"

namespace kez::pgp {
namespace {

using namespace std::chrono_literals;
using testing::Alice;
using testing::Bob;

class KeyCache : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<FakeClock>();
    clock_->SetUnix(1800000000);
    // Keys are made before the clock is set, so they exist at every time the tests use.
    (void)Alice();
    (void)Bob();
    SetClock(clock_);
    SetUnlockedKeyLifetime(kDefaultUnlockedKeyLifetime);
    ForgetUnlockedKeys();
  }
  void TearDown() override {
    SetUnlockedKeyLifetime(kDefaultUnlockedKeyLifetime);
    ForgetUnlockedKeys();
    SetClock(nullptr);
  }
  // Encrypts `text` to Alice, signed by Bob.
  std::string ToAlice(const std::string& text) {
    auto enc = EncryptAndSignString(text, KeyListJson({Alice().armored_public}), Bob().armored_private, "");
    EXPECT_TRUE(enc) << enc.error().message;
    return enc ? enc->Message : "";
  }
  std::string Decrypt(const std::string& msg, const std::string& passphrase) {
    auto dec = DecryptString(msg, Alice().armored_private, passphrase);
    return dec ? dec->Message : "error: " + dec.error().message;
  }
  uint64_t Unlocks() { return GetKeyCacheStats().unlocks; }
  std::shared_ptr<FakeClock> clock_;
};

TEST_F(KeyCache, SecondUseOfAKeyDoesNotUnlockAgain) {
  std::string msg = ToAlice("first");
  uint64_t before = Unlocks();
  uint64_t hits = GetKeyCacheStats().unlock_hits;
  EXPECT_EQ(Decrypt(msg, Alice().passphrase), "first");
  EXPECT_EQ(Unlocks(), before + 1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Decrypt(msg, Alice().passphrase), "first");
  EXPECT_EQ(Unlocks(), before + 1);
  EXPECT_EQ(GetKeyCacheStats().unlock_hits, hits + 3);

  // The same key in the other forms the entry points take is served from the cache too, each
  // form once.
  std::string list = KeyListJson({Alice().armored_private});
  for (int i = 0; i < 2; ++i) {
    auto dec = DecryptStringWithMultipleKeys(msg, list, KeyListJson({Bob().armored_public}), Alice().passphrase);
    ASSERT_TRUE(dec) << dec.error().message;
    EXPECT_EQ(dec->Message, "first");
    EXPECT_TRUE(dec->HasVerifiedSignature);
  }
  EXPECT_EQ(Unlocks(), before + 2);

  // A signer's key is kept the same way: the second message costs no unlock of Bob's key.
  uint64_t signer_before = Unlocks();
  ToAlice("second");
  ToAlice("third");
  EXPECT_EQ(Unlocks(), signer_before);
}

TEST_F(KeyCache, WrongPassphraseFailsWhateverIsKept) {
  std::string msg = ToAlice("secret");
  ASSERT_EQ(Decrypt(msg, Alice().passphrase), "secret");
  std::string wrong = Decrypt(msg, "not alice's");
  EXPECT_TRUE(wrong.starts_with("error: pgp: error in unlocking")) << wrong;
  // Nor does a failed try disturb the kept key.
  uint64_t before = Unlocks();
  EXPECT_EQ(Decrypt(msg, Alice().passphrase), "secret");
  EXPECT_EQ(Unlocks(), before);
  // Another key text with the same passphrase is not Alice's key.
  auto other = DecryptString(msg, Bob().armored_private, Alice().passphrase);
  EXPECT_FALSE(other);
}

TEST_F(KeyCache, KeptKeyGoesAfterItsLifetime) {
  std::string msg = ToAlice("timed");
  struct Step {
    std::chrono::seconds advance;
    bool unlocks;
  } steps[] = {
      {0s, true},      // first use
      {300s, false},   // 5 minutes after the unlock
      {299s, false},   // 9:59 after it: use does not extend the lifetime
      {1s, true},      // 10 minutes after it: unlocked anew
      {599s, false},   // within the new lifetime
      {-3600s, true},  // a clock set back does not keep keys longer
  };
  for (const auto& s : steps) {
    clock_->Advance(s.advance);
    uint64_t before = Unlocks();
    EXPECT_EQ(Decrypt(msg, Alice().passphrase), "timed");
    EXPECT_EQ(Unlocks(), before + (s.unlocks ? 1 : 0)) << "after " << s.advance.count() << " s";
  }

  // A shorter lifetime applies at once; zero keeps nothing, not even an RNP handle with the key.
  SetUnlockedKeyLifetime(0s);
  uint64_t before = Unlocks();
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Decrypt(msg, Alice().passphrase), "timed");
  EXPECT_EQ(Unlocks(), before + 2);
  EXPECT_EQ(GetKeyCacheStats().unlocked_kept, 0u);
  EXPECT_EQ(internal::GetFfiCacheStats().cached, 0u);
}

TEST_F(KeyCache, ForgettingDropsEveryKeptKeyAndHandle) {
  std::string msg = ToAlice("kept");
  ASSERT_EQ(Decrypt(msg, Alice().passphrase), "kept");
  ASSERT_GT(GetKeyCacheStats().unlocked_kept, 0u);
  ASSERT_GT(internal::GetFfiCacheStats().cached, 0u);
  ForgetUnlockedKeys();
  EXPECT_EQ(GetKeyCacheStats().unlocked_kept, 0u);
  EXPECT_EQ(GetKeyCacheStats().public_kept, 0u);
  EXPECT_EQ(internal::GetFfiCacheStats().cached, 0u);
  uint64_t before = Unlocks();
  EXPECT_EQ(Decrypt(msg, Alice().passphrase), "kept");
  EXPECT_EQ(Unlocks(), before + 1);
}

TEST_F(KeyCache, PassphraseChangeForgetsKeptKeys) {
  auto carol = testing::MakePair("Carol", "carol@example.org", "old pass");
  auto enc = EncryptString("for carol", KeyListJson({carol.armored_public}));
  ASSERT_TRUE(enc);
  auto open = DecryptString(enc->Message, carol.armored_private, "old pass");
  ASSERT_TRUE(open) << open.error().message;
  ASSERT_GT(GetKeyCacheStats().unlocked_kept, 0u);

  auto changed = ChangePassphrase(carol.armored_private, "old pass", "new pass");
  ASSERT_TRUE(changed) << changed.error().message;
  EXPECT_EQ(GetKeyCacheStats().unlocked_kept, 0u);
  EXPECT_EQ(internal::GetFfiCacheStats().cached, 0u);
  // The key as now stored opens with the new passphrase only.
  EXPECT_FALSE(DecryptString(enc->Message, changed->PrivateKey, "old pass"));
  auto reopened = DecryptString(enc->Message, changed->PrivateKey, "new pass");
  ASSERT_TRUE(reopened) << reopened.error().message;
  EXPECT_EQ(reopened->Message, "for carol");
}

TEST_F(KeyCache, PublicListsAreParsedOnce) {
  std::string list = KeyListJson({Alice().armored_public, Bob().armored_public});
  auto before = GetKeyCacheStats();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(EncryptString("to both", list));
  auto after = GetKeyCacheStats();
  EXPECT_EQ(after.parses, before.parses + 1);
  EXPECT_EQ(after.parse_hits, before.parse_hits + 2);
  // A list that does not parse is not kept: it is read and fails the same way every time.
  auto first = EncryptString("x", "[\"bm90IGEga2V5\"]");
  auto second = EncryptString("x", "[\"bm90IGEga2V5\"]");
  ASSERT_FALSE(first);
  ASSERT_FALSE(second);
  EXPECT_EQ(first.error().message, second.error().message);
  EXPECT_EQ(GetKeyCacheStats().parses, after.parses + 2);
}

}  // namespace
}  // namespace kez::pgp
