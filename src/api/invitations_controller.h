// The invitation handlers ("InvitationsController"): inviting people by address and answering
// the invitations of others (accept, decline, block).
#pragma once
#include <memory>

#include "api/handler_support.h"
#include "util/result.h"

namespace kez::http {
class Router;
}
namespace kez::contacts {
class Context;
}

namespace kez::api {

struct InvitationsRouteDeps {
  std::shared_ptr<contacts::Context> contacts;
  DelayedContactImport import_later;
};

Status BindInvitationsRoutes(http::Router& router, InvitationsRouteDeps deps);

}  // namespace kez::api
