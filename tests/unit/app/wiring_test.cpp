// The composition root's real bindings: every operation the program has is bound, a missing or
// stale binding stops the start with its name, the route handlers land on their routes, and a
// kind whose work is bound is scheduled.
#include "app/wiring.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "app/background_wiring.h"
#include "http/routes.h"
#include "jobs/background.h"
#include "push/hub.h"
#include "support/temp_database.h"
#include "sync/sync_services.h"
#include "util/log.h"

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

}  // namespace
}  // namespace kez::app
