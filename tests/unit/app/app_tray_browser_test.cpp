// The menu model (pages, login-only items, Quit) and the browser launcher's polling.
#include <gtest/gtest.h>
#include <thread>
#include <cerrno>
#include <unistd.h>
#include <sys/wait.h>

#include <stdlib.h>

#include "app/browser.h"
#include "app/tray.h"
#include "support/loaded_wait.h"

namespace kez::app {
namespace {

// Follows the menu from before it exists, through login and logout, to the clicks. Page clicks
// arrive in `opened` and Quit in `quits`, so the test sees what a click does without a real
// browser or tray.
TEST(TrayMenu, ItemsPagesAndLoginItems) {
  std::vector<std::string> opened;
  int quits = 0;
  TrayMenu menu("http://localhost:59269", [&](const std::string& u) { opened.push_back(u); }, [&] { ++quits; });
  menu.DisplayMenuItems();  // before the menu exists: nothing happens
  EXPECT_TRUE(menu.Items().empty());
  // 0 stands for no login at start, so the two account pages are hidden until `DisplayMenuItems`
  // is called.
  menu.onReady(0);

  // Asks for the items afresh on each call, so it sees the state after the latest show or hide.
  auto visible = [&](const std::string& title) {
    for (const auto& i : menu.Items()) if (i.title == title) return i.visible;
    return false;
  };
  EXPECT_FALSE(visible("Profile"));
  EXPECT_FALSE(visible("Email Settings"));
  EXPECT_TRUE(visible("Open Kestrune"));
  menu.DisplayMenuItems();
  EXPECT_TRUE(visible("Profile"));
  EXPECT_TRUE(visible("Email Settings"));
  menu.HideMenuItems();
  EXPECT_FALSE(visible("Profile"));

  struct Case {
    const char* title;
    const char* url;
  } cases[] = {
      {"Open Kestrune", "http://localhost:59269/"},
      {"Profile", "http://localhost:59269/#/settings/profile"},
      {"Email Settings", "http://localhost:59269/#/settings/email-settings"},
      {"Support", "http://localhost:59269/#/settings/support"},
      {"About", "http://localhost:59269/#/settings/about"},
  };
  // The account pages were hidden again above, yet their clicks still open a page: `Click` goes by
  // title and does not look at visibility.
  for (const auto& c : cases) {
    ASSERT_TRUE(menu.Click(c.title));
    EXPECT_EQ(opened.back(), c.url);
  }
  // Separators have an empty title, so this checks that a click cannot land on one.
  EXPECT_FALSE(menu.Click(""));
  EXPECT_FALSE(menu.Click("Nothing"));
  EXPECT_EQ(quits, 0);
  EXPECT_TRUE(menu.Click("Quit"));
  EXPECT_EQ(quits, 1);
  EXPECT_EQ(menu.Items().back().tooltip, "Quit KEZ");

  TrayMenu logged_in("http://x", [](const std::string&) {}, [] {});
  // A start with a non-zero value shows the account pages at once, without a call to
  // `DisplayMenuItems`.
  logged_in.onReady(42);
  for (const auto& i : logged_in.Items()) EXPECT_TRUE(i.visible) << i.title;
}

TEST(TrayMenu, ItemsInMenuOrderWithTheirTooltips) {
  TrayMenu menu("http://localhost:59269", [](const std::string&) {}, [] {});
  menu.onReady(7);
  struct Want {
    MenuItem::Kind kind;
    const char* title;
    const char* tooltip;
  } want[] = {
      {MenuItem::kOpenPage, "Open Kestrune", "Open Kestrune"},
      {MenuItem::kSeparator, "", ""},
      {MenuItem::kOpenPage, "Profile", "Open Profile"},
      {MenuItem::kOpenPage, "Email Settings", "Open Email Settings"},
      {MenuItem::kSeparator, "", ""},
      {MenuItem::kOpenPage, "Support", "Open Support"},
      {MenuItem::kOpenPage, "About", "Open About"},
      {MenuItem::kSeparator, "", ""},
      {MenuItem::kQuit, "Quit", "Quit KEZ"},
  };
  auto items = menu.Items();
  // The sizes must match before the loop, which uses one index for both lists.
  ASSERT_EQ(items.size(), std::size(want));
  for (size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(items[i].kind, want[i].kind) << i;
    EXPECT_EQ(items[i].title, want[i].title) << i;
    EXPECT_EQ(items[i].tooltip, want[i].tooltip) << i;
  }
  EXPECT_STREQ(TrayMenu::kTooltip, "Kestrune");
}

TEST(Browser, PollsUntilTheScriptAnswersThenOpensTheRoot) {
  // A refused connection and a 404 both mean "not yet"; the 200 ends the polling, so three calls
  // are expected.
  std::vector<Result<long>> answers = {Fail(ErrorKind::Network, "refused"), 404L, 200L};
  size_t calls = 0;
  std::vector<std::string> probed, opened;
  BrowserLauncher l;
  l.base_url = "http://127.0.0.1:59269";
  l.every = std::chrono::milliseconds(1);
  l.probe = [&](const std::string& u) {
    probed.push_back(u);
    // The index stops at the last answer, so extra probes would get 200 again instead of reading
    // past the end; the call count below would reveal them.
    return answers[std::min(calls++, answers.size() - 1)];
  };
  l.open = [&](const std::string& u) {
    opened.push_back(u);
    return Ok();
  };
  std::stop_source never;
  EXPECT_TRUE(openBrowserWhenReady(l, never.get_token()));
  EXPECT_EQ(calls, 3u);
  // The probe asks for the script, but the page opened is the root.
  EXPECT_EQ(probed.front(), "http://127.0.0.1:59269/static/assets/kez-web-app.js");
  EXPECT_EQ(opened, std::vector<std::string>{"http://127.0.0.1:59269/"});

  // A stopped launcher never opens anything.
  std::stop_source stop;
  stop.request_stop();
  opened.clear();
  // This probe would succeed at once, so the stop request is what keeps the browser closed.
  l.probe = [](const std::string&) -> Result<long> { return 200L; };
  EXPECT_FALSE(openBrowserWhenReady(l, stop.get_token()));
  EXPECT_TRUE(opened.empty());
}

TEST(Browser, ReaperCollectsChildrenItDoesNotWaitFor) {
  ChildReaper reaper;
  std::vector<pid_t> pids;
  for (int i = 0; i < 3; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // `_exit` ends the child without the exit handlers and stream buffers it inherited from the
    // test program.
    if (pid == 0) ::_exit(0);
    pids.push_back(pid);
    // The child may have ended already. That does no harm, because an ended child can still be
    // collected until its parent waits for it.
    reaper.Watch(pid);
  }
  EXPECT_TRUE(kez::testing::WaitForSignal([&] { return reaper.Watched() == 0; })) << reaper.Watched() << " not reaped";
  // Reaped: the system no longer knows them as our children.
  for (pid_t pid : pids) {
    int st = 0;
    errno = 0;
    // `waitpid` gives -1 with `ECHILD` for a child already collected; one still waiting to be
    // collected would give its own pid.
    EXPECT_EQ(::waitpid(pid, &st, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
  // A stopped reaper ends its thread at once and takes no more children.
  reaper.Stop();
  pid_t late = ::fork();
  ASSERT_GE(late, 0);
  if (late == 0) ::_exit(0);
  reaper.Watch(late);
  EXPECT_EQ(reaper.Watched(), 0u);
  int st = 0;
  // The stopped reaper did not take this child, so the test collects it itself. Getting its pid
  // back also proves that nobody else did.
  EXPECT_EQ(::waitpid(late, &st, 0), late);
}

// Changes the process environment step by step so that each refusal has one cause: the build name,
// then the opt-out variable, then the missing display.
TEST(Browser, OnlyNamedBuildsWithAGraphicalSession) {
  setenv("DISPLAY", ":0", 1);
  unsetenv("KESTRUNE_NO_BROWSER");
  EXPECT_TRUE(ShouldOpenBrowser("WinApp"));
  EXPECT_TRUE(ShouldOpenBrowser("MacApp"));
  EXPECT_TRUE(ShouldOpenBrowser("LinuxApp"));
  EXPECT_FALSE(ShouldOpenBrowser("ServerApp"));
  setenv("KESTRUNE_NO_BROWSER", "1", 1);
  EXPECT_FALSE(ShouldOpenBrowser("WinApp"));
  // The opt-out is removed first and both display variables after it, which leaves the missing
  // graphical session as the reason for the last refusal.
  unsetenv("KESTRUNE_NO_BROWSER");
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  EXPECT_FALSE(ShouldOpenBrowser("WinApp"));
}

}  // namespace
}  // namespace kez::app
