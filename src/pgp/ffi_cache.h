// A small shared cache of RNP handles that already hold a given set of keys, so that repeated
// operations with the same keys skip RNP's costly check of secret key material (for RSA, a
// primality test of both primes on the first use of each imported secret key in a handle).
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pgp/ffi_cache_limits.h"
#include "pgp/rnp_ffi.h"
#include "util/result.h"

namespace kez::pgp::internal {

// One key as it goes into a handle: its binary form, and whether that form holds secret material.
struct KeyMaterial {
  std::string_view data;
  bool secret = false;
};

// A handle held by one caller at a time. RNP handles are not thread-safe, so a handle is out of
// the cache while leased and goes back (or is destroyed) when the lease ends.
class FfiLease {
 public:
  FfiLease(FfiLease&& o) noexcept;
  FfiLease& operator=(FfiLease&&) = delete;
  FfiLease(const FfiLease&) = delete;
  ~FfiLease();
  Ffi& operator*() const { return *ffi_; }
  Ffi* operator->() const { return ffi_.get(); }

 private:
  friend Result<FfiLease> LeaseFfi(const std::vector<KeyMaterial>& keys, uint64_t clock_seconds);
  FfiLease() = default;
  std::unique_ptr<Ffi> ffi_;
  std::string id_;                     // empty: not to be cached
  uint64_t built_at_ = 0;              // the clock the keys were imported at
  std::vector<uint64_t> time_bounds_;  // sorted
  size_t bytes_ = 0;
  bool secret_ = false;     // holds secret key material
  int64_t made_at_ = 0;     // the helper's clock when the keys were imported
  uint64_t generation_ = 0;  // of the cache when leased: a later DropCachedFfis keeps it out
};

// A handle holding exactly `keys`, imported in this order, with its clock at `clock_seconds`.
// A handle that holds secret material is reused only within UnlockedKeyLifetime() of its import.
// A cached handle is reused only when RNP would judge its keys at `clock_seconds` as it did at
// import: RNP fixes key validity when a key is imported, so no creation or expiry time of a key
// or of its signatures may lie between the two clocks. Import errors are those of Ffi::Import.
Result<FfiLease> LeaseFfi(const std::vector<KeyMaterial>& keys, uint64_t clock_seconds);

struct FfiCacheStats {
  uint64_t created = 0;  // handles made because none fitted
  uint64_t reused = 0;   // leases served from the cache
  size_t cached = 0;     // idle handles now
  size_t bytes = 0;      // their estimated memory
};
FfiCacheStats GetFfiCacheStats();

// Destroys every idle handle, with the keys they hold; handles leased at the time are destroyed
// when their lease ends instead of going back.
void DropCachedFfis();

}  // namespace kez::pgp::internal
