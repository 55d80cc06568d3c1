// A small thread-safe map whose entries live a fixed number of seconds and are used up when
// taken: the OAuth states and request-token secrets that wait for a provider's callback.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "util/clock.h"

namespace kez::accounts {

template <class V>
class ExpiringMap {
 public:
  ExpiringMap(int64_t lifetime_seconds, size_t capacity) : lifetime_(lifetime_seconds), capacity_(capacity) {}

  // Expired entries go first; when the map is still full, the entry closest to expiry makes room.
  void Put(const std::string& key, V value) {
    std::lock_guard lk(mu_);
    const int64_t now = Now();
    std::erase_if(entries_, [now](const auto& kv) { return kv.second.expires_at <= now; });
    while (!entries_.empty() && entries_.size() >= capacity_) {
      auto oldest = entries_.begin();
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->second.expires_at < oldest->second.expires_at) oldest = it;
      }
      entries_.erase(oldest);
    }
    entries_[key] = {std::move(value), now + lifetime_};
  }

  // The live entry, removed: a key serves once.
  std::optional<V> Take(const std::string& key) {
    std::lock_guard lk(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    Entry e = std::move(it->second);
    entries_.erase(it);
    if (e.expires_at <= Now()) return std::nullopt;
    return std::move(e.value);
  }

  // The live entry, left in place.
  std::optional<V> Peek(const std::string& key) const {
    std::lock_guard lk(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.expires_at <= Now()) return std::nullopt;
    return it->second.value;
  }

 private:
  struct Entry {
    V value;
    int64_t expires_at = 0;
  };
  static int64_t Now() { return Clock::System()->UnixSeconds(); }

  const int64_t lifetime_;
  const size_t capacity_;
  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_;
};

}  // namespace kez::accounts
