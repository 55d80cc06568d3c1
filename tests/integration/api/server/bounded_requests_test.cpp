// Many large bodies at once against the running program: deeply nested JSON and unsigned bodies
// on the signed routes get their refusals, and the program's peak memory stays bounded (a
// megabyte that is only nesting once cost some 70 MiB to parse, and 32 of them at once took
// the process past 2 GB).
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "api_program.h"
#include "support/raw_http.h"

namespace {

using kez::testing::RawAnswer;

// The fixture adds nothing of its own: the test reaches the running program through P().
class BoundedRequestsTest : public kez::testing::ProgramSuite<BoundedRequestsTest> {};

TEST_F(BoundedRequestsTest, ManyNestedAndUnsignedBodiesAtOnceKeepThePeakMemoryBounded) {
  // Read before any load, because the final check is on the growth since this reading. A reading
  // of zero would mean nothing was measured.
  const int64_t before = P().Run().PeakKiB();
  ASSERT_GT(before, 0);

  const size_t mib = 1u << 20;
  const std::string arrays(mib, '[');
  // Each round adds 5 bytes and one level, so this ends at 209,715 levels in 1,048,575 bytes.
  // Neither body closes its brackets, yet the refusal expected is the one for depth.
  std::string objects;
  while (objects.size() + 5 <= mib) objects += "{\"a\":";
  std::string form;
  while (form.size() < mib) form += "a=1&";
  // The headers argument is pasted in just before Content-Length, so each header in it must end
  // with its own CRLF.
  auto request = [](const std::string& method, const std::string& target, const std::string& headers,
                    const std::string& body) {
    return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:59269\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  };
  struct Sent {
    std::string request;
    int status;
    std::string body_has;
  };
  std::vector<Sent> sent;
  const std::string bearer = std::string("Authorization: Bearer ") + kez::testing::kClientToken + "\r\n";
  // Even rounds send the nested objects and odd rounds the arrays, 16 of each.
  for (int i = 0; i < 32; ++i) {
    sent.push_back({request("PUT", "/api/notifications/" + std::to_string(i + 1),
                            bearer + "Content-Type: application/json\r\n", i % 2 ? arrays : objects),
                    400, R"("error_description":"The body is nested deeper than 32 levels")"});
  }
  const std::vector<std::pair<std::string, std::string>> signed_routes = {
      {"POST", "/api/oauth/token"}, {"POST", "/api/users/password"}, {"POST", "/api/account"},
      {"PUT", "/api/account/verify"}, {"POST", "/api/account/email_check"}};
  // With five routes, 32 rounds give the first two 7 requests each and the others 6.
  for (int i = 0; i < 32; ++i) {
    const auto& [method, path] = signed_routes[i % signed_routes.size()];
    sent.push_back({request(method, path, "Content-Type: application/x-www-form-urlencoded\r\n", form), 403,
                    "miss query param: appid"});
  }

  // The list must be complete by now: each task holds a reference to its element, which a later
  // push_back could move. The async policy matters too, since a deferred task would run only at
  // get(), one after another.
  std::vector<std::future<RawAnswer>> answers;
  for (const auto& s : sent) {
    answers.push_back(std::async(std::launch::async, [&s] {
      return kez::testing::RawExchange(59269, s.request, std::chrono::seconds(120));
    }));
  }
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(sent[i].request.substr(0, sent[i].request.find('\r')));
    const RawAnswer a = answers[i].get();
    EXPECT_EQ(a.Status(), sent[i].status) << a.text.substr(0, 300);
    EXPECT_NE(a.Body().find(sent[i].body_has), std::string::npos) << a.Body().substr(0, 300);
  }

  const int64_t after = P().Run().PeakKiB();
  std::cout << "peak resident size of the program: " << before / 1024 << " MiB before, " << after / 1024
            << " MiB after 64 large bodies at once\n";
  // The limit is 200 MiB in KiB; the 64 raw bodies alone come to about 64 MiB.
  EXPECT_LT(after - before, 200 * 1024) << "the peak grew from " << before << " KiB to " << after << " KiB";
  // The program still answers.
  EXPECT_EQ(P().Call("GET", "/api/version").status, 200);
}

}  // namespace
