// The password-reset mail of the service account ("UserController").
#include "api/user_controller.h"

#include "http/filters.h"
#include "http/routes.h"
#include "service/api.h"
#include "util/api_log.h"

namespace kez::api {

// Checks the address, asks the service for the reset mail and answers with a status alone. A
// missing or malformed address ends in 401 before the service is called.
Status BindUserRoutes(http::Router& router) {
  return router.Bind("UserController", "post:ResetPassword", [](http::Request& req, http::Response& resp) {
    const std::string email = req.Input("email");
    if (auto bad = http::IsValid({{"Email", email, {{http::FieldRule::Email}, {http::FieldRule::Required}}}})) {
      resp.Json(401, bad->ToJson());
      return;
    }
    auto reply = service::ForgotPassword(email);
    LogApiResponse(reply.Status == 200 ? "success" : "error", "POST", "users/password", "", reply.Status);
    // Status 0, which is no HTTP status, goes out as 503; a 200 or 404 passes unchanged.
    resp.status = reply.Status ? reply.Status : 503;
    resp.body.clear();
    resp.done = true;
  });
}

}  // namespace kez::api
