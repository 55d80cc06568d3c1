// Request JSON bodies: nesting past the limit is refused before any tree is built, with the
// API's error body; what is within it parses as before.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/handler_support.h"

namespace kez::api {
namespace {

std::string Nested(int depth, const std::string& open, const std::string& inner, const std::string& close) {
  std::string out;
  for (int i = 0; i < depth; ++i) out += open;
  out += inner;
  for (int i = 0; i < depth; ++i) out += close;
  return out;
}

TEST(ReadJsonBody, RefusesNestingPastTheLimitAndTextThatIsNoJson) {
  const std::string too_deep = "The body is nested deeper than 32 levels";
  struct Case {
    std::string name;
    std::string body;
    std::string error_description;  // empty: parsed
  };
  const std::vector<Case> cases = {
      {"a flat record", R"({"title":"t","status":1})", ""},
      {"arrays at the limit", Nested(kMaxJsonDepth, "[", "1", "]"), ""},
      {"objects at the limit", Nested(kMaxJsonDepth - 1, "{\"a\":", "{}", "}"), ""},
      {"arrays one past it", Nested(kMaxJsonDepth + 1, "[", "", "]"), too_deep},
      {"objects one past it", Nested(kMaxJsonDepth, "{\"a\":", "{}", "}"), too_deep},
      {"mixed, past it", Nested(20, "{\"a\":[", "[]", "]}"), too_deep},
      // A megabyte of opening brackets, never closed: refused at the first level too deep.
      {"only nesting", std::string(1 << 20, '['), too_deep},
      {"cut short", R"({"title":)", "no record"},
      {"empty", "", "no record"},
      {"two values", "{} {}", "no record"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request req;
    req.body = c.body;
    http::Response resp;
    nlohmann::json out;
    const bool ok = ReadJsonBody(req, resp, out, "no record");
    EXPECT_EQ(ok, c.error_description.empty());
    if (ok) {
      EXPECT_FALSE(resp.done);
      EXPECT_EQ(out, nlohmann::json::parse(c.body));
      continue;
    }
    EXPECT_EQ(resp.status, 400);
    EXPECT_EQ(nlohmann::json::parse(resp.body),
              (nlohmann::json{{"error", "invalid_json"}, {"error_description", c.error_description}}));
  }
}

}  // namespace
}  // namespace kez::api
