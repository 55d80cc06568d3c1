// The rotating log file on a real folder with a fake clock: size, line and midnight rotation,
// names, modes, banners, old-file deletion and settings errors.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/log_file.h"
#include "util/files.h"
#include "support/fake_clock.h"
#include "support/loaded_wait.h"

namespace kez::app {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// Local time is UTC for every test here, so dates and midnights are fixed.
const bool kUtc = [] {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // The returned value gives the constant something to hold, so that the time zone is set during
  // static initialisation, before a test runs. `tzset` makes the C library take up the new `TZ`.
  return true;
}();

// Builds a time point from calendar fields read as UTC. `tm` counts years from 1900 and months
// from 0, so December 2026 becomes 126 and 11.
system_clock::time_point At(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return system_clock::from_time_t(::timegm(&tm));
}

// A failed read gives a marker text in place of an empty string, so a missing file cannot pass for
// an empty one and the failure message shows which it was.
std::string Slurp(const fs::path& p) {
  auto r = ReadFile(p);
  return r ? *r : std::string("<missing>");
}

// Keeps the permission bits and drops the file type, so the result compares directly with an octal
// mode such as 0660. A file that cannot be examined gives 0.
unsigned Mode(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Gives each test a folder of its own, named by process id and test name so that parallel runs do
// not meet, and a clock that stands at 10:00 on 13 December 2026 until the test moves it.
class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kUtc);
    dir_ = fs::temp_directory_path() /
           ("kez-log-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    clock_ = std::make_shared<FakeClock>(At(2026, 12, 13, 10, 0, 0));
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Opens a writer on "kez.log" in the test's folder. `extra` is pasted in right after the file
  // name, so it must begin with a comma, as in `,"maxlines":3`. The midnight timer is off, which
  // leaves the moment of a day check to the test.
  std::unique_ptr<FileLogWriter> Make(const std::string& extra = "") {
    auto w = std::make_unique<FileLogWriter>(clock_, /*midnight_timer=*/false);
    std::string settings = R"({"filename":")" + (dir_ / "kez.log").string() + R"(")" + extra + "}";
    auto st = w->Init(settings);
    EXPECT_TRUE(st) << (st ? "" : st.error().message);
    return w;
  }
  // A file of `size` bytes without line feeds.
  void Prefill(const fs::path& p, off_t size) {
    // The stream creates or empties the file, and `truncate` then extends it with zero bytes. A
    // large file is made without writing its content, and a size of 0 just empties it.
    std::ofstream(p).close();
    ASSERT_EQ(::truncate(p.c_str(), size), 0);
  }

  fs::path dir_;
  std::shared_ptr<FakeClock> clock_;
};

// Level 4 lets the warning and the error through and drops the informational line. A dropped line
// still counts as a successful write, but adds nothing to the line or byte count.
TEST_F(LogFileTest, LineFormatAndLevelFilter) {
  auto w = Make(R"(,"level":4)");
  auto when = At(2026, 12, 13, 10, 48, 57);
  ASSERT_TRUE(w->Write(when, "[W] careful", log::kWarning));
  ASSERT_TRUE(w->Write(when, "[I] chatter", log::kInformational));
  ASSERT_TRUE(w->Write(when, "[E] broken", log::kError));
  EXPECT_EQ(Slurp(dir_ / "kez.log"), "2026/12/13 10:48:57 [W] careful\n2026/12/13 10:48:57 [E] broken\n");
  EXPECT_EQ(w->LineCount(), 2);
  EXPECT_EQ(w->ByteCount(), static_cast<int64_t>(Slurp(dir_ / "kez.log").size()));
  // 0660 is the mode of a new log when the settings name no `perm`.
  EXPECT_EQ(Mode(dir_ / "kez.log"), 0660u);
}

// The file already stands at the limit, 22 * 1024 * 1024 = 23068672 bytes, when the writer opens
// it. The first write must therefore move it away before adding its own line.
TEST_F(LogFileTest, SizeRotationMovesFileAndStartsWithBanner) {
  Prefill(dir_ / "kez.log", 23068672);
  auto w = Make(R"(,"maxsize":23068672)");
  w->SetRotateCallback([] { return std::string("BANNER\r\n"); });
  // Opening takes over the size of the existing file. A count starting at 0 would let a log grow
  // past its limit after a restart.
  EXPECT_EQ(w->ByteCount(), 23068672);
  auto when = At(2026, 12, 13, 11, 0, 0);
  ASSERT_TRUE(w->Write(when, "[I] after", log::kInformational));
  // Waits for the deletion of old files that follows a rotation, so the folder is at rest when it
  // is examined.
  w->WaitForCleanup();

  fs::path rotated = dir_ / "kez.2026-12-13.001.log";
  ASSERT_TRUE(fs::exists(rotated));
  EXPECT_EQ(fs::file_size(rotated), 23068672u);
  // A rotated file loses its write permission: 0660 becomes 0440.
  EXPECT_EQ(Mode(rotated), 0440u);
  std::string line = "2026/12/13 11:00:00 [I] after\n";
  EXPECT_EQ(Slurp(dir_ / "kez.log"), "BANNER\r\n" + line);
  // The banner counts towards the size of the new file: 8 bytes for it and 30 for the line make
  // 38.
  EXPECT_EQ(w->ByteCount(), static_cast<int64_t>(std::string("BANNER\r\n").size() + line.size()));

  // The second size rotation of the day takes the next number.
  Prefill(dir_ / "kez.log", 0);
  // The first line takes 59 bytes with its time stamp and line feed, which is over the limit of
  // 40, so the second write rotates. Number 001 is taken from above, so the file becomes 002. This
  // writer has no callback, hence no banner.
  auto w2 = Make(R"(,"maxsize":40)");
  ASSERT_TRUE(w2->Write(when, "[I] a line that is long enough to fill", log::kInformational));
  ASSERT_TRUE(w2->Write(when, "[I] next", log::kInformational));
  w2->WaitForCleanup();
  EXPECT_TRUE(fs::exists(dir_ / "kez.2026-12-13.002.log"));
  EXPECT_EQ(Slurp(dir_ / "kez.log"), "2026/12/13 11:00:00 [I] next\n");
}

TEST_F(LogFileTest, LineLimitCountsExistingLines) {
  {
    std::ofstream out(dir_ / "kez.log");
    out << "one\ntwo\nthree\n";
  }
  // The three lines already in the file fill the limit, so "four" goes to a fresh file and the
  // count starts again at 1.
  auto w = Make(R"(,"maxlines":3)");
  EXPECT_EQ(w->LineCount(), 3);
  ASSERT_TRUE(w->Write(At(2026, 12, 13, 12, 0, 0), "[I] four", log::kInformational));
  w->WaitForCleanup();
  EXPECT_EQ(Slurp(dir_ / "kez.2026-12-13.001.log"), "one\ntwo\nthree\n");
  EXPECT_EQ(w->LineCount(), 1);
}

// Drives the day change by hand through `MidnightCheck`, which rotates without waiting for a
// write. The callback is set to show that this kind of rotation leaves its banner out.
TEST_F(LogFileTest, MidnightTimerRotatesWithoutBanner) {
  clock_->Set(At(2026, 12, 13, 23, 59, 50));
  auto w = Make(R"(,"maxsize":23068672)");
  w->SetRotateCallback([] { return std::string("BANNER\r\n"); });
  ASSERT_TRUE(w->Write(At(2026, 12, 13, 23, 59, 55), "[I] late", log::kInformational));

  w->MidnightCheck();  // still the same day: nothing happens
  EXPECT_FALSE(fs::exists(dir_ / "kez.2026-12-13.001.log"));

  // A moment past midnight is enough, since the check goes by the calendar day and not by the time
  // elapsed.
  clock_->Set(At(2026, 12, 14, 0, 0, 0) + std::chrono::nanoseconds(100));
  w->MidnightCheck();
  w->WaitForCleanup();
  // With a size limit the rotated name carries the date of the rotation.
  EXPECT_EQ(Slurp(dir_ / "kez.2026-12-14.001.log"), "2026/12/13 23:59:55 [I] late\n");
  ASSERT_TRUE(w->Write(At(2026, 12, 14, 0, 0, 1), "[I] early", log::kInformational));
  EXPECT_EQ(Slurp(dir_ / "kez.log"), "2026/12/14 00:00:01 [I] early\n");
}

TEST_F(LogFileTest, MidnightTimerThreadRotatesOnceTheDayChanges) {
  // The fake clock stands 100 milliseconds before midnight when the timer thread starts. It moves
  // on when the test sets it, so the speed of the machine does not change the date seen.
  clock_->Set(At(2026, 12, 13, 23, 59, 59) + std::chrono::milliseconds(900));
  auto w = std::make_unique<FileLogWriter>(clock_, /*midnight_timer=*/true);
  ASSERT_TRUE(w->Init(R"({"filename":")" + (dir_ / "kez.log").string() + R"("})"));
  ASSERT_TRUE(w->Write(At(2026, 12, 13, 23, 59, 59), "[I] before", log::kInformational));
  clock_->Set(At(2026, 12, 14, 0, 0, 1));
  // The timer runs on its own thread; wait for its work, not for a time.
  (void)kez::testing::WaitForSignal([&] { return fs::exists(dir_ / "kez.2026-12-13.log"); });
  // Destroying the writer first keeps the timer from working on the files while they are read. The
  // result of the wait is ignored because a rotation that did not happen shows up below as
  // "<missing>".
  w.reset();
  EXPECT_EQ(Slurp(dir_ / "kez.2026-12-13.log"), "2026/12/13 23:59:59 [I] before\n");
  EXPECT_EQ(Slurp(dir_ / "kez.log"), "");
}

// The clock stays on the 13th here; the day change comes from the time passed to `Write`. The line
// of the 14th first moves the old file away under the date on which it was opened, and then starts
// the new one.
TEST_F(LogFileTest, DailyOnlyRotationUsesOpeningDateWithoutNumber) {
  auto w = Make("");
  ASSERT_TRUE(w->Write(At(2026, 12, 13, 9, 0, 0), "[I] monday", log::kInformational));
  ASSERT_TRUE(w->Write(At(2026, 12, 14, 9, 0, 0), "[I] tuesday", log::kInformational));
  w->WaitForCleanup();
  EXPECT_EQ(Slurp(dir_ / "kez.2026-12-13.log"), "2026/12/13 09:00:00 [I] monday\n");
  EXPECT_EQ(Slurp(dir_ / "kez.log"), "2026/12/14 09:00:00 [I] tuesday\n");

  // The plain dated name taken: the numbered form with the opening date.
  clock_->Set(At(2026, 12, 13, 8, 0, 0));
  auto w2 = Make("");
  // Set back to the 13th, the clock gives the second writer that opening date, whose plain name
  // was used up above. The file that moves to number 001 still holds the first writer's line of
  // the 14th.
  ASSERT_TRUE(w2->Write(At(2026, 12, 15, 9, 0, 0), "[I] wednesday", log::kInformational));
  w2->WaitForCleanup();
  EXPECT_EQ(Slurp(dir_ / "kez.2026-12-13.001.log"), "2026/12/14 09:00:00 [I] tuesday\n");
}

// Age is taken from a file's last write and not from the date in its name. Eight days is too old
// and six is not. The name must also have this log's prefix and extension, so "other" and ".txt"
// files stay, while a matching file in a subfolder goes.
TEST_F(LogFileTest, RotationDeletesOnlyOldLogFilesOfThisName) {
  auto now = At(2026, 12, 13, 10, 0, 0);
  auto eight_days = std::chrono::hours(24 * 8);
  auto six_days = std::chrono::hours(24 * 6);
  struct Case {
    fs::path path;
    std::chrono::hours age;
    bool kept;
  };
  std::vector<Case> cases = {
      {dir_ / "kez.2026-12-01.001.log", eight_days, false},
      {dir_ / "sub" / "kez.2026-11-30.log", eight_days, false},
      {dir_ / "kez.2026-12-07.001.log", six_days, true},
      {dir_ / "other.2026-12-01.log", eight_days, true},
      {dir_ / "kez.2026-12-01.txt", eight_days, true},
  };
  for (const auto& c : cases) {
    fs::create_directories(c.path.parent_path());
    std::ofstream(c.path) << "x\n";
    // The write time is set against the same moment at which the fixture's clock stands, so the
    // ages do not depend on the day the test runs.
    fs::last_write_time(c.path, std::chrono::file_clock::from_sys(now - c.age));
  }
  auto w = Make(R"(,"maxlines":1)");
  ASSERT_TRUE(w->Write(now, "[I] one", log::kInformational));
  ASSERT_TRUE(w->Write(now, "[I] two", log::kInformational));  // rotates, then deletes old files
  w->WaitForCleanup();
  for (const auto& c : cases) EXPECT_EQ(fs::exists(c.path), c.kept) << c.path;
}

TEST_F(LogFileTest, NoFreeNumberKeepsWritingToCurrentFile) {
  // Takes up the numbers 001 to 999 for the day, which leaves the rotation no name to move the
  // file to.
  for (int n = 1; n <= 999; ++n) {
    char name[64];
    std::snprintf(name, sizeof name, "kez.2026-12-13.%03d.log", n);
    std::ofstream(dir_ / name).close();
  }
  auto w = Make(R"(,"maxlines":1)");
  auto when = At(2026, 12, 13, 10, 0, 0);
  ASSERT_TRUE(w->Write(when, "[I] one", log::kInformational));
  // The limit of one line is reached, but the rotation finds no name. The write still succeeds and
  // the file grows past its limit, so no line is lost.
  ASSERT_TRUE(w->Write(when, "[I] two", log::kInformational));
  EXPECT_EQ(Slurp(dir_ / "kez.log"), "2026/12/13 10:00:00 [I] one\n2026/12/13 10:00:00 [I] two\n");
}

TEST_F(LogFileTest, SettingsErrors) {
  struct Case {
    std::string settings;
    std::string error;
  };
  std::vector<Case> cases = {
      {"{}", "jsonconfig must have filename"},
      {R"({"filename":""})", "jsonconfig must have filename"},
      {"not json", "log settings are not a JSON object"},
      {R"({"filename":"x.log","perm":"rw"})", "log settings: perm \"rw\" is not an octal mode"},
  };
  for (const auto& c : cases) {
    // The writer is built directly because `Make` expects its settings to be accepted.
    FileLogWriter w(clock_, false);
    auto st = w.Init(c.settings);
    ASSERT_FALSE(st) << c.settings;
    EXPECT_EQ(st.error().message, c.error) << c.settings;
  }
}

// Covers the settings text the program uses and the attaching of the writer to the log by name,
// including the refusal of an unknown name and of a name already in use.
TEST_F(LogFileTest, ProgramSettingsAndAttachment) {
  EXPECT_EQ(LogFileSettingsText("/home/u/.cache/Kestrune/Logs"),
            R"({"filename":"/home/u/.cache/Kestrune/Logs/kez.log","daily":true,"rotate":true,"maxsize":23068672,"perm":"0600"})");

  auto unknown = SetLoggerWithLogRotateCallback("console2", nullptr, {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "logs: unknown adaptername \"console2\" (forgotten Register?)");

  ASSERT_TRUE(SetLoggerWithLogRotateCallback("file", nullptr, {LogFileSettingsText(dir_)}, clock_));
  // A second "file" output is refused before its file is opened: no file appears in its folder.
  fs::create_directories(dir_ / "second");
  auto again = SetLoggerWithLogRotateCallback("file", nullptr, {LogFileSettingsText(dir_ / "second")}, clock_);
  // The log is shared by the tests of this process, so the output is detached before the next
  // assertion. A failed `ASSERT` leaves the test at once and would leave it attached.
  log::Detach("file");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "logs: duplicate adaptername \"file\" (you have set this logger before)");
  EXPECT_FALSE(fs::exists(dir_ / "second" / "kez.log"));
  // The mode comes from `perm` in the settings text and replaces the 0660 used without it.
  EXPECT_EQ(Mode(dir_ / "kez.log"), 0600u);

  // Rotated files of an owner-only log stay owner-only.
  auto w = Make(R"(,"perm":"0600","maxlines":1)");
  // This line fills the limit of one, so the next write rotates the file and 0600 becomes 0400.
  ASSERT_TRUE(w->Write(At(2026, 12, 13, 10, 0, 0), "[I] one", log::kInformational));
  ASSERT_TRUE(w->Write(At(2026, 12, 13, 10, 0, 0), "[I] two", log::kInformational));
  w->WaitForCleanup();
  EXPECT_EQ(Mode(dir_ / "kez.2026-12-13.001.log"), 0400u);
}

// The callback writes to the writer that is just rotating. With a limit of one line, a nested
// write handled as usual would start a second rotation. The test expects a single rotated file,
// and the nested line does not appear in the new log.
TEST_F(LogFileTest, BannerThatLogsDoesNotRotateTwice) {
  auto w = std::shared_ptr<FileLogWriter>(Make(R"(,"maxlines":1)"));
  auto when = At(2026, 12, 13, 10, 0, 0);
  // The callback is stored in the writer, so capturing the shared pointer would make the writer
  // own itself and never be freed. The plain pointer is valid because the callback runs during a
  // write on `w`.
  FileLogWriter* raw = w.get();
  w->SetRotateCallback([raw, when] {
    (void)raw->Write(when, "[I] from the banner", log::kInformational);
    return std::string("BANNER\n");
  });
  ASSERT_TRUE(w->Write(when, "[I] one", log::kInformational));
  ASSERT_TRUE(w->Write(when, "[I] two", log::kInformational));
  w->WaitForCleanup();
  EXPECT_TRUE(fs::exists(dir_ / "kez.2026-12-13.001.log"));
  EXPECT_FALSE(fs::exists(dir_ / "kez.2026-12-13.002.log"));
  EXPECT_EQ(Slurp(dir_ / "kez.log"), "BANNER\n2026/12/13 10:00:00 [I] two\n");
}

TEST(DeviceBannerTest, Lines) {
  // The banner takes the system name from `NAME` and the version from `VERSION`. The neighbours
  // `PRETTY_NAME` and `VERSION_ID` differ from them, so a mix-up of the similar keys shows.
  const std::string os = "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n"
                         "VERSION=\"12 (bookworm)\"\n";
  // Two processors with different names show that the first entry supplies the model and vendor
  // and the second adds no lines.
  const std::string cpu = "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Xeon(R) CPU\n\n"
                          "processor\t: 1\nvendor_id\t: Other\nmodel name\t: Second\n";
  const std::string rule = "===================================\r\n";
  const std::string head = rule + "Application name: Kestrune\r\nAppVersion: 2.2.3\r\nOS: Debian GNU/Linux\r\n"
                                  "OS version: 12 (bookworm), kernel 6.1.0\r\n";
  struct Case {
    Result<std::string> cpuinfo;
    std::string cpu_lines;
  };
  // The three outcomes differ: a good text gives two lines, a failed read gives a notice, and a
  // text without processors gives no line at all.
  std::vector<Case> cases = {
      {cpu, "Device Model: Intel(R) Xeon(R) CPU\r\nDevice vendorId: GenuineIntel\r\n"},
      {Fail(ErrorKind::Io, "no /proc"), "cpu info loading failed\r\n"},
      {std::string(), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DeviceBanner("Kestrune", "2.2.3", os, "6.1.0", c.cpuinfo), head + c.cpu_lines + rule);
  }
}

}  // namespace
}  // namespace kez::app
