// The start-up wiring of the job kinds on a seeded database: the mail-check interval comes from
// the logged-in user's account settings.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/background_wiring.h"
#include "app/config.h"
#include "db/database.h"
#include "db/entity.h"
#include "jobs/background.h"
#include "store/account_settings.h"
#include "store/oauth_access_token.h"
#include "unit/jobs/jobs_database_test.h"

namespace kez::app {
namespace {

using namespace std::chrono_literals;

// Seeds settings rows and a stored login, then checks what the start-up functions derive from them
// and what StartJobs makes of the result. Data runs from the seeded rows through
// StartupJobSettings and StartupBackgroundOptions into a jobs::Background, and comes back out of
// the task table, the cron entries and the request queue. The global Config, one environment
// variable and the current login outlive a single case, so a case has to put them into a known
// state before it builds its Background.
class BackgroundWiringTest : public jobs::JobsDatabaseTest {
 protected:
  // The ASSERT leaves just this helper when the insert fails; the calling test records the failure
  // but runs on.
  void SeedSettings(int owner, int interval) {
    store::AccountSettings s;
    s.KezAccountId = owner;
    s.CheckForNewEmailInterval = interval;
    ASSERT_TRUE(store::AddAccountSettings(s));
  }
  // Sorting by Id gives the rows a fixed order, so a test can compare the whole list. A failed
  // read is recorded as a failure and yields an empty list.
  std::vector<std::string> Topics() {
    auto rows = db::GetAll<jobs::Task>({.sortby = {"Id"}, .order = {"asc"}}, db::LimitMode::Uncapped);
    EXPECT_TRUE(rows);
    std::vector<std::string> out;
    for (auto& t : rows ? *rows : std::vector<jobs::Task>{}) out.push_back(t.Topic);
    return out;
  }
  bool HasTopic(const std::string& topic) {
    auto t = Topics();
    return std::find(t.begin(), t.end(), topic) != t.end();
  }
};

TEST_F(BackgroundWiringTest, IntervalComesFromTheUsersOwnSettings) {
  SeedSettings(7, 30);
  SeedSettings(42, 15);
  SeedSettings(43, 0);
  struct Case {
    int64_t user;
    std::optional<int64_t> interval;
  };
  // A stored zero comes back as 0 and stays distinct from nullopt, which user 99 gets for having
  // no row.
  for (const Case& c : std::vector<Case>{{42, 15}, {7, 30}, {43, 0}, {99, std::nullopt}}) {
    EXPECT_EQ(MailCheckInterval(c.user), c.interval) << c.user;
  }
  // A store that cannot be read counts as no settings.
  ASSERT_TRUE(db::Exec("DROP TABLE account_settings"));
  // User 42 gave 15 above, so a value remembered from that call would show here.
  EXPECT_EQ(MailCheckInterval(42), std::nullopt);
}

TEST_F(BackgroundWiringTest, JobSettingsComeFromTheConfigurationAndTheEnvironment) {
  // Config is shared by the whole process. The checks below are EXPECTs, which do not leave the
  // test, so the restore at the end is reached even when one fails.
  const Configuration saved = Config;
  Config.CheckEmailTaskInterval = "*/7 * * * * *";
  // The three intervals differ from each other, so two swapped fields cannot go unnoticed.
  Config.ContactFetchingInterval = 11;
  Config.NotificationFetchingInterval = 3;
  Config.DeviceNotificationProcessInterval = 4;
  struct Case {
    const char* value;  // nullptr: unset
    bool seconds;
  };
  for (const Case c : {Case{nullptr, false}, Case{"0", false}, Case{"yes", false}, Case{"1", true}}) {
    // The overwrite flag of 1 matters because the previous case may have left its own value
    // behind.
    if (c.value) ::setenv("KESTRUNE_JOB_STEPS_IN_SECONDS", c.value, 1);
    else ::unsetenv("KESTRUNE_JOB_STEPS_IN_SECONDS");
    jobs::JobSettings s = StartupJobSettings();
    EXPECT_EQ(s.StepsInSeconds, c.seconds) << (c.value ? c.value : "unset");
    EXPECT_EQ(s.CheckEmailTaskInterval, "*/7 * * * * *");
    EXPECT_EQ(s.ContactFetchingInterval, 11);
    EXPECT_EQ(s.NotificationFetchingInterval, 3);
    EXPECT_EQ(s.DeviceNotificationProcessInterval, 4);
  }
  ::unsetenv("KESTRUNE_JOB_STEPS_IN_SECONDS");
  Config = saved;
}

TEST_F(BackgroundWiringTest, SeededLoginAndSettingsScheduleTheMailKindsAndTheFirstFetch) {
  struct Case {
    const char* name;
    int settings_owner;  // 0: no settings row
    int interval;
    bool mail_kinds;
  };
  const std::vector<Case> cases = {
      {"settings with an interval", 42, 15, true},
      {"interval of zero", 42, 0, false},
      {"settings of another user only", 8, 15, false},
      {"no settings row", 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Topics left by an earlier case would otherwise satisfy HasTopic in this one.
    ASSERT_TRUE(db::Exec("DELETE FROM task"));
    ASSERT_TRUE(db::Exec("DELETE FROM account_settings"));
    ASSERT_TRUE(db::Exec("DELETE FROM oauth_access_tokens"));
    store::ClearOauthAccessToken();
    // The login follows the clearing above; in the opposite order the case would start without its
    // user.
    LogIn(42);
    // The third case stores 15 for user 8 while 42 is logged in, so an interval taken from just
    // any row would wrongly bring in the mail kinds.
    if (c.settings_owner) SeedSettings(c.settings_owner, c.interval);

    jobs::Background bg(StartupJobSettings(), {});
    jobs::BackgroundOptions options = StartupBackgroundOptions();
    options.startup_fetch_delay = 0ms;
    options.start_scheduler = false;
    ASSERT_TRUE(bg.StartJobs(options));

    EXPECT_EQ(store::GetCurrentKezUserId(), 42) << "the stored login token became current";
    EXPECT_EQ(HasTopic("EmailsTask"), c.mail_kinds);
    EXPECT_EQ(HasTopic("EncryptedEmailsTask"), c.mail_kinds);
    EXPECT_EQ(bg.Cron().Has("EmailsTask"), c.mail_kinds);
    EXPECT_EQ(bg.Cron().Has("EncryptedEmailsTask"), c.mail_kinds);
    EXPECT_TRUE(HasTopic("ContactsTask")) << "the rest is wired in every case";
    EXPECT_TRUE(bg.Cron().Has("ContactsTask"));
    if (c.mail_kinds) {
      // The 15 from the settings row becomes the step of the minute field, behind a leading
      // seconds field of 0.
      EXPECT_EQ(bg.Cron().SpecOf("EmailsTask").value_or(""), "0 */15 * * * *");
      auto first = bg.Requests().PublishEmailRequest.Take();
      ASSERT_TRUE(first);
      EXPECT_EQ(first->UserId, 42);
      EXPECT_EQ(first->TriggeredBy, "App Start");
    } else {
      EXPECT_FALSE(bg.Requests().PublishEmailRequest.TryTake()) << "no first fetch without an interval";
    }
  }
}

TEST_F(BackgroundWiringTest, NoStoredLoginWiresOnlyTheUpdateCheck) {
  // User 42 has a usable interval here, so it is the absent login, not absent settings, that keeps
  // the mail kinds out.
  SeedSettings(42, 15);
  jobs::Operations ops;
  ops.CheckForUpdate = [](bool) -> Status { return Ok(); };
  jobs::Background bg(StartupJobSettings(), std::move(ops));
  jobs::BackgroundOptions options = StartupBackgroundOptions();
  options.start_scheduler = false;
  ASSERT_TRUE(bg.StartJobs(options));
  // Comparing complete lists makes any additional kind fail, both in the cron entries and in the
  // task table.
  EXPECT_EQ(bg.Cron().Names(), std::vector<std::string>{"CheckVersionUpdateTask"});
  EXPECT_EQ(Topics(), std::vector<std::string>{"CheckVersionUpdateTask"});
}

}  // namespace
}  // namespace kez::app
