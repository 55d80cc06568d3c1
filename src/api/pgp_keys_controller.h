// The key handlers ("Pgp_keysController"): import, generation, passphrase change, the keys at
// the service, and the private-key backup and export.
#pragma once
#include "util/result.h"

namespace kez::http {
class Router;
}
namespace kez::push {
class Hub;
}

namespace kez::api {

// Binds every route under /api/keys; generation pushes its progress to `hub`.
Status BindPgpKeysRoutes(http::Router& router, push::Hub& hub);

}  // namespace kez::api
