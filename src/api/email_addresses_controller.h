// The mail-account handlers ("Email_addressesController"): adding an account by password or by
// an OAuth code, the account list and one account, removal, the switches and texts of an
// account, manual server settings and an immediate check of one folder.
#pragma once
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

// Binds every route under /api/email_addresses. The set-up and removal roads reach the jobs,
// the push hub and the IDLE watchers through accounts::SetSetupServices, bound beforehand;
// `hub` takes the handlers' own pushes, `background` the folder checks and the clean-up of a
// user the service reports deleted.
Status BindEmailAddressesRoutes(http::Router& router, push::Hub& hub, jobs::Background& background);

}  // namespace kez::api
