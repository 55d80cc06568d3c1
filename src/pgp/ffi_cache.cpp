// The shared cache of RNP handles by the exact keys they hold, with its bounds and its time rule.
#include "pgp/ffi_cache.h"

#include <algorithm>
#include <list>
#include <mutex>

#include <openssl/crypto.h>

#include "pgp/key.h"
#include "pgp/key_cache.h"
#include "util/encoding.h"

namespace kez::pgp::internal {

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

struct Idle {
  std::string id;
  std::unique_ptr<Ffi> ffi;
  uint64_t built_at = 0;
  std::vector<uint64_t> time_bounds;
  size_t bytes = 0;
  SteadyTime last_used;
  bool secret = false;
  int64_t made_at = 0;
};

// A handle's cost beyond its keys, and how much a key grows once RNP has parsed it; rough, on the
// safe side, only to keep many or large key sets from piling up.
constexpr size_t kHandleBaseBytes = 64 * 1024;
constexpr size_t kParsedKeyFactor = 8;

struct Cache {
  std::mutex mu;
  std::list<Idle> idle;  // most recently used first
  size_t bytes = 0;
  FfiCacheLimits limits;
  uint64_t created = 0;
  uint64_t reused = 0;
  uint64_t generation = 0;  // moved on by every DropCachedFfis

  // Takes out every idle handle that no longer fits the limits; the caller destroys them
  // outside the lock.
  void TrimLocked(std::vector<Idle>& out, SteadyTime now) {
    int64_t unix_now = GetUnixTime();
    int64_t secret_life = UnlockedKeyLifetime().count();
    for (auto it = idle.begin(); it != idle.end();) {
      bool secret_stale = it->secret && !(unix_now >= it->made_at && unix_now - it->made_at < secret_life);
      if (secret_stale || now - it->last_used > limits.max_idle) {
        bytes -= it->bytes;
        out.push_back(std::move(*it));
        it = idle.erase(it);
      } else {
        ++it;
      }
    }
    while (!idle.empty() && (idle.size() > limits.max_handles || bytes > limits.max_bytes)) {
      bytes -= idle.back().bytes;
      out.push_back(std::move(idle.back()));
      idle.pop_back();
    }
  }
};

Cache& TheCache() {
  static Cache* c = new Cache;  // never destroyed: leases may end during static destruction
  return *c;
}

// The identity of a key set: order, secrecy and exact bytes of every key.
std::string KeySetId(const std::vector<KeyMaterial>& keys) {
  std::string all;
  size_t total = 0;
  for (const auto& k : keys) total += k.data.size() + 9;
  all.reserve(total);
  for (const auto& k : keys) {
    all.push_back(k.secret ? 'S' : 'P');
    uint64_t n = k.data.size();
    for (int s = 56; s >= 0; s -= 8) all.push_back(char((n >> s) & 0xFF));
    all.append(k.data);
  }
  std::string id = Sha256(all);
  OPENSSL_cleanse(all.data(), all.size());
  return id;
}

void AddSignatureTimes(rnp_signature_handle_t sig, std::vector<uint64_t>& out) {
  if (!sig) return;
  uint32_t created = 0, expires = 0;
  if (rnp_signature_get_creation(sig, &created) == RNP_SUCCESS) {
    out.push_back(created);
    if (rnp_signature_get_expiration(sig, &expires) == RNP_SUCCESS && expires)
      out.push_back(uint64_t(created) + expires);
  }
  rnp_signature_handle_destroy(sig);
}

// Every time at which RNP's judgement of a key in the handle could change: creation and expiry of
// each key, and creation and expiry of each of its signatures (bindings, user IDs, revocations).
std::vector<uint64_t> TimeBounds(const Ffi& ffi) {
  std::vector<uint64_t> out;
  rnp_identifier_iterator_t it = nullptr;
  if (rnp_identifier_iterator_create(ffi.get(), &it, "fingerprint") != RNP_SUCCESS) return out;
  const char* id = nullptr;
  while (rnp_identifier_iterator_next(it, &id) == RNP_SUCCESS && id) {
    rnp_key_handle_t raw = nullptr;
    if (rnp_locate_key(ffi.get(), "fingerprint", id, &raw) != RNP_SUCCESS || !raw) continue;
    KeyHandle key(raw);
    uint32_t created = 0, expires = 0;
    if (rnp_key_get_creation(key, &created) == RNP_SUCCESS) {
      out.push_back(created);
      if (rnp_key_get_expiration(key, &expires) == RNP_SUCCESS && expires) out.push_back(uint64_t(created) + expires);
    }
    uint64_t till = 0;
    if (rnp_key_valid_till64(key, &till) == RNP_SUCCESS && till != 0 && till != UINT64_MAX) out.push_back(till);
    size_t n = 0;
    if (rnp_key_get_signature_count(key, &n) == RNP_SUCCESS) {
      for (size_t i = 0; i < n; ++i) {
        rnp_signature_handle_t sig = nullptr;
        if (rnp_key_get_signature_at(key, i, &sig) == RNP_SUCCESS) AddSignatureTimes(sig, out);
      }
    }
    rnp_signature_handle_t revocation = nullptr;
    if (rnp_key_get_revocation_signature(key, &revocation) == RNP_SUCCESS) AddSignatureTimes(revocation, out);
    size_t uids = 0;
    if (rnp_key_get_uid_count(key, &uids) == RNP_SUCCESS) {
      for (size_t u = 0; u < uids; ++u) {
        rnp_uid_handle_t uid = nullptr;
        if (rnp_key_get_uid_handle_at(key, u, &uid) != RNP_SUCCESS || !uid) continue;
        size_t sigs = 0;
        if (rnp_uid_get_signature_count(uid, &sigs) == RNP_SUCCESS) {
          for (size_t i = 0; i < sigs; ++i) {
            rnp_signature_handle_t sig = nullptr;
            if (rnp_uid_get_signature_at(uid, i, &sig) == RNP_SUCCESS) AddSignatureTimes(sig, out);
          }
        }
        rnp_uid_handle_destroy(uid);
      }
    }
  }
  rnp_identifier_iterator_destroy(it);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// True when no time bound lies within a second of the span between the two clocks, so that a
// handle built at `built_at` judges every key as one built at `clock` would.
bool SameJudgement(const std::vector<uint64_t>& bounds, uint64_t built_at, uint64_t clock) {
  uint64_t lo = std::min(built_at, clock), hi = std::max(built_at, clock);
  lo = lo > 0 ? lo - 1 : 0;
  auto it = std::lower_bound(bounds.begin(), bounds.end(), lo);
  return it == bounds.end() || *it > hi + 1;
}

}  // namespace

FfiLease::FfiLease(FfiLease&& o) noexcept
    : ffi_(std::move(o.ffi_)),
      id_(std::move(o.id_)),
      built_at_(o.built_at_),
      time_bounds_(std::move(o.time_bounds_)),
      bytes_(o.bytes_),
      secret_(o.secret_),
      made_at_(o.made_at_),
      generation_(o.generation_) {
  o.id_.clear();
}

FfiLease::~FfiLease() {
  if (!ffi_) return;
  if (id_.empty()) return;  // ffi_ goes with the lease
  Cache& c = TheCache();
  std::vector<Idle> drop;
  {
    std::lock_guard lk(c.mu);
    if (c.limits.max_handles == 0 || bytes_ > c.limits.max_bytes || generation_ != c.generation) return;
    Idle e{std::move(id_), std::move(ffi_), built_at_, std::move(time_bounds_), bytes_,
           std::chrono::steady_clock::now(), secret_, made_at_};
    c.bytes += e.bytes;
    c.idle.push_front(std::move(e));
    c.TrimLocked(drop, std::chrono::steady_clock::now());
  }
  // `drop` and a refused handle are destroyed here, outside the lock.
}

Result<FfiLease> LeaseFfi(const std::vector<KeyMaterial>& keys, uint64_t clock_seconds) {
  Cache& c = TheCache();
  std::string id = KeySetId(keys);
  size_t bytes = kHandleBaseBytes;
  for (const auto& k : keys) bytes += k.data.size() * kParsedKeyFactor;
  bool secret = false;
  for (const auto& k : keys) secret = secret || k.secret;
  std::vector<Idle> drop;
  FfiLease lease;
  {
    std::lock_guard lk(c.mu);
    lease.generation_ = c.generation;
    auto now = std::chrono::steady_clock::now();
    c.TrimLocked(drop, now);
    for (auto it = c.idle.begin(); it != c.idle.end();) {
      if (it->id != id) {
        ++it;
        continue;
      }
      c.bytes -= it->bytes;
      if (!SameJudgement(it->time_bounds, it->built_at, clock_seconds)) {
        drop.push_back(std::move(*it));
        it = c.idle.erase(it);
        continue;
      }
      lease.ffi_ = std::move(it->ffi);
      lease.id_ = std::move(it->id);
      lease.built_at_ = it->built_at;
      lease.time_bounds_ = std::move(it->time_bounds);
      lease.bytes_ = it->bytes;
      lease.secret_ = it->secret;
      lease.made_at_ = it->made_at;
      c.idle.erase(it);
      ++c.reused;
      break;
    }
    if (!lease.ffi_) ++c.created;
  }
  drop.clear();
  if (lease.ffi_) {
    lease.ffi_->SetTime(clock_seconds);
    return lease;
  }
  // A handle with secret material is not kept at all when unlocked keys are not.
  if (secret && UnlockedKeyLifetime().count() == 0) {
    lease.ffi_ = std::make_unique<Ffi>(clock_seconds);
    for (const auto& k : keys) KEZ_CHECK(lease.ffi_->Import(k.data));
    return lease;
  }
  lease.ffi_ = std::make_unique<Ffi>(clock_seconds);
  for (const auto& k : keys) KEZ_CHECK(lease.ffi_->Import(k.data));
  lease.id_ = std::move(id);
  lease.built_at_ = clock_seconds;
  lease.time_bounds_ = TimeBounds(*lease.ffi_);
  lease.bytes_ = bytes;
  lease.secret_ = secret;
  lease.made_at_ = GetUnixTime();
  return lease;
}

FfiCacheStats GetFfiCacheStats() {
  Cache& c = TheCache();
  std::lock_guard lk(c.mu);
  return FfiCacheStats{c.created, c.reused, c.idle.size(), c.bytes};
}

void DropCachedFfis() {
  Cache& c = TheCache();
  std::list<Idle> drop;
  {
    std::lock_guard lk(c.mu);
    drop.swap(c.idle);
    c.bytes = 0;
    ++c.generation;
  }
}

}  // namespace kez::pgp::internal

namespace kez::pgp {

void SetFfiCacheLimits(const FfiCacheLimits& limits) {
  internal::Cache& c = internal::TheCache();
  std::vector<internal::Idle> drop;
  std::lock_guard lk(c.mu);
  c.limits = limits;
  c.TrimLocked(drop, std::chrono::steady_clock::now());
}

FfiCacheLimits GetFfiCacheLimits() {
  internal::Cache& c = internal::TheCache();
  std::lock_guard lk(c.mu);
  return c.limits;
}

}  // namespace kez::pgp
