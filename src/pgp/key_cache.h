// Keys parsed and unlocked once and kept for a bounded time, so that repeated operations with the
// same keys pay neither the parse nor the passphrase again; one call forgets them all.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "pgp/keyring.h"
#include "util/result.h"

namespace kez::pgp {

// How long an unlocked key is kept after the unlock that opened it (reuse does not extend it).
inline constexpr std::chrono::seconds kDefaultUnlockedKeyLifetime{10 * 60};
// Zero keeps no unlocked key (nor an RNP handle holding one) at all.
void SetUnlockedKeyLifetime(std::chrono::seconds lifetime);
std::chrono::seconds UnlockedKeyLifetime();

// Drops every kept key ring and every cached RNP handle, so no unlocked key outlives this call in
// the helper's caches; a ring or handle in use at the moment is wiped when that use ends instead
// of going back. Call it at logout and whenever a passphrase changes.
void ForgetUnlockedKeys();

struct KeyCacheStats {
  uint64_t unlocks = 0;      // passphrase unlocks made because no kept ring fitted
  uint64_t unlock_hits = 0;  // unlocked rings served from the cache
  uint64_t parses = 0;       // public key lists parsed because none was kept
  uint64_t parse_hits = 0;   // public rings served from the cache
  size_t unlocked_kept = 0;
  size_t public_kept = 0;
};
KeyCacheStats GetKeyCacheStats();

namespace internal {

using SharedRing = std::shared_ptr<const KeyRing>;

// How a key text reached the helper; a text is kept apart by the form it was given in.
enum class KeyTextForm : char { kArmored = 'A', kBase64Armored = 'B' };

// The unlocked one-key ring kept for exactly this key text and passphrase, or null. A wrong
// passphrase never finds one: the passphrase is part of what the ring is kept under.
SharedRing FindUnlockedRing(std::string_view key_text, KeyTextForm form, std::string_view passphrase);
// Unlocks `key` (read from `key_text`) and keeps the ring of the unlocked key under the text and
// the passphrase; the errors are those of Key::Unlock and KeyRing::AddKey.
Result<SharedRing> UnlockAndKeep(std::string_view key_text, KeyTextForm form, std::string_view passphrase,
                                 const Key& key);

// The unlocked ring of an armored private key: the kept one, or one parsed, unlocked and kept.
Result<SharedRing> UnlockedArmoredRing(std::string_view armored_private_key, std::string_view passphrase);

// The ring of a JSON list of base64-armored public keys, parsed on the first use of that exact
// text; the errors are those of reading the list and of NewKeyRingWithMultipleKeys.
Result<SharedRing> PublicRing(std::string_view list_json);

}  // namespace internal

}  // namespace kez::pgp
