// The diagnostics download ("LogController"): the current log file packed into a ZIP archive.
#pragma once
#include <filesystem>
#include <functional>
#include <string>

#include "util/result.h"

namespace kez::http {
class Router;
}

namespace kez::api {

// A ZIP archive holding one Deflate entry `entry_name` (no modification time) with the bytes
// of `file`, built in memory. Fails with the system's message when the file cannot be read.
Result<std::string> ZipSingleFile(const std::filesystem::path& file, const std::string& entry_name);

// Binds GET /api/log/download; `log_dir` gives the folder of "kez.log" at request time and
// `version` the running version that names the archive.
Status BindLogRoutes(http::Router& router, std::function<std::filesystem::path()> log_dir, std::string version);

}  // namespace kez::api
