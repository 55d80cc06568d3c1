// The conversation handlers ("KezEmailConversationsController"): one conversation opened for
// reading and the actions on picked conversations of one mail account.
#pragma once
#include "api/message_frame.h"
#include "util/result.h"

namespace kez::http {
class Router;
}

namespace kez::api {

// Binds every route of the controller (DELETE /api/conversations/emails/:id is the message
// controller's).
Status BindConversationsRoutes(http::Router& router, const MessageRouteDeps& deps);

}  // namespace kez::api
