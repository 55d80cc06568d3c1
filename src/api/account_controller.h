// The service-account handlers ("AccountController"): sign-up, the account summary, profile,
// password, verification, deletion, the account page link, two-factor set-up, the application
// settings and the logout, and their binding to the route table.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "util/result.h"

namespace kez::http {
class Router;
}
namespace kez::jobs {
class Background;
}
namespace kez::push {
class Hub;
}

namespace kez::api {

struct AccountRouteDeps {
  push::Hub* hub = nullptr;
  // The running program's background work: the account deletion stops its scheduler and
  // removes its job rows, a new mail-check interval re-creates the periodic mail jobs.
  jobs::Background* background = nullptr;
  // The maker's web site, ending with "/": the account page link starts with it.
  std::string website_base;
  // The font the settings show while the user chose none.
  std::string default_global_font = "sans-serif";
  // Ends the login of that service user on this device (everything but the browser's session).
  std::function<void(int64_t user)> logout;
};

Status BindAccountRoutes(http::Router& router, const AccountRouteDeps& deps);

}  // namespace kez::api
