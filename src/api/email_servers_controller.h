// The mail-server registry at the service ("Email_serversController"): reading and changing the
// user's registered IMAP and SMTP servers, passed through to the service unchanged.
#pragma once
#include "util/result.h"

namespace kez::http {
class Router;
}

namespace kez::api {

Status BindEmailServersRoutes(http::Router& router);

}  // namespace kez::api
