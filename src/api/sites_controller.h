// The social-profile link handlers ("SitesController"): links passed through to the service,
// and links whose ownership LinkedIn or Twitter proved.
#pragma once
#include <string>

#include "util/result.h"

namespace kez::http {
class Router;
}

namespace kez::api {

struct SitesRouteDeps {
  // Where the public profile pages of Twitter accounts begin; the screen name follows.
  std::string twitter_profile_base;
};

Status BindSitesRoutes(http::Router& router, SitesRouteDeps deps);

}  // namespace kez::api
