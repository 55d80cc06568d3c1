// The run-time settings: a process-wide text key/value store that start-up fills (per-user
// folder paths, build mode, build revision) and any module reads back by key.
#pragma once
#include <string>

namespace kez::runtime {

// Replaces the value of `key`.
void Set(const std::string& key, const std::string& value);
// The value of `key`, or "" when it was never written.
std::string Get(const std::string& key);

}  // namespace kez::runtime
