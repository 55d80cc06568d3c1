// Crash reports: the address form, delivery to a real local HTTP peer, and the reports of failed
// requests and threads.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <mutex>
#include <thread>

#include "app/crash_report.h"
#include "support/captured_log.h"
#include "util/log.h"
#include "util/panic.h"

namespace kez::app {
namespace {

TEST(CrashReportAddressTest, Forms) {
  struct Case {
    std::string address;
    std::string store_url;  // "" = refused
    std::string key;
  };
  std::vector<Case> cases = {
      {"https://0123456789abcdef0123456789abcdef@o1.crash.example/1234567",
       "https://o1.crash.example/api/1234567/store/", "0123456789abcdef0123456789abcdef"},
      {"http://k@127.0.0.1:8080/5", "http://127.0.0.1:8080/api/5/store/", "k"},
      {"ftp://k@host/5", "", ""},
      {"https://host/5", "", ""},
      {"https://k@host/", "", ""},
      {"https://k@host/abc", "", ""},
      {"https://k@/5", "", ""},
      {"k@host/5", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    auto t = ParseCrashReportAddress(c.address);
    if (c.store_url.empty()) {
      EXPECT_FALSE(t) << c.address;
      continue;
    }
    ASSERT_TRUE(t) << c.address << ": " << t.error().message;
    EXPECT_EQ(t->store_url, c.store_url);
    EXPECT_EQ(t->public_key, c.key);
  }
}

TEST(CrashReporterTest, PostsReportWithTagsToPeer) {
  httplib::Server server;
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> received;  // (auth header, body)
  server.Post("/api/77/store/", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lk(mu);
    received.emplace_back(req.get_header_value("X-Sentry-Auth"), req.body);
    res.set_content("{}", "application/json");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { server.listen_after_bind(); });

  auto target = ParseCrashReportAddress("http://pubkey@127.0.0.1:" + std::to_string(port) + "/77");
  ASSERT_TRUE(target);
  {
    CrashReporter reporter(*target, "kestrune/2.2.3");
    reporter.SetTag("app_version", "2.2.3");
    std::string id = reporter.Send("the request url is /api/x\r\nHandler crashed with error: boom");
    EXPECT_EQ(id.size(), 32u);
    EXPECT_TRUE(reporter.Flush(std::chrono::seconds(30)));
    std::lock_guard lk(mu);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_NE(received[0].first.find("sentry_key=pubkey"), std::string::npos);
    auto body = nlohmann::json::parse(received[0].second);
    EXPECT_EQ(body["event_id"], id);
    EXPECT_EQ(body["message"], "the request url is /api/x\r\nHandler crashed with error: boom");
    EXPECT_EQ(body["tags"]["app_version"], "2.2.3");
  }
  server.stop();
  serving.join();
}

using kez::testing::CapturedLog;

TEST(PanicReportTest, RequestAndThreadReports) {
  std::vector<std::string> reports;
  SetPanicReporter([&](const std::string& r) { reports.push_back(r); });
  log::SetConsole(false);
  auto captured = std::make_shared<CapturedLog>();
  ASSERT_TRUE(log::Attach("panic-capture", captured));

  std::string request = ReportRequestPanic("/api/emails", "index out of range");
  log::Detach("panic-capture");
  auto lines = captured->Lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "[C] the request url is  /api/emails");
  EXPECT_EQ(lines[1], "[C] Handler crashed with error index out of range");
  for (size_t i = 2; i < lines.size(); ++i) EXPECT_TRUE(lines[i].starts_with("[C] ")) << lines[i];
  EXPECT_TRUE(request.starts_with("the request url is /api/emails\r\nHandler crashed with error: index out of range\r\n"
                                  "stack trace: \r\n"));
  EXPECT_GT(request.size(), std::string("the request url is /api/emails\r\n").size() + 60) << "the stack has frames";

  RunGuarded("sync worker", [] { throw std::runtime_error("lost connection"); });
  bool ran_after = false;
  RunGuarded("quiet worker", [&] { ran_after = true; });
  EXPECT_TRUE(ran_after);

  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0], request);
  EXPECT_TRUE(reports[1].starts_with("[sync worker] crashed with error: lost connection\r\nstack trace: \r\n"));
  SetPanicReporter(nullptr);
  log::SetConsole(true);
}

TEST(PanicReportDeathTest, UncaughtExceptionIsReportedWithStack) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        InstallTerminateHandler();
        std::thread([] { throw std::runtime_error("worker gave up"); }).join();
      },
      "\\[uncaught exception\\] crashed with error: worker gave up.*stack trace: .*\\[0x[0-9a-f]+\\]");
}

}  // namespace
}  // namespace kez::app
