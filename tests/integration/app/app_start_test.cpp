// The built program started as a user would: private folders, a WAL database, the log beginning
// with the banner, "Quitting..." on SIGTERM and SIGINT, nothing new on a second start.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "program_process.h"
#include "util/files.h"
#include "support/loaded_wait.h"

namespace {

namespace fs = std::filesystem;

// Runs the installed program as a child process and judges it from outside, by its log, files,
// permissions and exit status. Start spawns it with its per-user and temporary folders under root_
// and keeps the child in pid_. Whoever reaps the child, be it WaitRunning, StopWith or a test's
// own waitpid, sets pid_ to -1, so that TearDown kills only a child that is still unreaped. A test
// that needs the program up calls WaitRunning before it reads files or sends a signal; the two
// refused starts wait for the exit instead.
const fs::path kProgram = fs::path(KEZ_BINARY_DIR) / "install" / "kestrune";

// A file that cannot be read gives an empty text, so WaitRunning can poll before the log exists.
std::string Slurp(const fs::path& p) {
  auto r = kez::ReadFile(p);
  return r ? *r : std::string();
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

class ProgramStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kProgram)) << kProgram;
    // The process id keeps test processes running side by side apart. The folder is removed first
    // in case an earlier process with the same id left one.
    root_ = fs::temp_directory_path() / ("kez-start-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "tmp");
  }
  void TearDown() override {
    // The guard matters: kill with -1 would signal every process this user may signal, and with 0
    // the test's own group. Reaping the child before the folder is removed ensures that it no
    // longer writes there.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(root_);
  }

  // Starts the program with its per-user folders under the test folder.
  void Start(const std::string& settings_file = "") {
    std::vector<std::string> env = {
        "HOME=" + (root_ / "home").string(),
        "XDG_CONFIG_HOME=" + (root_ / "config").string(),
        "XDG_CACHE_HOME=" + (root_ / "cache").string(),
        "PATH=/usr/bin:/bin",
        // What the program clears in its temporary folder at start is this test's alone.
        "TMPDIR=" + (root_ / "tmp").string(),
    };
    std::string settings = settings_file;
    if (settings.empty()) {
      settings = (root_ / "kestrune.json").string();
      ASSERT_TRUE(kez::testing::WriteLoopbackSettings(kProgram.parent_path(), settings));
    }
    env.push_back("KESTRUNE_SETTINGS=" + settings);
    pid_ = kez::testing::SpawnProgram(kProgram, env, root_ / "stdout.txt", root_ / "stderr.txt");
    ASSERT_GE(pid_, 0);
  }

  // Waits (generously: the machine may be busy) until the log holds `count` start lines or the program ended.
  bool WaitRunning(size_t count) {
    auto deadline = std::chrono::steady_clock::now() + kez::testing::kLoadedWait;
    while (std::chrono::steady_clock::now() < deadline) {
      // The log carries on across starts, so the second start has to wait for two lines; a count
      // of 1 would be met at once by the first run's line.
      if (Occurrences(Slurp(LogFile()), "[I] Kestrune 2.2.3 is running") >= count) return true;
      int status = 0;
      // With WNOHANG the call returns 0 while the child lives and its id once it has ended. The
      // child is then reaped and its id may be reused, so pid_ is dropped.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // Needs a child that has not been reaped, and blocks until it ends. The result is the raw wait
  // status, to be read with WIFEXITED, WIFSIGNALED and the like.
  int StopWith(int sig) {
    ::kill(pid_, sig);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

  fs::path LogFile() const { return root_ / "cache" / "Kestrune" / "Logs" / "kez.log"; }
  fs::path Database() const { return root_ / "config" / "Kestrune" / "database" / "kez_db.sqlite"; }

  // Maps each path, relative to root_, to its permission bits, so comparing two results shows new,
  // vanished and re-permissioned entries alike. The mask drops the file type: a folder's 040700
  // becomes 0700.
  std::map<std::string, unsigned> Tree() const {
    std::map<std::string, unsigned> out;
    for (const auto& top : {root_ / "config", root_ / "cache", root_ / "home"}) {
      // Iterating over a folder that does not exist would throw.
      if (!fs::exists(top)) continue;
      for (auto& e : fs::recursive_directory_iterator(top)) {
        struct stat st {};
        ::stat(e.path().c_str(), &st);
        out[fs::relative(e.path(), root_).string()] = st.st_mode & 07777;
      }
    }
    return out;
  }

  fs::path root_;
  pid_t pid_ = -1;
};

TEST_F(ProgramStartTest, FirstAndSecondStart) {
  Start();
  ASSERT_TRUE(WaitRunning(1)) << Slurp(root_ / "stderr.txt");

  // Child processes (the browser, gpg) inherit a thread's blocked signals: no thread may block
  // the quit signals, or the children could not be stopped with them. A thread being born has
  // every signal blocked until the C library gives it its creator's mask, so a block counts
  // only once it has lasted as long as a loaded machine may take to get a new thread going.
  const auto blocked_of = [](const fs::path& task) {
    std::ifstream status(task / "status");
    std::string line;
    while (std::getline(status, line)) {
      // The mask is hexadecimal text after the seven characters of "SigBlk:"; stoull skips the
      // blank space in between.
      if (line.starts_with("SigBlk:")) return std::stoull(line.substr(7), nullptr, 16);
    }
    return 0ull;  // the thread has ended
  };
  // Signal n is bit n - 1 of the mask: SIGINT (2) gives 0x2 and SIGTERM (15) gives 0x4000,
  // together 0x4002.
  const unsigned long long quit_signals = (1ULL << (SIGINT - 1)) | (1ULL << (SIGTERM - 1));
  for (auto& task : fs::directory_iterator("/proc/" + std::to_string(pid_) + "/task")) {
    // The wait refreshes this value at each poll. Its own result is ignored because the check
    // below uses the last reading and names the signal that is still blocked.
    unsigned long long blocked = blocked_of(task.path());
    (void)kez::testing::WaitForSignal([&] { return !((blocked = blocked_of(task.path())) & quit_signals); },
                                      kez::testing::kLoadedWait, std::chrono::milliseconds(50));
    for (int sig : {SIGINT, SIGTERM}) EXPECT_EQ(blocked & (1ULL << (sig - 1)), 0u) << task.path() << " blocks " << sig;
  }

  auto tree = Tree();
  for (const char* dir : {"config/Kestrune", "config/Kestrune/database", "cache/Kestrune", "cache/Kestrune/Logs",
                          "cache/Kestrune/mail", "cache/Kestrune/mail/signature",
                          "cache/Kestrune/mail/signature/attachment", "cache/Kestrune/address_book_avatar"}) {
    // Checked before the lookup below, since operator[] would insert a missing folder with mode 0.
    ASSERT_TRUE(tree.count(dir)) << dir;
    EXPECT_EQ(tree[dir], 0700u) << dir;
  }
  EXPECT_EQ(tree["cache/Kestrune/Logs/kez.log"], 0600u);
  EXPECT_EQ(tree["config/Kestrune/database/kez_db.sqlite"], 0600u);
  EXPECT_TRUE(fs::is_empty(root_ / "home")) << "nothing is written outside the XDG folders";

  std::string log = Slurp(LogFile());
  // The first 20 characters of the line are skipped, and substr would throw if the log were
  // shorter. The 41 compared are "[I] ", 35 equals signs and the line end.
  ASSERT_GE(log.size(), 20u);
  EXPECT_EQ(log.substr(20, 41), "[I] ===================================\r\n") << log;
  EXPECT_NE(log.find("Application name: Kestrune\r\nAppVersion: 2.2.3\r\nOS: "), std::string::npos) << log;
  EXPECT_EQ(log.find("LoadConfiguration"), std::string::npos) << "lines before the log file starts reach the console only";

  {
    // The block closes this connection before the program is told to quit. SQLite removes its WAL
    // side files when the last connection closes, and a reader still open could leave them in the
    // tree taken below.
    SQLite::Database db(Database().string(), SQLite::OPEN_READONLY);
    EXPECT_EQ(db.execAndGet("PRAGMA journal_mode").getString(), "wal");
    for (const char* table : {"kez_user", "oauth_access_tokens"}) {
      EXPECT_EQ(db.execAndGet(std::string("SELECT COUNT(*) FROM sqlite_master WHERE name = '") + table + "'").getInt(), 1)
          << table;
    }
  }

  int status = StopWith(SIGTERM);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(Slurp(LogFile()).ends_with("[I] Quitting...\n"));

  // Taken after the quit, like the one it is compared with, so both show the folders of a stopped
  // program.
  auto before = Tree();
  Start();
  ASSERT_TRUE(WaitRunning(2)) << Slurp(root_ / "stderr.txt");
  EXPECT_EQ(Occurrences(Slurp(root_ / "stdout.txt"), "dbDestPath:"), 1u) << "the database is copied on the first start only";
  status = StopWith(SIGINT);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Occurrences(Slurp(LogFile()), "[I] Quitting...\n"), 2u);
  EXPECT_EQ(Tree(), before) << "a second start creates nothing";
}

TEST_F(ProgramStartTest, FatalSignalLeavesItsStackInTheLog) {
  Start();
  ASSERT_TRUE(WaitRunning(1)) << Slurp(root_ / "stderr.txt");
  int status = StopWith(SIGSEGV);
  // The program must still die of the signal after logging it, so that its parent sees the real
  // cause and not an ordinary exit.
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  std::string log = Slurp(LogFile());
  auto at = log.find("[C] fatal signal 11, stack trace:\n");
  ASSERT_NE(at, std::string::npos) << log;
  // Searching from the position of the signal line makes sure that the frames come after it.
  EXPECT_NE(log.find("[0x", at), std::string::npos) << "frames follow the line";
  EXPECT_NE(Slurp(root_ / "stderr.txt").find("[C] fatal signal 11"), std::string::npos);
}

TEST_F(ProgramStartTest, UnusableDatabaseStopsTheStart) {
  const std::string junk = "this was never a database\n";
  fs::create_directories(Database().parent_path());
  // The junk lies where the program expects its database, so the start finds a file there and must
  // neither replace nor alter it.
  std::ofstream(Database()) << junk;
  Start();
  int status = 0;
  ASSERT_EQ(::waitpid(pid_, &status, 0), pid_);
  pid_ = -1;
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  std::string err = Slurp(root_ / "stderr.txt");
  EXPECT_NE(err.find("DB initialization failed"), std::string::npos) << err;
  EXPECT_NE(err.find("file is not a database"), std::string::npos) << err;
  EXPECT_EQ(Slurp(Database()), junk) << "the file is left for the user to inspect";
}

TEST_F(ProgramStartTest, BadSettingsFileStopsWithClearError) {
  fs::path settings = root_ / "settings.json";
  // Valid JSON with a number where a text is required, so the refusal comes from the type check
  // and not from parsing.
  std::ofstream(settings) << R"({"KezRestApi": {"BaseUrl": 42}})";
  Start(settings.string());
  int status = 0;
  ASSERT_EQ(::waitpid(pid_, &status, 0), pid_);
  pid_ = -1;
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(Slurp(root_ / "stderr.txt").find("installation setting \"KezRestApi.BaseUrl\" must be a text"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(Database())) << "nothing is set up from a settings file that was refused";
}

}  // namespace
