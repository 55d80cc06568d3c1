// Reused RNP handles must give the very results of fresh ones: across clocks, key sets, a wrong
// passphrase after a right one, and several threads at once; and the cache keeps to its bounds.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "pgp/ffi_cache.h"
#include "pgp/helper.h"
#include "test_keys.h"
#include "util/clock.h"
#include "support/fake_clock.h"

namespace kez::pgp {
namespace {

using internal::DropCachedFfis;
using internal::GetFfiCacheStats;
using internal::KeyMaterial;
using internal::LeaseFfi;
using testing::Alice;
using testing::Bob;

std::string Outcome(const Result<DecryptedMessage>& r) {
  if (!r) return "error: " + r.error().message;
  return "signed=" + std::to_string(r->IsSigned) + " verified=" + std::to_string(r->HasVerifiedSignature) +
         " text=" + r->Message;
}

// Restores the default limits, an empty cache and the system clock after each test.
class FfiCache : public ::testing::Test {
 protected:
  void SetUp() override { DropCachedFfis(); }
  void TearDown() override {
    SetClock(nullptr);
    SetFfiCacheLimits(FfiCacheLimits{});
    DropCachedFfis();
  }
};

// The same calls, at clocks on both sides of the key's creation and of the signature's, give the
// same outcomes with the cache off and on; a handle built while the key was not yet valid must
// not be taken for a later clock, nor one built later for an earlier clock.
TEST_F(FfiCache, ReusedHandlesJudgeEachCallAtItsOwnClock) {
  const int64_t k = 1700000000;  // creation of the key pair
  const int64_t day = 86400;
  auto clock = std::make_shared<FakeClock>();
  SetClock(clock);
  clock->SetUnix(k);
  auto carol = testing::MakePair("Carol", "carol@example.org", "carol pass");
  std::string pubs = KeyListJson({carol.armored_public});
  std::string privs = KeyListJson({carol.armored_private});
  std::string bob_pubs = KeyListJson({Bob().armored_public});

  struct Step {
    const char* name;
    int64_t at;  // relative to the key's creation
    enum { kEncrypt, kDecrypt, kDecryptOtherSender, kWrongPass, kSignText, kCheckText } what;
    std::string expect;  // checked where the outcome follows from the rule alone; else ""
  } steps[] = {
      {"sign after creation", 1000, Step::kEncrypt, "ok"},
      {"verify later", 2000, Step::kDecrypt, "signed=1 verified=1 text=body"},
      {"verify before the signature was made", 500, Step::kDecrypt, ""},
      {"verify before the key existed", -1000, Step::kDecrypt, ""},
      {"verify later again", 3000, Step::kDecrypt, "signed=1 verified=1 text=body"},
      {"sign before the key existed", -1000, Step::kEncrypt, ""},
      {"verify before the key existed, again", -1000, Step::kDecrypt, ""},
      {"sign after creation again", 1500, Step::kEncrypt, "ok"},
      {"verify with another sender's key", 3000, Step::kDecryptOtherSender, "signed=1 verified=0 text=body"},
      {"verify with the signer's key again", 3000, Step::kDecrypt, "signed=1 verified=1 text=body"},
      {"wrong passphrase after right ones", 3000, Step::kWrongPass, ""},
      {"right passphrase after a wrong one", 3000, Step::kDecrypt, "signed=1 verified=1 text=body"},
      {"sign a text", 10 * day, Step::kSignText, "ok"},
      {"check it three days early", 7 * day, Step::kCheckText, "error: openpgp: signature expired"},
      {"check it a day later", 11 * day, Step::kCheckText, "ok"},
      {"check it three days early again", 7 * day, Step::kCheckText, "error: openpgp: signature expired"},
      {"check it a day later again", 11 * day, Step::kCheckText, "ok"},
  };

  auto run = [&](bool cached) {
    SetFfiCacheLimits(cached ? FfiCacheLimits{} : FfiCacheLimits{.max_handles = 0});
    DropCachedFfis();
    std::vector<std::string> outcomes;
    std::string message;    // the last one signed, decrypted by the following steps
    std::string signature;  // the last detached one, checked by the following steps
    for (const auto& s : steps) {
      clock->SetUnix(k + s.at);
      std::string out;
      switch (s.what) {
        case Step::kEncrypt: {
          auto r = EncryptAndSignString("body", pubs, carol.armored_private, carol.passphrase);
          if (r) message = r->Message;
          out = r ? "ok" : "error: " + r.error().message;
          break;
        }
        case Step::kDecrypt:
          out = Outcome(DecryptStringWithMultipleKeys(message, privs, pubs, carol.passphrase));
          break;
        case Step::kDecryptOtherSender:
          out = Outcome(DecryptStringWithMultipleKeys(message, privs, bob_pubs, carol.passphrase));
          break;
        case Step::kWrongPass:
          out = Outcome(DecryptStringWithMultipleKeys(message, privs, pubs, "not carol's"));
          EXPECT_TRUE(out.starts_with("error: ")) << s.name << ": " << out;
          break;
        case Step::kSignText: {
          auto r = SignCleartextMessageArmored(carol.armored_private, carol.passphrase, "text");
          if (r) signature = *r;
          out = r ? "ok" : "error: " + r.error().message;
          break;
        }
        case Step::kCheckText: {
          auto r = VerifyCleartextMessageArmored(pubs, "text", signature);
          out = r ? "ok" : "error: " + r.error().message;
          break;
        }
      }
      if (!s.expect.empty()) {
        EXPECT_EQ(out, s.expect) << s.name << (cached ? " (cached)" : " (fresh)");
      }
      outcomes.push_back(out);
    }
    return outcomes;
  };

  auto fresh = run(false);
  EXPECT_EQ(GetFfiCacheStats().reused, 0u);
  auto before = GetFfiCacheStats().reused;
  auto cached = run(true);
  EXPECT_GT(GetFfiCacheStats().reused, before) << "the cached run never reused a handle";
  ASSERT_EQ(fresh.size(), cached.size());
  for (size_t i = 0; i < fresh.size(); ++i) EXPECT_EQ(cached[i], fresh[i]) << steps[i].name;
}

// A handle leased for one key set holds exactly those keys, whatever was leased before.
TEST_F(FfiCache, HandleHoldsOnlyTheKeysAskedFor) {
  Key alice = testing::Must(NewKeyFromArmored(Alice().armored_public));
  Key bob = testing::Must(NewKeyFromArmored(Bob().armored_public));
  struct Case {
    const char* name;
    std::vector<const Key*> keys;
  } cases[] = {
      {"alice", {&alice}},
      {"bob", {&bob}},
      {"both", {&alice, &bob}},
      {"alice again", {&alice}},
      {"bob then alice", {&bob, &alice}},
      {"bob again", {&bob}},
  };
  for (const auto& c : cases) {
    std::vector<KeyMaterial> material;
    for (const Key* key : c.keys) material.push_back(KeyMaterial{key->Serialize(), false});
    auto lease = LeaseFfi(material, 1900000000);
    ASSERT_TRUE(lease) << c.name << ": " << lease.error().message;
    for (const Key* key : {&alice, &bob}) {
      bool wanted = std::find(c.keys.begin(), c.keys.end(), key) != c.keys.end();
      EXPECT_EQ((*lease)->ByFingerprint(key->FingerPrint()).has_value(), wanted) << c.name;
    }
    EXPECT_EQ((*lease)->Primaries().size(), c.keys.size()) << c.name;
  }
  EXPECT_GE(GetFfiCacheStats().reused, 2u);  // "alice again", "bob again"
  // A bad key fails as a fresh import does and leaves nothing behind.
  auto bad = LeaseFfi({KeyMaterial{"not a key", false}}, 1900000000);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message.rfind("openpgp: invalid data", 0), 0u) << bad.error().message;
}

TEST_F(FfiCache, KeepsToItsLimits) {
  Key alice = testing::Must(NewKeyFromArmored(Alice().armored_public));
  Key bob = testing::Must(NewKeyFromArmored(Bob().armored_public));
  std::vector<std::vector<KeyMaterial>> sets = {
      {{alice.Serialize(), false}},
      {{bob.Serialize(), false}},
      {{alice.Serialize(), false}, {bob.Serialize(), false}},
  };
  auto lease_all = [&] {
    for (const auto& s : sets) ASSERT_TRUE(LeaseFfi(s, 1900000000));
  };
  struct Case {
    const char* name;
    FfiCacheLimits limits;
    size_t max_cached;
  } cases[] = {
      {"off", {.max_handles = 0}, 0},
      {"two handles", {.max_handles = 2}, 2},
      {"too little memory for one", {.max_bytes = 1024}, 0},
      {"all idle too long", {.max_idle = std::chrono::seconds(-1)}, 0},
      {"defaults", {}, 3},
  };
  for (const auto& c : cases) {
    DropCachedFfis();
    SetFfiCacheLimits(c.limits);
    lease_all();
    lease_all();
    auto stats = GetFfiCacheStats();
    EXPECT_LE(stats.cached, c.max_cached) << c.name;
    EXPECT_LE(stats.bytes, c.limits.max_bytes) << c.name;
    if (c.max_cached == sets.size()) {
      EXPECT_EQ(stats.cached, sets.size()) << c.name;
    }
  }
  DropCachedFfis();
  EXPECT_EQ(GetFfiCacheStats().cached, 0u);
  EXPECT_EQ(GetFfiCacheStats().bytes, 0u);
}

// A handle holding secret material is not reused past the unlocked-key lifetime, while a public
// one is; a handle leased while everything is dropped does not come back to the cache.
TEST_F(FfiCache, SecretHandlesLiveNoLongerThanUnlockedKeys) {
  // The keys exist before the clock is set: a handle is never reused within a second of a key's
  // creation.
  (void)Alice();
  (void)Bob();
  auto clock = std::make_shared<FakeClock>();
  clock->SetUnix(1900000000);
  SetClock(clock);
  Key open = testing::Must(testing::Must(NewKeyFromArmored(Alice().armored_private)).Unlock(Alice().passphrase));
  Key pub = testing::Must(NewKeyFromArmored(Bob().armored_public));
  std::vector<KeyMaterial> secret{{open.Serialize(), true}}, pub_only{{pub.Serialize(), false}};
  auto lease = [&](const std::vector<KeyMaterial>& keys) { ASSERT_TRUE(LeaseFfi(keys, 1900000000)); };
  struct Step {
    int64_t advance;
    const std::vector<KeyMaterial>* keys;
    uint64_t made;  // handles made by this step
  } steps[] = {
      {0, &secret, 1},    {0, &pub_only, 1},   {300, &secret, 0}, {299, &secret, 0},
      {1, &secret, 1},    {0, &pub_only, 0},   {-10, &secret, 1},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    clock->Advance(std::chrono::seconds(steps[i].advance));
    uint64_t before = GetFfiCacheStats().created;
    lease(*steps[i].keys);
    EXPECT_EQ(GetFfiCacheStats().created - before, steps[i].made) << "step " << i;
  }

  auto held = LeaseFfi(pub_only, 1900000000);
  ASSERT_TRUE(held);
  DropCachedFfis();
  { auto gone = std::move(*held); }
  EXPECT_EQ(GetFfiCacheStats().cached, 0u);
}

// Several threads encrypt, sign, decrypt and verify with the same and with different keys at
// once; each handle serves one of them at a time, so every result is whole and right.
TEST_F(FfiCache, ConcurrentUseGivesRightResults) {
  const int threads = 6, rounds = 4;
  std::atomic<int> failures{0};
  std::vector<std::jthread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      const auto& sender = t % 2 ? Alice() : Bob();
      const auto& reader = t % 2 ? Bob() : Alice();
      for (int i = 0; i < rounds; ++i) {
        std::string text = "thread " + std::to_string(t) + " round " + std::to_string(i);
        auto enc = EncryptAndSignString(text, KeyListJson({reader.armored_public}), sender.armored_private,
                                        sender.passphrase);
        if (!enc) {
          ++failures;
          continue;
        }
        auto dec = DecryptStringWithMultipleKeys(enc->Message, KeyListJson({reader.armored_private}),
                                                 KeyListJson({sender.armored_public}), reader.passphrase);
        if (!dec || dec->Message != text || !dec->IsSigned || !dec->HasVerifiedSignature) ++failures;
        // The other side's key cannot open it, cached handle or not.
        auto wrong = DecryptStringWithMultipleKeys(enc->Message, KeyListJson({sender.armored_private}),
                                                   KeyListJson({sender.armored_public}), sender.passphrase);
        if (wrong) ++failures;
      }
    });
  }
  pool.clear();
  EXPECT_EQ(failures.load(), 0);
  auto stats = GetFfiCacheStats();
  EXPECT_GT(stats.reused, 0u);
  EXPECT_LE(stats.cached, FfiCacheLimits{}.max_handles);
}

}  // namespace
}  // namespace kez::pgp
