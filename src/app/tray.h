// The notification-area menu as a model: its items, their pages and the Quit action, so the
// actions can be invoked (and tested) where no notification area exists, as on a plain Linux
// session; the login-only items follow login and logout.
#pragma once
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace kez::app {

struct MenuItem {
  enum Kind { kOpenPage, kSeparator, kQuit } kind;
  std::string title;
  std::string tooltip;
  std::string fragment;  // "" for the root page, else "#/settings/..."
  bool visible = true;
};

class TrayMenu {
 public:
  // open_page receives the full address; quit ends the program.
  TrayMenu(std::string base_url, std::function<void(const std::string&)> open_page, std::function<void()> quit);

  // Builds the items; "Profile" and "Email Settings" are hidden while no user is logged in (0).
  void onReady(int current_user_id);
  // A click on the item of that title; false for an unknown title or a separator.
  bool Click(const std::string& title);
  void DisplayMenuItems();
  void HideMenuItems();
  std::vector<MenuItem> Items() const;
  static constexpr const char* kTooltip = "Kestrune";

 private:
  void SetLoginItemsVisible(bool visible);
  const std::string base_url_;
  std::function<void(const std::string&)> open_page_;
  std::function<void()> quit_;
  mutable std::mutex mu_;
  std::vector<MenuItem> items_;
  bool ready_ = false;
};

// The process-wide menu, once start-up made it; both do nothing before that.
void SetTrayMenu(TrayMenu* menu);
void DisplayMenuItems();
void HideMenuItems();

}  // namespace kez::app
