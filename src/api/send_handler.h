// The send handler of the compose form ("post:Send" of "Kez_emailsController"): the plain and
// signed road, and the encrypted roads (OpenPGP, service-encrypted, replies, resumption).
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>

#include "api/message_frame.h"
#include "util/result.h"

namespace kez::http {
class Router;
}

namespace kez::api {

struct SendRouteDeps {
  // The remembering of a passphrase typed into the form.
  RunInBackground run;
  // Asks for a mail fetch of whoever is logged in once the delay has passed after a send from
  // the account; nothing waits.
  std::function<void(int64_t account_id, std::chrono::seconds delay)> fetch_mail_later;
};

// Binds POST /api/emails/send.
Status BindSendRoutes(http::Router& router, const SendRouteDeps& deps);

}  // namespace kez::api
