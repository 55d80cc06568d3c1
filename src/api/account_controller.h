// The service-account handlers ("AccountController") and their binding to the route table.
#pragma once
#include "util/result.h"

namespace kez::http {
class Router;
}
namespace kez::jobs {
class Scheduler;
class TaskQueue;
}

namespace kez::api {

// Binds the handlers of this controller that exist. The scheduler and the queue are those of
// the running program: deleting the service account stops the user's background work.
Status BindAccountRoutes(http::Router& router, jobs::Scheduler& cron, jobs::TaskQueue& queue);

}  // namespace kez::api
