// The IDLE watchers: one long-lived watcher per (account, watched folder) that keeps an IDLE
// open on a pooled connection and turns the server's notices into passes, flag updates and
// reconciliations, run on the watcher's own worker so the IDLE is never held up.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kez::store {
struct EmailFolder;
}

namespace kez::sync {

struct IdleOptions {
  std::chrono::milliseconds renewal = std::chrono::seconds(1500);
  // Restart delays after a failed dial or an IDLE that ended early: doubled up to the cap, with
  // up to half of it added at random so that watchers of one server do not retry in step.
  std::chrono::milliseconds backoff_first = std::chrono::seconds(1);
  std::chrono::milliseconds backoff_cap = std::chrono::seconds(120);
  // A notice that finds the worker waiting is handled at once. Notices that came while a round
  // of work ran are a burst and are handled as one: the next round starts once no notice came
  // for `settle`, or once `settle_cap` passed since the worker looked at them.
  std::chrono::milliseconds settle = std::chrono::milliseconds(50);
  std::chrono::milliseconds settle_cap = std::chrono::milliseconds(500);
  // Whether the user still has a login here; a watcher of a logged-out user ends for good.
  std::function<bool(int64_t kez_user_id)> user_logged_in;
};

class IdleWatchers {
 public:
  explicit IdleWatchers(IdleOptions options = {});
  ~IdleWatchers();  // stops and waits for every watcher
  IdleWatchers(const IdleWatchers&) = delete;
  IdleWatchers& operator=(const IdleWatchers&) = delete;

  // Watches the IDLE folders of every enabled, authenticated account of the user.
  void StartForUser(int64_t kez_user_id);
  // Watches the account's IDLE folders when that is still allowed; keys already watched stay.
  void StartForAccount(int64_t account_id);
  // The same after a folder sync added folders, while a service user is logged in here.
  void RestartImapIdle(int64_t account_id);
  // Watches one folder of the account (the inbox whose first page was just fetched).
  void StartForFolder(int64_t account_id, int64_t folder_id);
  // Stops the account's watchers and starts them again on freshly read settings (its servers
  // changed).
  void RestartAccount(int64_t account_id);
  // Stops every watcher (logout), or those of one account.
  void StopAll();
  void StopAccount(int64_t account_id);
  // The keys ("<account id>_<folder full name>") of the watchers still running.
  std::vector<std::string> Keys();

  struct Watcher;

 private:
  void Reap();
  bool StartWatcher(int64_t account_id, const store::EmailFolder& folder);
  IdleOptions options_;
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<Watcher>> watchers_;
};

}  // namespace kez::sync
