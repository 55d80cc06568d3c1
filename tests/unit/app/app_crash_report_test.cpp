// Crash reports: the address form, delivery to a real local HTTP peer, and the reports of failed
// requests and threads.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <mutex>
#include <thread>

#include "app/config.h"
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
  // After the two good forms, the rows break one part at a time: the scheme, the key, the project
  // number (absent, then not a number), the host, and last the scheme prefix itself.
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
      // A refused address holds an error in place of a value, so the checks below, which
      // dereference `t`, must not be reached.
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
    // The handler runs on a thread of the server while the test reads `received` from its own, so
    // both take `mu`.
    std::lock_guard lk(mu);
    received.emplace_back(req.get_header_value("X-Sentry-Auth"), req.body);
    res.set_content("{}", "application/json");
  });
  // The port is bound before the serving thread starts, because the report address below needs its
  // number.
  int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { server.listen_after_bind(); });

  auto target = ParseCrashReportAddress("http://pubkey@127.0.0.1:" + std::to_string(port) + "/77");
  ASSERT_TRUE(target);
  {
    CrashReporter reporter(*target, "kestrune/2.2.3");
    reporter.SetTag("app_version", "2.2.3");
    // The message holds a carriage return and a line feed, which must come back unchanged after
    // JSON encoding, the HTTP trip and parsing.
    std::string id = reporter.Send("the request url is /api/x\r\nHandler crashed with error: boom");
    EXPECT_EQ(id.size(), 32u);
    EXPECT_TRUE(reporter.Flush(std::chrono::seconds(30)));
    // The lock is taken after `Flush` has returned. Held during the flush, it would block the
    // handler, which needs `mu` to record the request, and so the delivery being waited for.
    std::lock_guard lk(mu);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_NE(received[0].first.find("sentry_key=pubkey"), std::string::npos);
    auto body = nlohmann::json::parse(received[0].second);
    EXPECT_EQ(body["event_id"], id);
    EXPECT_EQ(body["message"], "the request url is /api/x\r\nHandler crashed with error: boom");
    EXPECT_EQ(body["tags"]["app_version"], "2.2.3");
  }
  // `stop` makes `listen_after_bind` return, which lets the join finish. The thread must be joined
  // before it goes out of scope, or its destructor ends the process.
  server.stop();
  serving.join();
}

using kez::testing::CapturedLog;

// This file's name as the debug information gives it, for matching "file:line" frames.
const std::string kThisFile = std::filesystem::path(__FILE__).filename().string();

// The first frame of a stack text ("file:line" lines).
std::pair<std::string, std::string> FirstFrame(const std::string& stack) {
  // Without a line feed `find` gives `npos`, and `substr` then takes the whole text as the first
  // frame.
  std::string first = stack.substr(0, stack.find('\n'));
  // The last colon is the one before the line number, so a colon inside the path does no harm:
  // "/a/b.cpp:12" splits into "/a/b.cpp" and "12".
  auto colon = first.rfind(':');
  if (colon == std::string::npos) return {first, ""};
  return {first.substr(0, colon), first.substr(colon + 1)};
}

// Follows one failed request through its three outputs (the returned text, the critical log lines
// and the reporter callback), then checks that a failing thread body reaches the same callback.
TEST(PanicReportTest, RequestAndThreadReports) {
  std::vector<std::string> reports;
  // The callback refers to the local `reports`, so it is taken out again at the end of the test,
  // before the vector goes.
  SetPanicReporter([&](const std::string& r) { reports.push_back(r); });
  log::SetConsole(false);
  auto captured = std::make_shared<CapturedLog>();
  ASSERT_TRUE(log::Attach("panic-capture", captured));

  // The call must stay on the line right after this one. A line put between them makes the stack
  // check below compare with the wrong number.
  const int call_line = __LINE__ + 1;
  std::string request = ReportRequestPanic("/api/emails", "index out of range", "GET /api/emails");
  log::Detach("panic-capture");
  auto lines = captured->Lines();
  ASSERT_GE(lines.size(), 3u);
  // The log line has two spaces before the url, while the report text below has one; the two forms
  // are checked separately.
  EXPECT_EQ(lines[0], "[C] the request url is  /api/emails");
  EXPECT_EQ(lines[1], "[C] Handler crashed with error index out of range");
  for (size_t i = 2; i < lines.size(); ++i) EXPECT_TRUE(lines[i].starts_with("[C] ")) << lines[i];
  const std::string head =
      "the request url is /api/emails\r\nHandler crashed with error: index out of range\r\nstack trace: \r\n";
  ASSERT_TRUE(request.starts_with(head)) << request;

  // The stack starts with the caller of the report: this test, at the line of the call.
  std::string stack = request.substr(head.size());
  auto [file, line] = FirstFrame(stack);
  EXPECT_TRUE(file.ends_with("/" + kThisFile)) << stack;
  EXPECT_EQ(line, std::to_string(call_line)) << stack;
  // Every frame is "file:line" and each is logged on its own critical line.
  auto frames = Split(stack, "\n");
  // The stack ends with a line feed, so splitting "a:1\nb:2\n" gives "a:1", "b:2" and an empty
  // last part. That part is dropped to make the count equal the number of logged frames.
  ASSERT_EQ(frames.back(), "");
  frames.pop_back();
  // Two head lines plus one line for each frame. The sizes must agree before the loop reads
  // `lines[2 + i]`.
  ASSERT_EQ(lines.size(), 2 + frames.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    auto colon = frames[i].rfind(':');
    ASSERT_NE(colon, std::string::npos) << frames[i];
    EXPECT_GT(colon, 0u) << frames[i];
    EXPECT_EQ(frames[i].find_first_not_of("0123456789", colon + 1), std::string::npos) << frames[i];
    EXPECT_EQ(lines[2 + i], "[C] " + frames[i]);
  }

  // The exception must end inside `RunGuarded`, or it would leave the test here. The second body
  // returns normally and adds no report, so two reports are expected: the request and the sync
  // worker.
  RunGuarded("sync worker", [] { throw std::runtime_error("lost connection"); });
  bool ran_after = false;
  RunGuarded("quiet worker", [&] { ran_after = true; });
  EXPECT_TRUE(ran_after);

  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0], request);
  EXPECT_TRUE(reports[1].starts_with("[sync worker] crashed with error: lost connection\r\nstack trace: \r\n"));
  EXPECT_NE(reports[1].find(kThisFile + ":"), std::string::npos) << reports[1];
  SetPanicReporter(nullptr);
  log::SetConsole(true);
}

// The run mode decides, when crash reporting starts, whether a failed request is also logged at
// error level as value, context and stack.
TEST(PanicReportTest, DevRunModeLogsValueContextAndStack) {
  // `Config` is shared by the whole program, so a copy is put back at the end.
  const auto saved = Config;
  log::SetConsole(false);
  for (const char* mode : {"dev", "prod"}) {
    SCOPED_TRACE(mode);
    Config.RunMode = mode;
    Config.SentryDsn = "";
    ASSERT_TRUE(initSentry());
    auto captured = std::make_shared<CapturedLog>();
    ASSERT_TRUE(log::Attach("panic-capture", captured));
    // The percent sign must reach the log as it is, which shows that the value is not read as a
    // format string.
    std::string report = ReportRequestPanic("/api/x", "100% broken", "POST /api/x");
    log::Detach("panic-capture");

    std::vector<std::string> errors;
    for (const auto& l : captured->Lines()) {
      if (l.starts_with("[E] ")) errors.push_back(l);
    }
    if (std::string(mode) == "prod") {
      // The streamed message is evaluated when the check fails, and then `errors` has a first
      // element to show.
      EXPECT_TRUE(errors.empty()) << errors.front();
      continue;
    }
    ASSERT_EQ(errors.size(), 1u);
    // 15 is the length of "stack trace: \r\n", counting the two line-end characters, so `stack`
    // begins at the first frame.
    const std::string stack = report.substr(report.find("stack trace: \r\n") + 15);
    ASSERT_NE(stack.find(kThisFile + ":"), std::string::npos) << stack;
    // Unlike the critical lines, which carry one frame each, the error entry holds the whole stack
    // in a single message.
    EXPECT_EQ(errors[0], "[E] 100% broken POST /api/x " + stack);
  }
  Config = saved;
  // The switch for the extra log entry is reset by its own call, as assigning `Config` does not
  // run `initSentry` again.
  SetPanicDevLog(false);
  log::SetConsole(true);
}

// A thread body of its own (not inlined into the thread start), so the throwing frame is this file's.
__attribute__((noinline)) void GiveUp() { throw std::runtime_error("worker gave up"); }

TEST(PanicReportDeathTest, UncaughtExceptionIsReportedWithStack) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string throw_line = std::to_string(__LINE__ - 4);
  // The block runs in a child process, so the terminate handler is not installed in the test
  // process. `throw_line` is counted four lines up from its own line to the throw in `GiveUp`;
  // adding or removing a line between them breaks the match.
  EXPECT_DEATH(
      {
        InstallTerminateHandler();
        std::thread(GiveUp).join();
      },
      "\\[uncaught exception\\] crashed with error: worker gave up.*stack trace: .*app_crash_report_test\\.cpp:" +
          throw_line + "\n");
}

}  // namespace
}  // namespace kez::app
