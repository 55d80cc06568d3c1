// Binds both halves of the folder controller with one shared copy of their services.
#include "api/email_folders_controller.h"

namespace kez::api {

Status BindEmailFoldersRoutes(http::Router& router, const EmailFoldersDeps& deps) {
  auto shared = std::make_shared<const EmailFoldersDeps>(deps);
  KEZ_CHECK(BindFolderPageRoutes(router, shared));
  KEZ_CHECK(BindFolderManagementRoutes(router, shared));
  return Ok();
}

}  // namespace kez::api
