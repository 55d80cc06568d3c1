// Six-field cron expressions: parse errors and the instants each spec fires at, in local time.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "util/cron.h"

namespace kez {
namespace {

using std::chrono::system_clock;

// The tests drive CronSchedule through Parse and Next: a spec string is parsed, then each firing
// is passed back to Next as the start of the next search. Local turns wall-clock fields into an
// instant, with tm_isdst at -1 so that mktime settles daylight saving itself, and Show turns an
// instant back into text. Both go through the process's time zone, so an expectation holds only if
// the zone stays the same between them. The daylight saving test changes that zone through
// ZoneScope and compares Unix seconds instead of text.
system_clock::time_point Local(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return system_clock::from_time_t(std::mktime(&tm));
}

std::string Show(system_clock::time_point t) {
  std::time_t tt = system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// One spec with its start. The expected entries are compared as text, so they must have exactly
// the layout Show writes.
struct FiringCase {
  std::string spec;
  system_clock::time_point start;
  std::vector<std::string> expected;  // the next firings after start, in order
};

TEST(CronSchedule, FiresAtTheExpectedInstants) {
  // Starts often sit on a firing or just past one, to pin down that the start itself is excluded.
  // With 10-20/5 the seconds are 10, 15 and 20; from 00:00:20 the next is therefore 00:01:10. Day
  // 31 from 31 March skips April, which has 30 days, and lands on 31 May. Weekday 7 means Sunday:
  // 10 March 2024 is one, so noon that day comes first.
  const std::vector<FiringCase> cases = {
      {"0/5 * * * * *", Local(2024, 3, 10, 12, 0, 57),
       {"2024-03-10 12:01:00", "2024-03-10 12:01:05", "2024-03-10 12:01:10"}},
      {"0/5 * * * * *", Local(2024, 3, 10, 12, 0, 5), {"2024-03-10 12:00:10"}},
      // A step that does not divide 60 restarts at minute 0 of every hour.
      {"0 */7 * * * *", Local(2024, 3, 10, 12, 50, 0),
       {"2024-03-10 12:56:00", "2024-03-10 13:00:00", "2024-03-10 13:07:00"}},
      {"0 */10 * * * *", Local(2024, 3, 10, 12, 0, 0),
       {"2024-03-10 12:10:00", "2024-03-10 12:20:00", "2024-03-10 12:30:00"}},
      // A step of 60 or more fires once an hour.
      {"0 */60 * * * *", Local(2024, 3, 10, 12, 0, 0), {"2024-03-10 13:00:00", "2024-03-10 14:00:00"}},
      {"0 */1440 * * * *", Local(2024, 3, 10, 23, 30, 0), {"2024-03-11 00:00:00", "2024-03-11 01:00:00"}},
      {"0 0 1 * * *", Local(2024, 3, 10, 12, 0, 0), {"2024-03-11 01:00:00", "2024-03-12 01:00:00"}},
      {"0 0 1 * * *", Local(2024, 2, 28, 0, 59, 59), {"2024-02-28 01:00:00", "2024-02-29 01:00:00", "2024-03-01 01:00:00"}},
      {"0 0 1 * * *", Local(2024, 12, 31, 2, 0, 0), {"2025-01-01 01:00:00"}},
      {"30 15 9-10 * * *", Local(2024, 3, 10, 9, 15, 30),
       {"2024-03-10 10:15:30", "2024-03-11 09:15:30"}},
      {"0 0 0 1,15 * *", Local(2024, 3, 10, 0, 0, 0), {"2024-03-15 00:00:00", "2024-04-01 00:00:00"}},
      {"0 0 12 * * mon", Local(2024, 3, 10, 0, 0, 0), {"2024-03-11 12:00:00", "2024-03-18 12:00:00"}},
      {"0 0 12 * * 7", Local(2024, 3, 10, 0, 0, 0), {"2024-03-10 12:00:00", "2024-03-17 12:00:00"}},
      {"0 0 0 1 feb *", Local(2024, 3, 10, 0, 0, 0), {"2025-02-01 00:00:00"}},
      {"0 0 0 31 * *", Local(2024, 3, 31, 0, 0, 0), {"2024-05-31 00:00:00"}},
      {"* * * * * ?", Local(2024, 3, 10, 23, 59, 59), {"2024-03-11 00:00:00", "2024-03-11 00:00:01"}},
      {"10-20/5 * * * * *", Local(2024, 3, 10, 0, 0, 20), {"2024-03-10 00:01:10", "2024-03-10 00:01:15"}},
  };
  for (const auto& c : cases) {
    auto s = CronSchedule::Parse(c.spec);
    ASSERT_TRUE(s) << c.spec << ": " << s.error().message;
    auto t = c.start;
    for (const auto& want : c.expected) {
      // The result replaces the start, so one wrong firing also shifts those checked after it in
      // the row.
      t = s->Next(t);
      EXPECT_EQ(Show(t), want) << c.spec << " from " << Show(c.start);
    }
  }
}

// From 12:00:00.400 the whole second 12:00:00 already lies in the past, so the answer has to be
// 12:00:01.
TEST(CronSchedule, NextIsStrictlyLaterEvenWithinASecond) {
  auto s = CronSchedule::Parse("* * * * * *");
  ASSERT_TRUE(s);
  auto base = Local(2024, 3, 10, 12, 0, 0) + std::chrono::milliseconds(400);
  EXPECT_EQ(Show(s->Next(base)), "2024-03-10 12:00:01");
}

// Local time in a zone with daylight saving time, restored afterwards.
class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    // Copied into a string because the pointer from getenv may go stale once setenv changes the
    // variable.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  // The variable is removed if it was unset before, since an empty TZ is not the same as none. The
  // tzset call makes the C library take up the restored value.
  ~ZoneScope() {
    if (old_) ::setenv("TZ", old_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  // Empty when TZ was not set at construction.
  std::optional<std::string> old_;
};

TEST(CronSchedule, FiringsMoveForwardAcrossDaylightSavingChanges) {
  // Set before any schedule is asked for a firing, and kept until the test returns, also when an
  // ASSERT ends it early.
  ZoneScope zone("America/New_York");
  using std::chrono::seconds;
  auto utc = [](int64_t unix) { return system_clock::time_point{seconds(unix)}; };
  // 2024-11-03 05:59:57 UTC is 01:59:57 EDT; the clocks then go back to 01:00 EST.
  // 2024-03-10 06:59:57 UTC is 01:59:57 EST; the clocks then go forward to 03:00 EDT.
  struct Case {
    std::string spec;
    int64_t start;
    std::vector<int64_t> expected;  // Unix seconds of the next firings
  };
  // Unix seconds tell the two passes through 01:00-01:59 apart, which local text could not. For
  // the half-hour spec, 1730613600 is 01:00 EST, and 1800 seconds later come 01:30 and then 02:00.
  // In the last row the start is 01:00 EST on 10 March; the next 02:00 is on 11 March in EDT,
  // 86400 seconds on, because the change takes an hour out of the day.
  const std::vector<Case> cases = {
      {"* * * * * *", 1730613597, {1730613598, 1730613599, 1730613600, 1730613601}},
      {"0/5 * * * * *", 1730615400, {1730615405, 1730615410}},  // 01:30:00 EST, the repeated hour
      {"0 */30 * * * *", 1730613597, {1730613600, 1730615400, 1730617200}},
      {"0/5 * * * * *", 1710053997, {1710054000, 1710054005}},  // 03:00:00 EDT follows 01:59:59 EST
      {"0 0 2 * * *", 1710050400, {1710136800}},  // 02:00 does not exist on 10 March
  };
  for (const auto& c : cases) {
    auto s = CronSchedule::Parse(c.spec);
    ASSERT_TRUE(s) << c.spec;
    auto t = utc(c.start);
    for (int64_t want : c.expected) {
      auto next = s->Next(t);
      EXPECT_EQ(std::chrono::duration_cast<seconds>(next.time_since_epoch()).count(), want)
          << c.spec << " after " << std::chrono::duration_cast<seconds>(t.time_since_epoch()).count();
      // Without a step forward the remaining entries would only repeat the same failure, so the
      // row ends here.
      if (next <= t) break;
      t = next;
    }
  }
}

// The first three have none, five and seven fields instead of six. Then come values just outside
// each field's range, a zero step, steps without a number, a letter, a reversed range and an empty
// list item. Weekday 8 is refused while 7 is accepted in the firing table above.
TEST(CronSchedule, RejectsMalformedSpecs) {
  const std::vector<std::string> bad = {
      "",  "* * * * *",  "* * * * * * *", "60 * * * * *", "* 60 * * * *", "* * 24 * * *", "* * * 0 * *",
      "* * * 32 * *", "* * * * 13 *", "* * * * * 8", "*/0 * * * * *", "0 */ * * * *", "a * * * * *",
      "5-1 * * * * *", "1,,2 * * * * *", "0 0 */ * * *",
  };
  for (const auto& spec : bad) {
    EXPECT_FALSE(CronSchedule::Parse(spec)) << "accepted: \"" << spec << "\"";
  }
}

}  // namespace
}  // namespace kez
