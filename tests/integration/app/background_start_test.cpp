// The built program started on a database seeded with a login token and account settings:
// the first job rows, their cron runs and their log lines; an update host that refuses does
// not keep the program from serving; quit stops the background work at once. The periodic
// kinds step seconds here (KESTRUNE_JOB_STEPS_IN_SECONDS), so their runs come within seconds.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "program_process.h"
#include "util/files.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct TaskRow {
  int64_t id;
  std::string topic, status, input;
};

class SeededStartTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(run_.Ready()); }

  void Start() { ASSERT_TRUE(run_.Start({"KESTRUNE_JOB_STEPS_IN_SECONDS=1"})); }
  // Quits the program as the menu does; returns how long it took to end.
  std::chrono::milliseconds Stop() { return run_.Stop().second; }
  bool WaitUntil(const std::function<bool()>& done, std::chrono::seconds limit = kez::testing::kLoadedWait) {
    return run_.WaitUntil(done, limit);
  }
  size_t Running() { return Count(Log(), "[I] Kestrune 2.2.3 is running"); }
  std::string Log() { return run_.Log(); }
  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
  }
  fs::path Database() const { return run_.Database(); }

  std::vector<TaskRow> Tasks() {
    std::vector<TaskRow> out;
    try {
      SQLite::Database db(Database().string(), SQLite::OPEN_READONLY);
      db.exec("PRAGMA busy_timeout=10000");
      SQLite::Statement q(db, "SELECT id, topic, status, input FROM task ORDER BY id");
      while (q.executeStep()) {
        out.push_back({q.getColumn(0).getInt64(), q.getColumn(1).getString(), q.getColumn(2).getString(),
                       q.getColumn(3).getString()});
      }
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    return out;
  }

  kez::testing::ProgramRun run_{"kez-seeded"};
};

TEST_F(SeededStartTest, LoggedInUserGetsTheFirstJobRowsAndTheirRuns) {
  Start();
  ASSERT_TRUE(WaitUntil([&] { return Running() == 1; })) << kez::ReadFile(run_.Root() / "stderr.txt").value_or("");
  EXPECT_NE(Log().find("User isn't logged in on App start"), std::string::npos);
  Stop();

  {
    SQLite::Database db(Database().string(), SQLite::OPEN_READWRITE);
    db.exec("PRAGMA busy_timeout=10000");
    db.exec(
        "INSERT INTO oauth_access_tokens (resource_owner_id, server_token, client_token, expires_in, created_at) "
        "VALUES (42, 'seeded-server-token', 'seeded-client-token', 3600, 1)");
    // A mail check every step (a second here), so the mail kinds fire right after start-up.
    db.exec("INSERT INTO account_settings (kez_account_id, check_for_new_email_interval) VALUES (42, 1)");
    // Left by an earlier run: gone after the start-up clean-up.
    db.exec("INSERT INTO task (topic, status, input) VALUES ('EmailsTask', 'running', '{\"Name\":\"stale\"}')");
  }

  Start();
  ASSERT_TRUE(WaitUntil([&] { return Running() == 2; })) << kez::ReadFile(run_.Root() / "stderr.txt").value_or("");
  std::string log = Log();
  std::string second = log.substr(log.rfind("Application name: Kestrune"));
  EXPECT_NE(second.find("Removing pending background tasks"), std::string::npos);
  EXPECT_NE(second.find("User is logged in on App start"), std::string::npos);
  EXPECT_NE(second.find("account_settings.CheckForNewEmailInterval 1 currentKezUserId 42"), std::string::npos) << second;
  EXPECT_NE(second.find("Version Check Error:"), std::string::npos) << "the refused update host is logged, and start-up went on";

  // The first row of each kind, in the order the wiring publishes them (kinds of other
  // modules that may join it are left out).
  auto rows = Tasks();
  std::vector<std::string> first_rows;
  for (const auto& r : rows) {
    if (r.topic == "UploadedEmailsTask" || r.topic == "CopyToImapFolderTask" || r.topic == "SendKezEncryptedEmailTask")
      continue;
    if (std::find(first_rows.begin(), first_rows.end(), r.topic) == first_rows.end()) first_rows.push_back(r.topic);
  }
  EXPECT_EQ(first_rows, (std::vector<std::string>{"CheckVersionUpdateTask", "EmailsTask", "EncryptedEmailsTask",
                                                   "ContactsTask", "CheckNewPrivateKeyTask", "NotificationsTask",
                                                   "DeviceNotificationsTask", "CheckEmailTask", "CheckContactsTask",
                                                   "AfterEmailAuthenticationTask"}));
  for (const auto& r : rows) EXPECT_NE(r.input, R"({"Name":"stale"})") << "rows of the earlier run are removed";

  // At its next firing the mail kind runs: its row ends "success", it logs its labelled lines,
  // and it leaves the row of its next run.
  auto emails_done = [&] {
    for (const auto& r : Tasks()) {
      if (r.topic == "EmailsTask" && r.status == "success") return true;
    }
    return false;
  };
  ASSERT_TRUE(WaitUntil(emails_done)) << "no EmailsTask run";
  std::vector<std::pair<std::string, std::string>> emails;
  for (const auto& r : Tasks()) {
    if (r.topic == "EmailsTask") emails.emplace_back(r.status, r.input);
  }
  ASSERT_GE(emails.size(), 2u);
  EXPECT_EQ(emails[0].first, "success");
  EXPECT_EQ(emails[0].second,
            R"({"Name":"Emails Task","FetchInterval":1,"SkipBroadcastAuthenticationFailure":false,"TriggeredBy":"App Start Task"})");
  EXPECT_EQ(emails[1].second,
            R"({"Name":"","FetchInterval":0,"SkipBroadcastAuthenticationFailure":false,"TriggeredBy":"Periodical event."})");

  auto run_logged = [&] {
    static const std::regex done(R"(\[I\] EmailsTask\[[0-9A-Za-z]{20}\] execution completed)");
    return std::regex_search(Log(), done);
  };
  ASSERT_TRUE(WaitUntil(run_logged)) << Log();
  log = Log();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(EmailsTask\[([0-9A-Za-z]{20})\] execution started with SkipBroadcastAuthenticationFailure:  false)")))
      << log;
  EXPECT_NE(log.find("EmailsTask[" + m[1].str() + "] execution completed"), std::string::npos)
      << "one label marks every line of a run";

  // Quit while the chains run every second: the workers, firings and the start-up threads end
  // within the quit's bound.
  EXPECT_LT(Stop(), 10s);
  log = Log();
  EXPECT_NE(log.find("Quitting..."), std::string::npos);
  EXPECT_EQ(log.find("background work still running at quit"), std::string::npos);
}

}  // namespace
