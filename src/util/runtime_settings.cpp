// Run-time settings store under one reader-writer lock.
#include "util/runtime_settings.h"

#include <map>
#include <mutex>
#include <shared_mutex>

namespace kez::runtime {
namespace {
// Process-wide text settings: a Set excludes all other access, while Gets may run side by side.
std::shared_mutex g_mu;
std::map<std::string, std::string>& Values() {
  static std::map<std::string, std::string> values;
  return values;
}
}  // namespace

void Set(const std::string& key, const std::string& value) {
  std::unique_lock lk(g_mu);
  Values()[key] = value;
}

std::string Get(const std::string& key) {
  std::shared_lock lk(g_mu);
  auto it = Values().find(key);
  // Copied out under the lock; a key stored as "" reads like a missing one.
  return it == Values().end() ? std::string() : it->second;
}

}  // namespace kez::runtime
