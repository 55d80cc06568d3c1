// The message handlers ("Kez_emailsController"): reading one message, the actions on picked
// messages (move, spam, read marks, flags, archive, removal, removal from a conversation) and the
// diagnostic search. The send handler is bound from its own file.
#pragma once
#include "api/message_frame.h"
#include "util/result.h"

namespace kez::http {
class Router;
}

namespace kez::api {

// Binds every route of the controller but "post:Send".
Status BindKezEmailsRoutes(http::Router& router, const MessageRouteDeps& deps);

}  // namespace kez::api
