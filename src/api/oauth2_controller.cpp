// The authorisation links of the OAuth providers ("Oauth2Controller").
#include "api/oauth2_controller.h"

#include <nlohmann/json.hpp>
#include "accounts/oauth.h"
#include "accounts/oauth1.h"
#include "http/routes.h"

namespace kez::api {

// Answers one object, "urls", that maps each provider to its link, asked for anew on every
// request. Outlook's link is requested under the name "microsoft", and Twitter's comes from a
// function of its own.
Status BindOauth2Routes(http::Router& router) {
  return router.Bind("Oauth2Controller", "get:GetUrls", [](http::Request&, http::Response& resp) {
    nlohmann::ordered_json urls;
    urls["google"] = accounts::GetAuthorizationURL("google");
    urls["outlook"] = accounts::GetAuthorizationURL("microsoft");
    urls["yahoo"] = accounts::GetAuthorizationURL("yahoo");
    urls["linkedin"] = accounts::GetAuthorizationURL("linkedin");
    urls["twitter"] = accounts::GetTwitterAuthorizationURL();
    nlohmann::ordered_json body;
    body["urls"] = std::move(urls);
    resp.Json(200, body.dump());
  });
}

}  // namespace kez::api
