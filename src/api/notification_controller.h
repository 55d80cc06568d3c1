// The local notification list of the logged-in user ("KezNotificationController").
#pragma once
#include <cstdint>
#include <string_view>

#include "util/result.h"

namespace kez::http {
class Router;
}

namespace kez::api {

// A notification id from a path or a list: a signed 64-bit integer with base prefixes ("0x"
// hexadecimal, "0b" binary, a leading "0" octal, else decimal); anything else is 0, which
// names no row.
int64_t ParseNotificationId(std::string_view text);

// GET/PUT/DELETE under /api/notifications.
Status BindNotificationRoutes(http::Router& router);

}  // namespace kez::api
