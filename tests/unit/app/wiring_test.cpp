// The composition root's real bindings: every operation the program has is bound, a missing or
// stale binding stops the start with its name, the route handlers land on their routes, and a
// kind whose work is bound is scheduled.
#include "app/wiring.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "app/background_wiring.h"
#include "app/config.h"
#include "app/startup.h"
#include "http/routes.h"
#include "jobs/background.h"
#include "jobs/kinds.h"
#include "jobs/task.h"
#include "push/hub.h"
#include "service/api_sdk.h"
#include "service/kez_user_sync.h"
#include "store/email_settings.h"
#include "support/mail_store_fixture.h"
#include "support/temp_database.h"
#include "sync/sync_services.h"
#include "util/log.h"
#include "util/runtime_settings.h"

namespace kez::app {
namespace {

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(Wiring, EveryOperationTheProgramHasIsBound) {
  push::Hub hub;
  auto ops = MakeOperations(hub);
  ASSERT_TRUE(CheckOperations(ops)) << CheckOperations(ops).error().message;
  // Exactly the operations of modules not built yet are open; nothing else.
  EXPECT_EQ(Sorted(jobs::UnboundOperations(ops)), Sorted(OperationsNotBuiltYet()));
  EXPECT_TRUE(ops.CheckForUpdate);
}

TEST(Wiring, AMissingOrStaleBindingStopsTheStartNamingIt) {
  push::Hub hub;
  auto missing = MakeOperations(hub);
  missing.CheckForUpdate = nullptr;
  auto st = CheckOperations(missing);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("CheckForUpdate"), std::string::npos) << st.error().message;

  // A module that lands binds its operation and must leave the not-built list as well.
  auto stale = MakeOperations(hub);
  ASSERT_TRUE(stale.SynchEncryptedEmailsWithImap);
  st = CheckOperations(stale, {"SynchEncryptedEmailsWithImap"});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("SynchEncryptedEmailsWithImap"), std::string::npos) << st.error().message;

  // The download pass's pushes and requests are bindings too.
  auto ops = MakeOperations(hub);
  sync::SyncRequests requests;
  requests.PublishEmailSyncRequest = [](int64_t, int64_t, const std::vector<store::EmailFolder>&) {};
  sync::SetSyncRequests(requests);
  st = CheckOperations(ops);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("RemoveStaleCopy"), std::string::npos) << st.error().message;
  EXPECT_EQ(st.error().message.find("PublishEmailSyncRequest"), std::string::npos) << st.error().message;
  ops = MakeOperations(hub);
  EXPECT_TRUE(CheckOperations(ops));
}

TEST(Wiring, RoutesAndKindsOfTheRealWiring) {
  log::SetConsole(false);
  testing::TempDatabase db("kez-wiring");
  ASSERT_TRUE(db.opened());
  ASSERT_TRUE(RegisterTables());
  ASSERT_TRUE(db::SyncSchema());

  push::Hub hub;
  jobs::Background background(StartupJobSettings(), MakeOperations(hub));
  http::Router router;
  ASSERT_TRUE(BindRoutes(router, hub, background));
  EXPECT_TRUE(router.Bound("AccountController", "delete:Delete"));
  // Every route of the table has its handler.
  EXPECT_EQ(router.Unbound(), std::vector<std::string>{});

  // Nobody is logged in: the update check is the one kind, and its work is bound.
  jobs::BackgroundOptions options = StartupBackgroundOptions();
  options.start_scheduler = false;
  ASSERT_TRUE(background.StartJobs(options));
  EXPECT_TRUE(background.Cron().Has("CheckVersionUpdateTask"));
  EXPECT_TRUE(background.UnscheduledKinds().empty());
  background.Stop();
  log::SetConsole(true);
}

// The composition root binds the account removal of the identity sync: an address the service no
// longer lists goes with its settings, folders, messages, mail folder and jobs, as a removal by
// the user does.
class WiredAccountRemoval : public store::testing::MailStoreTest {
 protected:
  void RegisterMoreTables() override { ASSERT_TRUE(db::Register(jobs::Task::Table())); }
  void TearDown() override {
    service::ClearApiConfig();
    service::SetEmailAccountRemover(nullptr);
    MailStoreTest::TearDown();
  }
};

TEST_F(WiredAccountRemoval, AnAccountTheServiceNoLongerListsGoesWithEverythingStoredForIt) {
  UserFolders folders;
  folders.cache = dir_ / "cache";
  folders.mail = dir_ / "mail";
  runtime::Set("kez_mail_dir", folders.mail.string());
  Config.KezRestApi.BaseUrl = "https://127.0.0.1:9/";
  ASSERT_TRUE(BindModuleSettings(folders));

  store::KezUser owner;
  owner.KezId = 7;
  ASSERT_TRUE(store::AddKezUser(owner));
  const int64_t id = Account("gone@x.org", 7);
  store::EmailSettings settings;
  settings.EmailAccountId = id;
  ASSERT_TRUE(store::AddEmailSettings(settings));
  int64_t inbox = Folder(id, "INBOX", "inbox");
  Email(id, inbox, Conversation(id, "hello"), "m@x.org", 10);
  auto account = store::GetEmailAccountById(id);
  ASSERT_TRUE(account);
  const auto mail_dir = folders.mail / store::GetEmailDir(*account);
  std::filesystem::create_directories(mail_dir);
  jobs::CheckEmailTask check;
  check.EmailAccountId = id;
  jobs::Task task;
  task.Topic = check.Topic();
  task.Status = jobs::kPending;
  task.Input = *jobs::EncodeJob(check);
  jobs::TaskQueue queue;
  ASSERT_TRUE(queue.Publish(task));

  service::SyncEmails(owner, {}, true);
  for (const char* table : {"email_account", "email_settings", "folder", "email", "kez_email_data", "task"}) {
    EXPECT_EQ(Count(std::string("SELECT COUNT(*) AS total FROM ") + table), 0) << table;
  }
  EXPECT_FALSE(std::filesystem::exists(mail_dir));
}

}  // namespace
}  // namespace kez::app
