// The update check against a local HTTPS server signed by the test CA: a newer version, the
// same version, error statuses, broken documents, an untrusted certificate and a peer that
// never answers; the version row, the notification list and the "NOTIFICATIONS" push event.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/update_check.h"
#include "db/database.h"
#include "db/entity.h"
#include "fakes/https_server.h"
#include "fakes/test_ca.h"
#include "net/http_client.h"
#include "push/hub.h"
#include "store/kez_notification.h"
#include "store/oauth_access_token.h"
#include "store/register.h"
#include "store/version.h"
#include "util/log.h"
#include "support/fake_clock.h"
#include "support/loaded_wait.h"

namespace kez::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The fake clock is set to this, so the tests can compare stored times exactly.
constexpr int64_t kNow = 1800000000;

// Frames the hub hands to one websocket client.
class RecordingClient : public push::Client {
 public:
  // A frame may arrive on another thread while the test sits in WaitFor, so the list is guarded by
  // mu_. The text is copied and the waiter is woken to search again.
  bool Offer(std::shared_ptr<const std::string> frame) override {
    std::lock_guard lk(mu_);
    frames_.push_back(*frame);
    cv_.notify_all();
    return true;
  }
  void Close() override {}
  // Waits (generously) for a frame containing `what`; empty when none came.
  std::string WaitFor(const std::string& what) {
    std::unique_lock lk(mu_);
    std::string found;
    // The condition is tested before the first wait and goes through all stored frames, so a frame
    // that came before the call is found too. On a timeout found stays empty.
    cv_.wait_for(lk, kez::testing::kLoadedWait, [&] {
      for (auto& f : frames_) {
        if (f.find(what) != std::string::npos) {
          found = f;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // The client lives as long as the suite, so without this a test could find a frame that an
  // earlier one caused.
  void Clear() {
    std::lock_guard lk(mu_);
    frames_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> frames_;
};

// A loopback port that completes TCP connections (the kernel's backlog) but never says a word.
class SilentPort {
 public:
  // Nothing here calls accept. The kernel completes connections for a listening socket by itself,
  // so a client gets connected and then waits in vain for the TLS handshake.
  SilentPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    // The port in the address was left at 0, which makes the kernel choose a free one. It has to
    // be read back from the socket.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentPort() { ::close(fd_); }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The hub, its thread and the recording client are shared by the suite. The database, the HTTPS
// server and the clock are made anew for each test, so rows and request counts start from nothing.
class UpdateCheckTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The fake writes its held answer after the client gave up; that write must not end the run.
    ::signal(SIGPIPE, SIG_IGN);
    // The hub loop runs while the suite runs; one recording client listens.
    client_ = std::make_shared<RecordingClient>();
    hub_ = new push::Hub();
    hub_thread_ = new std::jthread([](std::stop_token st) { hub_->Run(st); });
    hub_->Subscribe({"update-check-test", client_});
  }
  static void TearDownTestSuite() {
    delete hub_thread_;  // requests stop and joins
    hub_thread_ = nullptr;
    // The hub may go only after its thread has been joined, since Run works on this object until
    // then.
    delete hub_;
    hub_ = nullptr;
  }

  void SetUp() override {
    log::SetConsole(false);
    auto ca = fakes::SharedTestCa();
    ASSERT_TRUE(ca) << ca.error().message;
    ca_ = *ca;
    net::SetCaFile(ca_.ca_cert);

    // The process id and the test name keep runs side by side apart. Leftovers under the same name
    // are removed before the directory is created.
    dir_ = std::filesystem::temp_directory_path() /
           ("kez-update-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    // The database connection is shared by the whole process, so one left open has to be closed
    // before the new file is opened.
    db::Close();
    ASSERT_TRUE(db::Open(dir_ / "t.sqlite"));
    // SyncSchema works from the registered tables, so the registrations have to come before it.
    ASSERT_TRUE(store::RegisterTables());
    ASSERT_TRUE(db::Register(store::Version::Table()));
    ASSERT_TRUE(db::Register(store::KezNotification::Table()));
    ASSERT_TRUE(db::SyncSchema());
    // The current login is kept outside the database. One left over from before would make the
    // check notify a user in tests that expect nobody to be logged in.
    store::ClearOauthAccessToken();
    client_->Clear();

    // The handler uses members of this fixture from the server's side, under mu_. Requests are
    // counted before a possible stall, so one that never gets its answer still counts.
    auto server = fakes::HttpsServer::Start(ca_.server_cert, ca_.server_key, [this](const fakes::HttpsRequest& r) {
      std::unique_lock lk(mu_);
      ++requests_;
      last_target_ = r.target;
      // A stalled answer holds the exchange until the test lets it go.
      release_.wait(lk, [&] { return !stall_; });
      return response_;
    });
    ASSERT_TRUE(server) << server.error().message;
    server_ = std::move(*server);

    clock_ = std::make_shared<FakeClock>();
    clock_->SetUnix(kNow);
    options_.url = "https://127.0.0.1:" + std::to_string(server_->Port()) + "/webapp/update.xml";
    options_.running_version = "2.2.3";
    options_.notification_title = "New Version Available";
    // The first %s takes the running version, the second the one on offer.
    options_.notification_content = "You run %s; %s is available.";
    options_.notification_icon = "icon-update";
    options_.timeout = 3s;
    options_.clock = clock_;
    options_.hub = hub_;
  }

  void TearDown() override {
    {
      std::lock_guard lk(mu_);
      // A handler still held by the stall has to be let go before the server is destroyed, or
      // stopping the server could wait for it. This also covers a test that left early on a failed
      // ASSERT.
      stall_ = false;
    }
    release_.notify_all();
    server_.reset();
    store::ClearOauthAccessToken();
    db::Close();
    std::filesystem::remove_all(dir_);
    log::SetConsole(true);
  }

  void Serve(int status, std::string body) {
    // The handler reads the response while it answers, so the response is replaced under the same
    // lock.
    std::lock_guard lk(mu_);
    response_ = {status, {{"Content-Type", "application/xml"}}, std::move(body)};
  }
  int Requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }
  // The token is both stored and made the current one. Its owner id is the user the notification
  // is addressed to.
  void LogIn(int owner) {
    store::OauthAccessToken t;
    t.ResourceOwnerId = owner;
    t.ClientToken = "client";
    t.ServerToken = "server";
    ASSERT_TRUE(store::AddOauthAccessToken(t));
    store::SetCurrentOauthAccessToken(t);
  }
  std::vector<store::Version> Rows() {
    auto rows = store::GetAllVersion({.sortby = {"Id"}, .order = {"asc"}, .offset = 0, .limit = -1});
    // A failed query is recorded as a test failure and returned as an empty list, so callers do
    // not dereference an error.
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<store::Version>{};
  }
  std::vector<store::KezNotification> Notifications() {
    auto rows = db::GetAll<store::KezNotification>({.sortby = {"Id"}, .order = {"asc"}}, db::LimitMode::Uncapped);
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<store::KezNotification>{};
  }

  static inline std::shared_ptr<RecordingClient> client_;
  static inline push::Hub* hub_ = nullptr;
  static inline std::jthread* hub_thread_ = nullptr;

  fakes::TestCa ca_;
  std::filesystem::path dir_;
  std::unique_ptr<fakes::HttpsServer> server_;
  std::shared_ptr<FakeClock> clock_;
  UpdateCheckOptions options_;

  std::mutex mu_;
  std::condition_variable release_;
  bool stall_ = false;
  int requests_ = 0;
  std::string last_target_;
  fakes::HttpsResponse response_;
};

// Holds the running version, one that cannot be parsed, the real offer and a repeat of it. The
// offer is written "2.3" and the repeat "2.3.0": they are equal once normalised, so the type and
// path show which entry was picked.
const char* kNewerDocument = R"(<?xml version="1.0" encoding="UTF-8"?>
<updates>
  <update type="current" version="2.2.3" detailsURL="https://127.0.0.1/d" isOSUpdate="false">
    <path type="full" URL="https://127.0.0.1/2.2.3.exe" hashFunction="sha256" hashValue="00" size="1"/>
  </update>
  <update type="broken" version="two point four"/>
  <update type="minor" version="2.3" detailsURL="https://127.0.0.1/d" isOSUpdate="false">
    <path type="full" URL="https://127.0.0.1/2.3.exe" hashFunction="sha256" hashValue="00" size="1"/>
    <path type="delta" URL="https://127.0.0.1/2.3-delta.exe"/>
  </update>
  <update type="repeat" version="2.3.0"/>
</updates>)";

TEST_F(UpdateCheckTest, NewerVersionIsStoredNotifiedOnceAndPushed) {
  LogIn(42);
  Serve(200, kNewerDocument);

  auto r = CheckForUpdate(false, options_);
  ASSERT_TRUE(r) << r.error().message;
  // The result has two layers: the check may fail, and a check that worked may still bring no
  // version. Both are tested before the double dereference below.
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(last_target_, "/webapp/update.xml");
  const store::Version& got = **r;
  EXPECT_TRUE(got.UpdateAvailable);
  EXPECT_EQ(got.AppVersion, "2.2.3");
  EXPECT_EQ(got.LatestVersion, "2.3.0") << "stored in normalised form";
  EXPECT_EQ(got.LatestVersionType, "minor") << "of equal versions the first entry wins";
  EXPECT_EQ(got.LatestVersionPath, "https://127.0.0.1/2.3.exe") << "the first path";
  EXPECT_EQ(got.LastChecked, kNow);

  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Id, got.Id);
  EXPECT_EQ(rows[0].LatestVersion, "2.3.0");
  EXPECT_TRUE(rows[0].UpdateAvailable);
  EXPECT_EQ(rows[0].LastChecked, kNow);
  // The row is marked after the notification was made, while the Params checked further down still
  // say notified 0.
  EXPECT_EQ(rows[0].Notified, 1) << "the logged-in user was notified";

  auto notes = Notifications();
  ASSERT_EQ(notes.size(), 1u);
  const auto& n = notes[0];
  EXPECT_EQ(n.Title, "New Version Available");
  EXPECT_EQ(n.Content, "You run 2.2.3; 2.3.0 is available.");
  EXPECT_EQ(n.NotificationType, "version_check");
  EXPECT_EQ(n.ResourceType, "Version");
  EXPECT_EQ(n.ResourceId, got.Id);
  EXPECT_EQ(n.KezUserId, 42);
  EXPECT_EQ(n.Status, 0);
  EXPECT_EQ(n.Icon, "icon-update");
  EXPECT_EQ(n.Action, "/settings/about");
  EXPECT_FALSE(n.CreatedAt.empty());
  // The event holds the row as it was before it was marked notified; keys in this order.
  EXPECT_EQ(n.Params, R"({"event":{"id":)" + std::to_string(got.Id) +
                          R"(,"app_version":"2.2.3","latest_version":"2.3.0","latest_version_type":"minor",)"
                          R"("latest_version_path":"https://127.0.0.1/2.3.exe","last_checked":)" +
                          std::to_string(kNow) + R"(,"notified":0,"update_available":true},"kezUserId":42})");

  // The push arrives through the hub's thread, so the test has to wait for it and cannot look just
  // once.
  std::string frame = client_->WaitFor(R"("kez_user_id":42)");
  ASSERT_FALSE(frame.empty()) << "the notification is pushed";
  // Dictionary keys ascending at every level, the notification record in its field order.
  EXPECT_EQ(frame.rfind(R"({"data":{"meta":{"total":1,"unread_count":1},"notification":[{"id":)", 0), 0u) << frame;
  json pushed = json::parse(frame);
  EXPECT_EQ(pushed["type"], "NOTIFICATIONS");
  ASSERT_EQ(pushed["data"]["notification"].size(), 1u);
  EXPECT_EQ(pushed["data"]["notification"][0]["title"], "New Version Available");
  EXPECT_EQ(pushed["data"]["notification"][0]["id"], n.Id);
  EXPECT_EQ(pushed["data"]["meta"]["total"], 1);
  EXPECT_EQ(pushed["data"]["meta"]["unread_count"], 1);

  // Within a day an unforced check does not ask again.
  clock_->Advance(std::chrono::seconds(86400));
  // Exactly 86400 seconds have passed, which still counts as within the day. One second more,
  // below, is the first moment an unforced check goes out again.
  auto again = CheckForUpdate(false, options_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "Already Checked.");
  EXPECT_EQ(Requests(), 1);

  // A day later it does; the same offer makes no second notification.
  clock_->Advance(std::chrono::seconds(1));
  auto next_day = CheckForUpdate(false, options_);
  ASSERT_TRUE(next_day && next_day->has_value());
  EXPECT_TRUE((*next_day)->UpdateAvailable);
  EXPECT_EQ(Requests(), 2);
  // The row is already marked as notified and the offer has not changed, so both the list and the
  // table stay at one entry.
  EXPECT_EQ(Notifications().size(), 1u);
  EXPECT_EQ(Rows().size(), 1u);
}

TEST_F(UpdateCheckTest, NoUserLoggedInStoresTheOfferWithoutNotification) {
  Serve(200, kNewerDocument);
  // The forced check stores the offer but has nobody to tell, so Notified must stay 0. That is
  // what lets the later login pick the offer up.
  auto r = CheckForUpdate(true, options_);
  ASSERT_TRUE(r && r->has_value());
  EXPECT_TRUE((*r)->UpdateAvailable);
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Notified, 0);
  EXPECT_TRUE(Notifications().empty());

  // The user logs in later: the login hands the stored offer on once.
  LogIn(7);
  InsertVersionUpdateNotification(7, options_);
  // The first call marks the row as notified, so this second one must add nothing.
  InsertVersionUpdateNotification(7, options_);
  auto notes = Notifications();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].KezUserId, 7);
  EXPECT_EQ(Rows()[0].Notified, 1);
  EXPECT_FALSE(client_->WaitFor(R"("kez_user_id":7)").empty()) << "the notification is pushed";
}

TEST_F(UpdateCheckTest, SameVersionChangesNothingUnlessForced) {
  LogIn(42);
  // The leading "v" must be accepted and dropped, since "v2.2.3" and the running "2.2.3" are the
  // same version.
  Serve(200, R"(<updates><update type="current" version="v2.2.3"><path URL="https://127.0.0.1/a.exe"/></update></updates>)");

  auto r = CheckForUpdate(false, options_);
  ASSERT_TRUE(r && r->has_value());
  EXPECT_FALSE((*r)->UpdateAvailable);
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].AppVersion, "2.2.3");
  EXPECT_EQ(rows[0].LatestVersion, "2.2.3");
  EXPECT_EQ(rows[0].LastChecked, 0) << "so the next unforced check reads the document again";
  EXPECT_EQ(rows[0].LatestVersionPath, "");

  // LastChecked is still 0, so this unforced check is not turned away and the count reaches 2.
  ASSERT_TRUE(CheckForUpdate(false, options_));
  EXPECT_EQ(Requests(), 2);

  // Forced, the check writes type, path and time into the row even though nothing newer was found.
  // The unforced ones above left them alone.
  auto forced = CheckForUpdate(true, options_);
  ASSERT_TRUE(forced && forced->has_value());
  EXPECT_FALSE((*forced)->UpdateAvailable);
  rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].LatestVersion, "2.2.3");
  EXPECT_EQ(rows[0].LatestVersionType, "current");
  EXPECT_EQ(rows[0].LatestVersionPath, "https://127.0.0.1/a.exe");
  EXPECT_EQ(rows[0].LastChecked, kNow);
  EXPECT_FALSE(rows[0].UpdateAvailable);
  EXPECT_TRUE(Notifications().empty());
}

TEST_F(UpdateCheckTest, AfterAnUpgradeToTheOfferTheFlagIsCleared) {
  // The row an older program left: it ran 2.2.2 and was offered what now runs.
  store::Version old;
  old.AppVersion = "2.2.2";
  old.LatestVersion = "2.2.3";
  // 90000 seconds is more than the 86400 of a day, so the unforced check below is not answered
  // with "Already Checked."
  old.LastChecked = kNow - 90000;
  old.Notified = 1;
  old.UpdateAvailable = true;
  ASSERT_TRUE(store::AddVersion(old));
  Serve(200, R"(<updates><update type="current" version="2.2.3"/></updates>)");

  auto r = CheckForUpdate(false, options_);
  ASSERT_TRUE(r && r->has_value());
  EXPECT_FALSE((*r)->UpdateAvailable);
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  // The row is brought up to the version that runs now. With the offer no longer ahead of it, the
  // flag has to go as well, without adding a second row.
  EXPECT_EQ(rows[0].AppVersion, "2.2.3");
  EXPECT_FALSE(rows[0].UpdateAvailable);
}

TEST_F(UpdateCheckTest, FailuresLeaveTheFirstRowAndNotifyNobody) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    ErrorKind kind;
    std::string message;  // empty: any text
  };
  const std::vector<Case> cases = {
      {"not found", 404, "<html>gone</html>", ErrorKind::Protocol, "Could not found the info"},
      {"server error", 500, kNewerDocument, ErrorKind::Protocol, "Could not found the info"},
      {"cut off document", 200, "<updates><update version=\"3.0\">", ErrorKind::Parse, ""},
      {"not XML", 200, "{\"version\": \"3.0\"}", ErrorKind::Parse, ""},
      {"another root", 200, "<releases><update version=\"3.0\"/></releases>", ErrorKind::Parse, ""},
  };
  LogIn(42);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With the table emptied, a row found after the failure must come from this very check and not
    // from the case before.
    ASSERT_TRUE(db::Exec("DELETE FROM version"));
    // The server error is sent with a valid document offering a newer version, so that case shows
    // that the status decides before the body is looked at.
    Serve(c.status, c.body);
    auto r = CheckForUpdate(false, options_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind) << r.error().message;
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message, c.message);
    }
    auto rows = Rows();
    ASSERT_EQ(rows.size(), 1u) << "the row is made before the document is read";
    EXPECT_EQ(rows[0].AppVersion, "2.2.3");
    EXPECT_EQ(rows[0].LatestVersion, "2.2.3");
    EXPECT_EQ(rows[0].LastChecked, 0);
    EXPECT_FALSE(rows[0].UpdateAvailable);
  }
  // Checked once after the loop, as no case may have left a notification although a user is logged
  // in.
  EXPECT_TRUE(Notifications().empty());
}

TEST_F(UpdateCheckTest, CertificateOfAnUnknownAuthorityIsRefused) {
  Serve(200, kNewerDocument);
  net::SetCaFile("");  // the system's trust store does not know the test CA
  auto r = CheckForUpdate(true, options_);
  // Put back before the first ASSERT, which would leave the test early. The setting holds for the
  // whole process.
  net::SetCaFile(ca_.ca_cert);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Tls) << r.error().message;
  // The handshake fails before a request is sent, so the handler was never called.
  EXPECT_EQ(Requests(), 0);
  ASSERT_EQ(Rows().size(), 1u);
  EXPECT_FALSE(Rows()[0].UpdateAvailable);
}

TEST_F(UpdateCheckTest, PeerThatNeverAnswersEndsInATimeout) {
  LogIn(42);
  SilentPort silent;
  struct Case {
    const char* name;
    std::string url;
    bool stall;
  };
  const std::vector<Case> cases = {
      {"no TLS handshake", "https://127.0.0.1:" + std::to_string(silent.Port()) + "/update.xml", false},
      {"no HTTP answer", options_.url, true},
  };
  // Both cases run into the timeout in full, so it is shortened from the fixture's three seconds.
  options_.timeout = 1s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lk(mu_);
      // Set before the check starts, so the handler already finds it when the request comes in.
      stall_ = c.stall;
    }
    Serve(200, kNewerDocument);
    // Works on a copy, so the URL of one case does not carry over into the next.
    UpdateCheckOptions o = options_;
    o.url = c.url;
    auto r = CheckForUpdate(true, o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Timeout) << r.error().message;
    {
      std::lock_guard lk(mu_);
      // Lets the held handler finish. Its answer goes to a client that has already given up, which
      // is the write the ignored SIGPIPE in SetUpTestSuite is for.
      stall_ = false;
    }
    release_.notify_all();
    auto rows = Rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_FALSE(rows[0].UpdateAvailable);
    // A check that timed out must not count as done, even when forced. Otherwise the next unforced
    // one would be put off for a day.
    EXPECT_EQ(rows[0].LastChecked, 0);
  }
  EXPECT_TRUE(Notifications().empty());
}

}  // namespace
}  // namespace kez::app
