// The kept key rings: unlocked ones under a keyed hash of their text and passphrase, public ones
// under a hash of their list, each with a lifetime and a count bound.
#include "pgp/key_cache.h"

#include <openssl/crypto.h>

#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "pgp/ffi_cache.h"
#include "pgp/json_lists.h"
#include "util/encoding.h"

namespace kez::pgp {

namespace {

// Public rings are only a saving of work, so they are kept by a fixed rule.
constexpr int64_t kPublicLifetimeSeconds = 10 * 60;
constexpr size_t kMaxUnlocked = 16;
constexpr size_t kMaxPublic = 64;

struct Entry {
  std::string id;
  internal::SharedRing ring;
  int64_t made_at = 0;  // the helper's clock when the ring was made
};

struct Store {
  std::mutex mu;
  std::list<Entry> unlocked;  // most recently used first
  std::list<Entry> publics;
  std::chrono::seconds lifetime = kDefaultUnlockedKeyLifetime;
  KeyCacheStats stats;
  // Keys the ids of unlocked rings, so that the ids say nothing about a passphrase to anyone
  // who reads memory without this secret; made once per process.
  std::string secret;
};

Store& TheStore() {
  static Store* s = new Store;  // never destroyed: rings may be released during static destruction
  return *s;
}

std::string UnlockedId(Store& s, std::string_view text, internal::KeyTextForm form, std::string_view passphrase) {
  if (s.secret.empty()) s.secret = RandomBytes(32).value_or(std::string(32, '\x5a'));
  std::string all;
  all.reserve(text.size() + passphrase.size() + 9);
  all.push_back(char(form));
  uint64_t n = text.size();
  for (int sh = 56; sh >= 0; sh -= 8) all.push_back(char((n >> sh) & 0xFF));
  all.append(text);
  all.append(passphrase);
  std::string id = HmacSha256(s.secret, all);
  OPENSSL_cleanse(all.data(), all.size());
  return id;
}

bool Fresh(int64_t made_at, int64_t now, int64_t lifetime) {
  // A clock set back makes every ring stale rather than longer-lived.
  return now >= made_at && now - made_at < lifetime;
}

// Takes out the entry with this id when it is still fresh, moving it to the front; stale entries
// met on the way move into `drop`, which the caller lets go outside the lock.
internal::SharedRing FindLocked(std::list<Entry>& list, const std::string& id, int64_t now, int64_t lifetime,
                                std::vector<internal::SharedRing>& drop) {
  internal::SharedRing found;
  for (auto it = list.begin(); it != list.end();) {
    if (!Fresh(it->made_at, now, lifetime)) {
      drop.push_back(std::move(it->ring));
      it = list.erase(it);
      continue;
    }
    if (!found && it->id == id) {
      found = it->ring;
      list.splice(list.begin(), list, it++);
      continue;
    }
    ++it;
  }
  return found;
}

void KeepLocked(std::list<Entry>& list, Entry e, size_t max, std::vector<internal::SharedRing>& drop) {
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->id == e.id) {
      drop.push_back(std::move(it->ring));
      list.erase(it);
      break;
    }
  }
  list.push_front(std::move(e));
  while (list.size() > max) {
    drop.push_back(std::move(list.back().ring));
    list.pop_back();
  }
}

}  // namespace

void SetUnlockedKeyLifetime(std::chrono::seconds lifetime) {
  if (lifetime.count() < 0) lifetime = std::chrono::seconds(0);
  Store& s = TheStore();
  {
    std::lock_guard lk(s.mu);
    s.lifetime = lifetime;
  }
  // Rings and handles kept under the old rule may outlive the new one: start afresh.
  ForgetUnlockedKeys();
}

std::chrono::seconds UnlockedKeyLifetime() {
  Store& s = TheStore();
  std::lock_guard lk(s.mu);
  return s.lifetime;
}

void ForgetUnlockedKeys() {
  Store& s = TheStore();
  std::list<Entry> unlocked, publics;
  {
    std::lock_guard lk(s.mu);
    unlocked.swap(s.unlocked);
    publics.swap(s.publics);
  }
  // The rings' keys wipe their bytes as the last holder lets them go; handles leased now are
  // destroyed at the end of their lease rather than cached again.
  internal::DropCachedFfis();
}

KeyCacheStats GetKeyCacheStats() {
  Store& s = TheStore();
  std::lock_guard lk(s.mu);
  KeyCacheStats out = s.stats;
  out.unlocked_kept = s.unlocked.size();
  out.public_kept = s.publics.size();
  return out;
}

namespace internal {

SharedRing FindUnlockedRing(std::string_view key_text, KeyTextForm form, std::string_view passphrase) {
  Store& s = TheStore();
  std::vector<SharedRing> drop;
  int64_t now = GetUnixTime();
  std::lock_guard lk(s.mu);
  if (s.lifetime.count() == 0) return nullptr;
  SharedRing ring = FindLocked(s.unlocked, UnlockedId(s, key_text, form, passphrase), now, s.lifetime.count(), drop);
  if (ring) ++s.stats.unlock_hits;
  return ring;
}

Result<SharedRing> UnlockAndKeep(std::string_view key_text, KeyTextForm form, std::string_view passphrase,
                                 const Key& key) {
  Store& s = TheStore();
  int64_t made_at = GetUnixTime();
  {
    std::lock_guard lk(s.mu);
    ++s.stats.unlocks;
  }
  auto ring = std::make_shared<KeyRing>();
  {
    Key unlocked = KEZ_TRY(key.Unlock(passphrase));
    KEZ_CHECK(ring->AddKey(unlocked));
  }
  std::vector<SharedRing> drop;
  std::lock_guard lk(s.mu);
  if (s.lifetime.count() > 0)
    KeepLocked(s.unlocked, Entry{UnlockedId(s, key_text, form, passphrase), ring, made_at}, kMaxUnlocked, drop);
  return SharedRing(std::move(ring));
}

Result<SharedRing> UnlockedArmoredRing(std::string_view armored_private_key, std::string_view passphrase) {
  if (SharedRing kept = FindUnlockedRing(armored_private_key, KeyTextForm::kArmored, passphrase)) return kept;
  Key key = KEZ_TRY(NewKeyFromArmored(armored_private_key));
  return UnlockAndKeep(armored_private_key, KeyTextForm::kArmored, passphrase, key);
}

Result<SharedRing> PublicRing(std::string_view list_json) {
  Store& s = TheStore();
  std::string id = Sha256(list_json);
  int64_t now = GetUnixTime();
  std::vector<SharedRing> drop;
  {
    std::lock_guard lk(s.mu);
    if (SharedRing ring = FindLocked(s.publics, id, now, kPublicLifetimeSeconds, drop)) {
      ++s.stats.parse_hits;
      return ring;
    }
    ++s.stats.parses;
  }
  std::vector<std::string> list = KEZ_TRY(ReadTextList(list_json));
  std::vector<Key> keys;
  keys.reserve(list.size());
  for (const auto& b64 : list) keys.push_back(KEZ_TRY(NewKeyFromBase64Armored(b64)));
  auto ring = std::make_shared<const KeyRing>(KEZ_TRY(NewKeyRingWithMultipleKeys(keys)));
  std::lock_guard lk(s.mu);
  KeepLocked(s.publics, Entry{std::move(id), ring, now}, kMaxPublic, drop);
  return SharedRing(ring);
}

}  // namespace internal

}  // namespace kez::pgp
