// The notification-area menu model and the process-wide login-item toggles.
#include "app/tray.h"

#include <algorithm>
#include <atomic>

#include "util/log.h"

namespace kez::app {

// Holds the menu as a list of items under one mutex and turns a click on a title into a call of
// the page or quit callback. onReady fills the list, and login and logout then switch the
// visibility of two items in it. The free functions at the end forward to one registered menu
// through an atomic pointer, so code such as the logout needs no reference to it.
TrayMenu::TrayMenu(std::string base_url, std::function<void(const std::string&)> open_page, std::function<void()> quit)
    : base_url_(std::move(base_url)), open_page_(std::move(open_page)), quit_(std::move(quit)) {}

void TrayMenu::onReady(int current_user_id) {
  std::lock_guard lk(mu_);
  items_ = {
      {MenuItem::kOpenPage, "Open Kestrune", "Open Kestrune", ""},
      {MenuItem::kSeparator, "", "", ""},
      {MenuItem::kOpenPage, "Profile", "Open Profile", "#/settings/profile"},
      {MenuItem::kOpenPage, "Email Settings", "Open Email Settings", "#/settings/email-settings"},
      {MenuItem::kSeparator, "", "", ""},
      {MenuItem::kOpenPage, "Support", "Open Support", "#/settings/support"},
      {MenuItem::kOpenPage, "About", "Open About", "#/settings/about"},
      {MenuItem::kSeparator, "", "", ""},
      {MenuItem::kQuit, "Quit", "Quit KEZ", ""},
  };
  if (current_user_id == 0) {
    for (auto& i : items_) {
      if (i.title == "Profile" || i.title == "Email Settings") i.visible = false;
    }
  }
  ready_ = true;
}

bool TrayMenu::Click(const std::string& title) {
  MenuItem item;
  {
    std::lock_guard lk(mu_);
    auto it = std::find_if(items_.begin(), items_.end(),
                           [&](const MenuItem& i) { return i.kind != MenuItem::kSeparator && i.title == title; });
    if (it == items_.end()) return false;
    // The item is copied so that the callback runs after the lock is released; a callback that
    // came back into this menu would otherwise deadlock on the non-recursive mutex.
    item = *it;
  }
  if (item.kind == MenuItem::kQuit) {
    quit_();
  } else {
    open_page_(base_url_ + "/" + item.fragment);
  }
  return true;
}

void TrayMenu::SetLoginItemsVisible(bool visible) {
  std::lock_guard lk(mu_);
  // Before onReady there is nothing to toggle, and the call is dropped, not remembered; onReady
  // sets the visibility from the user id it is given.
  if (!ready_) return;
  for (auto& i : items_) {
    if (i.title == "Profile" || i.title == "Email Settings") i.visible = visible;
  }
}

void TrayMenu::DisplayMenuItems() { SetLoginItemsVisible(true); }
void TrayMenu::HideMenuItems() { SetLoginItemsVisible(false); }

std::vector<MenuItem> TrayMenu::Items() const {
  std::lock_guard lk(mu_);
  return items_;
}

namespace {
std::atomic<TrayMenu*> g_menu{nullptr};
}

// The pointer is not owned: the menu must stay alive for as long as it is registered here.
void SetTrayMenu(TrayMenu* menu) { g_menu = menu; }

void DisplayMenuItems() {
  if (auto* m = g_menu.load()) m->DisplayMenuItems();
}

void HideMenuItems() {
  if (auto* m = g_menu.load()) m->HideMenuItems();
}

}  // namespace kez::app
