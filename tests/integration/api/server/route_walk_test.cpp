// Every route of the table through HTTP against the running program: each one reaches a bound
// handler (no 501) and none of them crashes the request (no 500), whatever its parameters hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "api_program.h"
#include "http/routes.h"

namespace {

using kez::testing::ApiProgram;

// A concrete path of a pattern: parameters become "1" (a record that may or may not exist),
// a final "*" becomes "anything".
std::string PathOf(const std::string& pattern) {
  std::string out;
  for (const auto& seg : kez::http::PathSegments(pattern)) {
    out += "/";
    if (seg == "*") {
      out += "anything";
    } else if (!seg.empty() && seg.front() == ':') {
      out += "1";
    } else {
      out += seg;
    }
  }
  return out.empty() ? "/" : out;
}

// Routes that end the login or the account: walked last, so that every other route is still
// asked as the logged-in user.
bool EndsTheLogin(const kez::http::RouteEntry& e) {
  return (e.controller == "AccountController" && (e.mapping == "delete:Logout" || e.mapping == "delete:Delete"));
}

TEST(RouteWalk, EveryRouteReachesAHandler) {
  ApiProgram program;
  ASSERT_EQ(program.Start(), "");
  std::vector<const kez::http::RouteEntry*> routes;
  for (const auto& e : kez::http::RouteTable()) routes.push_back(&e);
  std::stable_partition(routes.begin(), routes.end(), [](const auto* e) { return !EndsTheLogin(*e); });

  for (const auto* e : routes) {
    if (e->controller == "WebSocketController") continue;  // a plain GET there is a bad handshake, by design
    const std::string path = PathOf(e->pattern);
    const auto answer = program.Call(e->method, path);
    SCOPED_TRACE(e->method + " " + path + " (" + e->controller + " " + e->mapping + ")");
    EXPECT_NE(answer.status, 0) << "no answer: the program may have died";
    EXPECT_NE(answer.status, 501) << answer.body;
    EXPECT_NE(answer.status, 500) << answer.body;
  }
  program.Stop();
}

}  // namespace
