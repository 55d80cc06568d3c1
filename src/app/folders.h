// Per-user folders on Linux: the configuration folder ($XDG_CONFIG_HOME, else ~/.config) and
// the cache folder ($XDG_CACHE_HOME, else ~/.cache), each with the product name below it.
#pragma once
#include <filesystem>
#include <string>

#include "util/result.h"

namespace kez::app {

// The roaming configuration base folder; an error when it cannot be determined.
Result<std::string> UserConfigDir();
// The per-user cache base folder; an error when it cannot be determined.
Result<std::string> UserCacheDir();

// base / app_name / suffix, skipping empty parts (an empty base gives a relative folder).
std::filesystem::path JoinNonEmpty(const std::string& base, const std::string& app_name, const std::string& suffix);

// Creates the folder with missing parents, 0700, when it does not exist yet; reports what failed.
Status EnsureFolder(const std::filesystem::path& dir);

}  // namespace kez::app
