// The version state ("VersionController"): the stored row and a forced update check.
#include "api/version_controller.h"

#include <nlohmann/json.hpp>
#include "http/routes.h"
#include "util/log.h"

namespace kez::api {

// Two handlers answer with a version row as JSON: one reads it from the store, the other takes it
// from the update check it runs. They report a missing row differently, the first with 404 and the
// second with 200 and a JSON null.
Status BindVersionRoutes(http::Router& router, VersionRecheck recheck) {
  KEZ_CHECK(router.Bind("VersionController", "get:GetAll", [](http::Request&, http::Response& resp) {
    db::ListQuery q;
    q.limit = 1;
    auto rows = store::GetAllVersion(q);
    if (!rows || rows->empty()) {
      // No update check ran yet.
      resp.status = 404;
      resp.done = true;
      return;
    }
    resp.Json(200, store::ToJson(rows->front()).dump());
  }));
  return router.Bind("VersionController", "post:Recheck",
                     [recheck = std::move(recheck)](http::Request&, http::Response& resp) {
                       // An unset callback counts as a check that left no row.
                       auto r = recheck ? recheck() : Result<std::optional<store::Version>>(std::nullopt);
                       if (!r || !r->has_value()) {
                         // The client sees null either way; only the log tells a failed check from
                         // one without a row.
                         if (!r) log::Error("[version recheck]", r.error().message);
                         resp.Json(200, "null");
                         return;
                       }
                       resp.Json(200, store::ToJson(**r).dump());
                     });
}

}  // namespace kez::api
