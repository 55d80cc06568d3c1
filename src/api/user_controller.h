// The password-reset mail of the service account ("UserController").
#pragma once
#include "util/result.h"

namespace kez::http {
class Router;
}

namespace kez::api {

// POST /api/users/password.
Status BindUserRoutes(http::Router& router);

}  // namespace kez::api
