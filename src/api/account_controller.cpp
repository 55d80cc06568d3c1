// Service-account handlers: deleting the account at the service and locally.
#include "api/account_controller.h"

#include "accounts/account_cleanup.h"
#include "http/routes.h"
#include "http/session.h"
#include "service/api.h"
#include "store/oauth_access_token.h"
#include "util/log.h"

namespace kez::api {
namespace {

const char* const kController = "AccountController";

// DELETE /api/account: the service deletes the account; on its 204 everything stored about
// the user goes, with the browser's login and remembered passphrase.
void Delete(http::Request& req, http::Response& resp, jobs::Scheduler& cron, jobs::TaskQueue& queue) {
  const int64_t user = store::GetCurrentKezUserId();
  log::Info("Deleteing account Delete", user);
  auto [access, refresh] = store::GetKezAPIAccessToken();
  auto reply = service::DeleteKezAccount(access, refresh);
  if (reply.Status == 204) {
    log::Info("[DeleteKezAccount]", "account deleted at the service", user);
    accounts::ProcessAccountDeletion(user, cron, queue);
    if (auto session = req.StartSession()) {
      session->Delete(http::kCurrentAccessTokenKey);
      session->Delete(http::PassphraseSessionKey(user));
    } else {
      log::Error("Session start error");
    }
  } else {
    log::Error("[DeleteKezAccount]", "the service refused the deletion with status", reply.Status);
  }
  resp.status = reply.Status;
  resp.body.clear();
  resp.done = true;
}

}  // namespace

Status BindAccountRoutes(http::Router& router, jobs::Scheduler& cron, jobs::TaskQueue& queue) {
  return router.Bind(kController, "delete:Delete",
                     [&cron, &queue](http::Request& req, http::Response& resp) { Delete(req, resp, cron, queue); });
}

}  // namespace kez::api
