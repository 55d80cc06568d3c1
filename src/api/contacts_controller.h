// The contact handlers ("ContactsController"): the list pages, the changes of contacts and
// address-book entries, the recipient lookup and key checks, and the address-book import.
#pragma once
#include <cstdint>
#include <functional>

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

struct ContactsRouteDeps {
  // The contacts operations' pushes, delayed work and address-book reader; outlives the router.
  std::shared_ptr<contacts::Context> contacts;
  DelayedContactImport import_later;
  // Queues one contact-check job for that service user.
  std::function<Status(int64_t kez_user_id)> queue_contact_check;
};

Status BindContactsRoutes(http::Router& router, ContactsRouteDeps deps);

}  // namespace kez::api
