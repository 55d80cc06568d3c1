// The login and token endpoint ("OauthController"): POST /api/oauth/token.
#pragma once
#include <cstdint>
#include <functional>

#include "util/result.h"

namespace kez::http {
class Router;
}

namespace kez::api {

// Binds the token endpoint. `after_login` runs on the request's thread once a login or a
// renewal succeeded, with the service user id: it re-creates the user's jobs and starts the
// post-login work.
Status BindOauthRoutes(http::Router& router, std::function<void(int64_t user)> after_login);

}  // namespace kez::api
