// The version state ("VersionController"): the stored row and a forced update check.
#pragma once
#include <functional>
#include <optional>

#include "store/version.h"
#include "util/result.h"

namespace kez::http {
class Router;
}

namespace kez::api {

// The forced update check of the application core: the stored version row it leaves, or an
// error when the feed could not be fetched or read.
using VersionRecheck = std::function<Result<std::optional<store::Version>>()>;

// GET /api/version and POST /api/version/recheck.
Status BindVersionRoutes(http::Router& router, VersionRecheck recheck);

}  // namespace kez::api
