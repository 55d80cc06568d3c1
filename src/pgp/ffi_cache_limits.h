// Bounds of the shared cache of RNP handles (pgp/ffi_cache.h), kept apart so that the start-up
// code can set them without RNP's headers.
#pragma once
#include <chrono>
#include <cstddef>

namespace kez::pgp {

struct FfiCacheLimits {
  size_t max_handles = 16;                       // 0 turns caching off
  size_t max_bytes = size_t(16) << 20;           // estimated memory of idle handles
  std::chrono::seconds max_idle{10 * 60};        // unused this long: destroyed at the next lease
};
// Takes effect at once: idle handles beyond the new bounds are destroyed.
void SetFfiCacheLimits(const FfiCacheLimits& limits);
FfiCacheLimits GetFfiCacheLimits();

}  // namespace kez::pgp
