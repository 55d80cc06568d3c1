// The route table as data (method, full pattern, controller, "method:Handler" mapping), the
// matcher, and the binding of handlers from the modules that implement them.
#pragma once
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.h"
#include "util/result.h"

namespace kez::http {

struct RouteEntry {
  std::string method;      // "GET", "POST", "PUT", "DELETE"
  std::string pattern;     // full path pattern, e.g. "/api/folders/:id/conversations"
  std::string controller;  // e.g. "Email_foldersController"
  std::string mapping;     // e.g. "get:GetConversations"
  bool other_methods_405 = false;  // the path answers 405 (not 404) to methods without a route
};

// Every route the server dispatches, registered once.
const std::vector<RouteEntry>& RouteTable();

// Path segments as the router and the filters see them: split at "/", empty segments dropped
// (so a trailing "/" is ignored), each segment percent-decoded.
std::vector<std::string> PathSegments(std::string_view raw_path);

// Whether a pattern ("/api/keys/:id", "api/oauth/*") matches the segments; fills the ":name"
// parameters (and "splat" for a final "*").
bool MatchPattern(std::string_view pattern, const std::vector<std::string>& segments,
                  std::map<std::string, std::string>* params = nullptr);

struct RouteMatch {
  int status = 404;                   // 200 found, 404 no route, 405 method refused
  const RouteEntry* entry = nullptr;  // set when found
  std::map<std::string, std::string> params;
};
// The route for that method and raw path: where a literal and a ":param" segment could both
// match at the same place, the literal wins.
RouteMatch MatchRoute(std::string_view method, std::string_view raw_path);

// How much of a request body a route takes: form and JSON bodies up to a small limit, the
// message routes (drafts and sends carry the whole message) more, and the attachment uploads
// stream to a file with their own limit; a key file upload streams to a file with a limit just
// above the 1 MiB a key file may have; the profile update, which may carry a picture, takes a
// body that fits one.
enum class BodyKind { kSmall, kMessage, kUpload, kKeyUpload, kPicture };
// A key file in an upload holds at most this many bytes.
inline constexpr size_t kMaxKeyFileBytes = 1u << 20;
// A profile update's body (the picture with its multipart framing and the profile fields).
inline constexpr size_t kMaxPictureBodyBytes = 10u << 20;
BodyKind BodyKindFor(std::string_view method, std::string_view raw_path);

// The handlers of the route table, bound by the application's composition root before the
// server starts and read-only once it serves.
class Router {
 public:
  // Binds the handler of a controller's mapping ("Email_foldersController", "get:GetConversations");
  // every route naming that pair is served by it. Unknown pairs are refused.
  Status Bind(std::string_view controller, std::string_view mapping, Handler handler);
  // Bound handler of the pair, or an empty function.
  Handler Bound(std::string_view controller, std::string_view mapping) const;
  // "mapping of controller" for every pair of the table that has no handler (the push channel's
  // route, which the server serves itself, is never listed).
  std::vector<std::string> Unbound() const;

  // Runs the matched route's handler; unbound routes answer 501, a throwing handler 500, both
  // with the error body.
  void Dispatch(Request& req, Response& resp) const;

 private:
  std::map<std::pair<std::string, std::string>, Handler> handlers_;
};

}  // namespace kez::http
