// The built program wired as it runs for a user, against the fake service: the log banner's
// account block reads the key store, a port already taken ends the start, and deleting the
// service account through the REST API removes the user's background work.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "fakes/fake_service.h"
#include "program_process.h"
#include "util/files.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int64_t kUser = 42;
constexpr const char* kClientToken = "seeded-client-token";

class RunningProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(run_.Ready());
    auto fake = kez::fakes::FakeService::Start();
    ASSERT_TRUE(fake) << fake.error().message;
    fake_ = std::move(*fake);
    run_.UseFakeService(*fake_, fake_->CaFile());
  }

  void Start() { ASSERT_TRUE(run_.Start()); }
  int Stop() { return run_.Stop().first; }
  // The log of an earlier run already says "is running": the server answering tells this one.
  bool WaitRunning() {
    return run_.WaitUntil([&] { return Call("GET", "/api/version") != 0; });
  }
  fs::path LogFile() const { return run_.LogFile(); }
  std::string Log() const { return run_.Log(); }
  std::string Stderr() const { return run_.Stderr(); }
  fs::path Database() const { return run_.Database(); }

  int64_t Count(const std::string& sql) {
    SQLite::Database db(Database().string(), SQLite::OPEN_READONLY);
    db.exec("PRAGMA busy_timeout=10000");
    return db.execAndGet(sql).getInt64();
  }

  // A first start makes the database from the template; then the user of an earlier session
  // is written into it: login, settings, service user and an active public e-mail key.
  void SeedUser() {
    Start();
    ASSERT_TRUE(WaitRunning()) << Stderr();
    EXPECT_EQ(WIFEXITED(Stop()), true);
    run_.SeedLogin(*fake_, kUser, kClientToken);
    run_.Exec("INSERT INTO kez_user (kez_id, primary_email_address, kez_user_status) VALUES (42, 'ada@example.org', 'verified')");
    run_.Exec("INSERT INTO account_settings (kez_account_id, check_for_new_email_interval) VALUES (42, 5)");
    run_.Exec("INSERT INTO pgp_key (pgp_key_kez_user_id, pgp_key_email, key_type, purpose, is_active) "
              "VALUES (42, 'ada@example.org', 'public', 'email', 1)");
  }

  // One request to the running program; answers the status (0 when none came).
  int Call(const std::string& method, const std::string& path) {
    std::string cmd = "curl -s -o /dev/null -w '%{http_code}' -X " + method + " -H 'Authorization: Bearer " +
                      kClientToken + "' 'http://127.0.0.1:59269" + path + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return 0;
    std::array<char, 64> buf{};
    std::string out;
    while (std::fgets(buf.data(), buf.size(), p)) out += buf.data();
    ::pclose(p);
    return std::atoi(out.c_str());
  }

  std::unique_ptr<kez::fakes::FakeService> fake_;
  kez::testing::ProgramRun run_{"kez-running"};
};

TEST_F(RunningProgramTest, RotationBannerNamesTheStoredUsersPublicKey) {
  SeedUser();
  // A log at its size limit: the first line of the next start begins a new file with the banner.
  {
    std::ofstream log(LogFile(), std::ios::app);
    log << std::string(23068672, 'x') << "\n";
  }
  Start();
  ASSERT_TRUE(WaitRunning()) << Stderr();
  const std::string log = Log();
  EXPECT_EQ(log.find("xxxx"), std::string::npos) << "the full log was rotated away";
  EXPECT_NE(log.find("Account info:"), std::string::npos) << log.substr(0, 2000);
  EXPECT_NE(log.find("KEZ user id: 42"), std::string::npos) << log.substr(0, 2000);
  EXPECT_NE(log.find("Public key available: true"), std::string::npos) << log.substr(0, 2000);
  EXPECT_NE(log.find("Check for new email messages in: 5 minutes"), std::string::npos);
  const int status = Stop();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(Log().ends_with("[I] Quitting...\n"));
}

TEST_F(RunningProgramTest, DeletingTheServiceAccountRemovesTheJobRows) {
  SeedUser();
  Start();
  ASSERT_TRUE(WaitRunning()) << Stderr();
  ASSERT_GT(Count("SELECT COUNT(*) FROM task"), 0) << "a logged-in start publishes the first job rows";

  EXPECT_EQ(Call("DELETE", "/api/account"), 204);
  EXPECT_EQ(fake_->RequestsTo("DELETE", "account").size(), 1u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM task"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM kez_user WHERE kez_id = 42"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM oauth_access_tokens"), 0);
  // The scheduler is stopped: the five-second kinds leave no new rows behind.
  std::this_thread::sleep_for(6s);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM task"), 0);
  EXPECT_NE(Log().find("Deleteing account Delete 42"), std::string::npos);
  EXPECT_TRUE(WIFEXITED(Stop()));
}

TEST_F(RunningProgramTest, RefusedDeletionChangesNothing) {
  SeedUser();
  Start();
  ASSERT_TRUE(WaitRunning()) << Stderr();
  ASSERT_GT(Count("SELECT COUNT(*) FROM task"), 0);
  fake_->Override("DELETE", "account", 403, R"({"error":"forbidden","error_description":"no"})");
  EXPECT_EQ(Call("DELETE", "/api/account"), 403);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM kez_user WHERE kez_id = 42"), 1);
  EXPECT_GT(Count("SELECT COUNT(*) FROM task"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM oauth_access_tokens"), 1);
  EXPECT_TRUE(WIFEXITED(Stop()));
}

TEST_F(RunningProgramTest, TakenPortEndsTheStartWithAnError) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // Connections an earlier test's server closed may still wait out their close on the port;
  // only a listening socket makes it taken.
  int on = 1;
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(59269);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << "port 59269 is in use";
  ASSERT_EQ(::listen(fd, 1), 0);
  Start();
  auto status = run_.WaitExit(120s);
  ::close(fd);
  ASSERT_TRUE(status.has_value()) << "the program kept running without its one interface";
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  EXPECT_NE(Stderr().find("ListenAndServe"), std::string::npos) << Stderr();
  EXPECT_EQ(Log().find("is running"), std::string::npos);
}

}  // namespace
