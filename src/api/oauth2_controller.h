// The authorisation links of the OAuth providers ("Oauth2Controller").
#pragma once
#include "util/result.h"

namespace kez::http {
class Router;
}

namespace kez::api {

// GET /api/oauth2/urls.
Status BindOauth2Routes(http::Router& router);

}  // namespace kez::api
