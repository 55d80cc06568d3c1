// IDLE watchers: the registry, the per-watcher connect/IDLE/backoff loop, the notice reader
// that only records what the notices ask for, and the worker that does it, merged.
#include "sync/idle_watchers.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <random>
#include <set>
#include <thread>

#include "accounts/folder_names.h"
#include "accounts/imap_connections.h"
#include "store/email_account.h"
#include "store/email_folder.h"
#include "store/email_group.h"
#include "store/email_settings.h"
#include "store/kez_user.h"
#include "store/oauth_access_token.h"
#include "sync/download_pass.h"
#include "sync/fetch_requests.h"
#include "sync/folder_lock.h"
#include "sync/interrupted_passes.h"
#include "sync/reconcile.h"
#include "sync/sync_services.h"
#include "util/log.h"

namespace kez::sync {
namespace {

using Clock = std::chrono::steady_clock;

// The account's pool holds five connections; watchers keep theirs for life, so at most this many
// watch at once and the passes they cause always find a connection.
constexpr size_t kMaxWatchersPerAccount = 3;

std::string Key(int64_t account_id, const std::string& folder) { return fmt::format("{}_{}", account_id, folder); }

// What the notices asked for since the worker last looked: one pass and one reconciliation
// however many notices came, and the latest flags of each UID. A catch-up is both, asked by a
// session that has just selected the folder and waits for it before it idles.
struct PendingWork {
  bool pass = false;
  bool reconcile = false;
  bool catch_up = false;
  std::map<uint32_t, std::vector<std::string>> flags;
  bool Empty() const { return !pass && !reconcile && !catch_up && flags.empty(); }
};

// Waits `d` unless stop is requested first; true when stopped.
bool PauseUnlessStopped(std::chrono::milliseconds d, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  return cv.wait_for(lk, stop, d, [] { return false; }), stop.stop_requested();
}

// Whether the account may be worked on now (enabled, its login good, its user logged in here),
// with its records when it may.
bool AccountWatchable(int64_t account_id, const std::function<bool(int64_t)>& user_logged_in,
                      store::EmailAccount* account_out, store::EmailSettings* settings_out) {
  auto account = store::GetEmailAccountById(account_id);
  if (!account || account->EmailAccountEnabled != 1) return false;
  auto settings = store::GetEmailSettingsByEmailAccountId(account_id);
  if (!settings || settings->IsAuthenticated != 1) return false;
  if (user_logged_in && !user_logged_in(account->EmailAccountKezUserId)) return false;
  if (account_out) *account_out = *account;
  if (settings_out) *settings_out = *settings;
  return true;
}

// Passes taken from the kept ones for a round. What the round does not hand on goes back to the
// kept ones when it ends early (anything it threw, such as a thread that could not start), so
// no pass is lost with it.
struct TakenPasses {
  int64_t account_id = 0;
  std::vector<InterruptedPass> passes;
  TakenPasses(int64_t id, std::vector<InterruptedPass> p) : account_id(id), passes(std::move(p)) {}
  TakenPasses(const TakenPasses&) = delete;
  TakenPasses& operator=(const TakenPasses&) = delete;
  ~TakenPasses() { PutBack(); }
  void PutBack() {
    for (const auto& p : passes) NoteInterruptedPass(account_id, p);
    passes.clear();
  }
  std::vector<InterruptedPass> Release() { return std::exchange(passes, {}); }
};

}  // namespace

struct IdleWatchers::Watcher {
  int64_t account_id = 0;
  int64_t folder_id = 0;
  std::string full_name, key;
  IdleOptions options;
  std::atomic<bool> finished{false};
  std::mutex mu;
  std::condition_variable_any cv;
  PendingWork pending;
  uint64_t notices = 0;  // counts every recorded notice, so the worker can see a burst go on
  uint64_t catch_ups_asked = 0, catch_ups_done = 0;
  bool catch_up_complete = false;  // how the last catch-up done ended
  std::jthread worker, loop;

  // Whether watching may go on: the account present, enabled and authenticated, its user here.
  bool Allowed(store::EmailAccount* account_out, store::EmailSettings* settings_out) const {
    return AccountWatchable(account_id, options.user_logged_in, account_out, settings_out);
  }

  // Records notices that came together (one read from the server) at once, so the worker
  // takes them in one round.
  void Record(const std::vector<imap::Update>& updates) {
    bool recorded = false;
    {
      std::lock_guard lk(mu);
      for (const auto& u : updates) {
        switch (u.kind) {
          case imap::Update::Kind::Mailbox: pending.pass = true; break;
          case imap::Update::Kind::Message:
            if (u.uid != 0 && !u.flags.empty()) pending.flags[u.uid] = u.flags;
            else pending.reconcile = true;
            break;
          case imap::Update::Kind::Expunge: pending.reconcile = true; break;
          case imap::Update::Kind::Status:
            log::Info(key, "uncaught updateType", u.Describe());
            if (!u.status.empty()) log::Info(key, "uncaught updateType.Status.Info", u.text);
            continue;
        }
        ++notices;
        recorded = true;
      }
    }
    if (recorded) cv.notify_all();
  }

  void Work(std::stop_token stop) {
    uint64_t handled = 0;
    // Whether notices came while the last round of work ran: a burst is under way.
    bool burst = false;
    while (true) {
      PendingWork w;
      uint64_t ticket = 0;  // the catch-up this round answers
      {
        std::unique_lock lk(mu);
        if (!cv.wait(lk, stop, [&] { return !pending.Empty(); })) return;
        // A notice that finds the worker waiting is handled at once. Those that came during the
        // last round are part of a burst: let it finish arriving, so that it costs one round.
        // A catch-up does not wait for a burst: the session's IDLE waits for it.
        if (burst && !pending.catch_up) {
          const auto cap = Clock::now() + options.settle_cap;
          for (uint64_t seen = notices; Clock::now() < cap; seen = notices) {
            const auto until = std::min(cap, Clock::now() + options.settle);
            if (!cv.wait_until(lk, stop, until, [&] { return notices != seen; })) break;
          }
        }
        if (stop.stop_requested()) return;
        if (notices != handled || !pending.catch_up) log::Info(key, "handling idle notices:", notices - handled);
        if (pending.catch_up) log::Info(key, "catching up with the server before idling");
        handled = notices;
        w = std::move(pending);
        pending = {};
        if (w.catch_up) ticket = catch_ups_asked;
      }
      // The session waiting for this catch-up is answered however the round ends: a catch-up
      // that did not bring the folder in step counts as not done, and the session tries again.
      struct Answer {
        Watcher& w;
        uint64_t ticket;
        bool complete = false;
        ~Answer() {
          {
            std::lock_guard lk(w.mu);
            if (ticket != 0) {
              w.catch_ups_done = std::max(w.catch_ups_done, ticket);
              w.catch_up_complete = complete;
            }
          }
          w.cv.notify_all();
        }
      } answer{*this, ticket};
      std::vector<InterruptedPass> others;
      try {
        RoundResult r = HandleRound(w, stop);
        answer.complete = r.caught_up;
        others = std::move(r.others);
      } catch (const std::exception& e) {
        // Nothing that a round throws may end the program; its passes were put back.
        log::Error(key, "idle notices not handled:", e.what());
      } catch (...) {
        log::Error(key, "idle notices not handled (not a standard exception)");
      }
      {
        std::lock_guard lk(mu);
        burst = notices != handled;
      }
      if (others.empty()) continue;
      // At quit, or once the watcher is stopped, no new pass starts: they stay kept for the
      // account's next watcher or check.
      if (stop.stop_requested()) {
        for (const auto& p : others) NoteInterruptedPass(account_id, p);
        continue;
      }
      // Passes of the account's other folders that a lost connection cut off run beside the
      // watcher, which goes on with its own folder's notices.
      try {
        auto guard = std::make_shared<TakenPasses>(account_id, std::move(others));
        RunInBackground([id = account_id, logged_in = options.user_logged_in, guard] {
          store::EmailAccount account;
          store::EmailSettings settings;
          if (AccountWatchable(id, logged_in, &account, &settings)) RunInterruptedPasses(account, settings, guard->Release());
        });
      } catch (const std::exception& e) {
        // The guard's last copy put them back.
        log::Error(key, "the interrupted passes of the account wait for a later run:", e.what());
      }
    }
  }

  // Asks the worker to bring the folder in step with the server and waits until it has tried.
  enum class CatchUpResult { Complete, Incomplete, Stopped };
  CatchUpResult CatchUp(std::stop_token stop) {
    std::unique_lock lk(mu);
    pending.catch_up = true;
    const uint64_t ticket = ++catch_ups_asked;
    cv.notify_all();
    if (!cv.wait(lk, stop, [&] { return catch_ups_done >= ticket; })) return CatchUpResult::Stopped;
    return catch_up_complete ? CatchUpResult::Complete : CatchUpResult::Incomplete;
  }

  // Whether the folder's pass has left the folder in step: waits for a pass of the folder that
  // runs now (ours may have been merged into it), then looks whether any of them was cut off
  // or could not reach the server. False when stopped meanwhile.
  bool FolderPassCompleted(std::stop_token stop) {
    while (!TryAcquireFolderPass(account_id, folder_id)) {
      if (PauseUnlessStopped(std::chrono::milliseconds(100), stop)) return false;
    }
    return !HasInterruptedPass(account_id, folder_id);
  }

  struct RoundResult {
    bool caught_up = false;  // a catch-up of this round brought the folder in step
    std::vector<InterruptedPass> others;  // cut-off passes of other folders, for the caller to run
  };

  // One round: the recorded flags, then one pass and one reconciliation however many notices
  // asked for them. The account's passes that a lost connection cut off are taken too: this
  // folder's join the round's pass; those of other folders are given back for the caller to run.
  RoundResult HandleRound(const PendingWork& w, std::stop_token stop) {
    RoundResult out;
    store::EmailAccount account;
    store::EmailSettings settings;
    if (!Allowed(&account, &settings)) return out;
    auto folder = store::GetEmailFolderById(folder_id);
    if (!folder) return out;
    bool pass = w.pass || w.catch_up, prefetch = false, in_background = false;
    TakenPasses own(account_id, {}), taken_others(account_id, {});
    for (auto& p : TakeInterruptedPasses(account_id)) {
      if (p.folder_id != folder_id || p.Range()) {
        taken_others.passes.push_back(p);
        continue;
      }
      own.passes.push_back(p);
      pass = true;
      prefetch = prefetch || p.prefetch;
      in_background = in_background || p.start_download_in_background;
    }
    // The page learns of a change here or never: the reconciliation that follows finds the
    // stored flags already equal to the server's and pushes nothing.
    for (const auto& [uid, flags] : w.flags) {
      auto changes = store::UpdateKezEmailFlags(account_id, folder->Id, folder->KezUserId,
                                                accounts::GetEmailReadStatus(flags),
                                                accounts::GetEmailFlaggedStatus(flags), uid);
      if (changes) PushFlagChanges(*changes);
    }
    // The folder's counts follow the flags: the unseen count is the server's.
    if (!w.flags.empty()) FetchAllEmailFoldersStatus(folder->KezUserId, account_id, folder->Identifier);
    bool passed = true;
    if (pass) {
      if (w.pass) log::Info(key, "Invoking SyncEmails for idle mailboxupdate event.");
      else log::Info(key, "Invoking SyncEmails to bring the folder in step with the server.");
      Status st = SyncEmails(account, settings, {*folder}, 0, 0, prefetch, false, in_background);
      // The folder's own kept passes were this pass; one that failed again is kept by the pass.
      (void)own.Release();
      // Only a pass that could not reach the server is worth another session: one the server or
      // the store refused would fail the same way and leave the folder without push for good.
      const bool unreached = !st && (st.error().kind == ErrorKind::Network || st.error().kind == ErrorKind::Timeout ||
                                     st.error().kind == ErrorKind::Tls);
      if (!st && !unreached) log::Error(key, "the pass failed:", st.error().message);
      passed = !unreached && FolderPassCompleted(stop);
      if (!passed) log::Warning(key, "the pass did not bring the folder in step with the server");
    }
    if (w.pass || w.catch_up) {
      // New mail may be a notice of a message the service holds for this mailbox.
      log::Info(key, "Invoking SynchEncryptedEmailsWithImap for idle mailboxupdate event.");
      PublishEncryptedEmailRequest(store::GetCurrentKezUserId(), w.pass ? "Imap idle triggered" : "Imap idle caught up");
    }
    if (w.reconcile || w.catch_up) (void)SyncDeletedEmails(account, {*folder});
    out.caught_up = w.catch_up && passed;
    out.others = taken_others.Release();
    return out;
  }

  enum class Outcome { Failed, Healthy, NoIdle };

  // One connection's life: borrow, SELECT, IDLE until stopped or failed. Healthy when the IDLE
  // ran long enough (the next failure starts the backoff afresh); NoIdle when the server does
  // not offer IDLE at all, which no retry changes: the periodic mail check serves that folder.
  Outcome Session(std::stop_token stop, const std::string& prefix) {
    auto conn = accounts::BorrowImapConnection(account_id, prefix);
    if (!conn) {
      log::Error(prefix, "GetImapConnection error", conn.error().message);
      return Outcome::Failed;
    }
    if (auto sel = (*conn)->Select(full_name, true); !sel) {
      log::Error(prefix, "Mailbox select error ", full_name, sel.error().message);
      conn->state = 1;
      return Outcome::Failed;
    }
    if (auto idle = (*conn)->Supports("IDLE"); !idle || !*idle) {
      // The connection is sound (unless the question broke it) and goes back to the pool.
      if (!idle) {
        log::Error(prefix, "IDLE capability unknown", idle.error().message);
        conn->state = 1;
        return Outcome::Failed;
      }
      log::Info(prefix, "the server does not offer IDLE; not watching", full_name);
      return Outcome::NoIdle;
    }
    // What changed while no IDLE watched the folder (mail that came while the connection was
    // lost, or before the first session) raises no notice: the folder is brought in step first.
    // What changes from the SELECT on is told when the IDLE starts.
    switch (CatchUp(stop)) {
      case CatchUpResult::Complete: break;
      case CatchUpResult::Stopped:
        conn->state = 1;
        return Outcome::Failed;
      case CatchUpResult::Incomplete:
        // Mail that came meanwhile would wait for the folder's next notice, which a quiet
        // folder may never send: the session ends and the next one catches up again.
        log::Warning(prefix, "the catch-up did not complete; trying again after a pause");
        conn->state = 1;
        return Outcome::Failed;
    }
    auto queue = std::make_shared<imap::UpdateQueue>(256);
    (*conn)->AttachUpdates(queue);
    // The reader only records; it never waits on the work the notices cause.
    std::jthread reader([this, queue] {
      while (auto u = queue->Pop()) {
        std::vector<imap::Update> came;
        came.push_back(std::move(*u));
        while (auto more = queue->TryPop()) came.push_back(std::move(*more));
        for (size_t i = 0; i < came.size(); ++i) log::Warning(key, "Imap idle triggered");
        Record(came);
      }
    });
    log::Info(prefix, "Start idling...");
    const auto started = Clock::now();
    Status st = (*conn)->Idle(stop, options.renewal);
    (*conn)->DetachUpdates();
    reader.join();
    if (!st) {
      log::Error(prefix, "Imap Idle error ", st.error().message);
      conn->state = 1;
    }
    // A stopped watcher (logout, account disabled, deleted or changed) leaves no session behind.
    if (stop.stop_requested()) conn->state = 1;
    log::Info(prefix, "Not idling anymore");
    return Clock::now() - started >= options.backoff_cap ? Outcome::Healthy : Outcome::Failed;
  }

  void Loop(std::stop_token stop) {
    const std::string prefix = fmt::format("StartImapIdleFolder.Execute[{}]", key);
    std::mt19937_64 rng{std::random_device{}()};
    auto delay = options.backoff_first;
    while (!stop.stop_requested()) {
      if (!Allowed(nullptr, nullptr)) {
        log::Info(prefix, "watching ends: the account is disabled or unreadable, its login refused or its user gone");
        break;
      }
      Outcome outcome = Outcome::Failed;
      try {
        outcome = Session(stop, prefix);
      } catch (const std::exception& e) {
        // A thread that could not start (the notice reader) ends this session, not the program.
        log::Error(prefix, "IDLE session failed:", e.what());
      }
      if (outcome == Outcome::NoIdle) break;
      if (outcome == Outcome::Healthy) delay = options.backoff_first;
      if (stop.stop_requested()) break;
      std::uniform_int_distribution<int64_t> jitter(0, delay.count() / 2);
      if (PauseUnlessStopped(delay + std::chrono::milliseconds(jitter(rng)), stop)) break;
      delay = std::min(delay * 2, options.backoff_cap);
    }
    finished = true;
  }
};

IdleWatchers::IdleWatchers(IdleOptions options) : options_(std::move(options)) {}
IdleWatchers::~IdleWatchers() { StopAll(); }

void IdleWatchers::Reap() {
  std::vector<std::unique_ptr<Watcher>> done;
  {
    std::lock_guard lk(mu_);
    for (auto it = watchers_.begin(); it != watchers_.end();) {
      if (it->second->finished) {
        done.push_back(std::move(it->second));
        it = watchers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Joined outside the lock: a watcher's threads never take it, but joins may take a while.
  for (const auto& w : done) log::Info("DeleteEmailAccountImapIdleConnection.Exec for ", w->key, "(ended by itself)");
}

// Starts a watcher on the folder unless one runs for it; false when no more may start for the
// account (not allowed, or its share of the pool taken).
bool IdleWatchers::StartWatcher(int64_t account_id, const store::EmailFolder& f) {
  auto w = std::make_unique<Watcher>();
  w->account_id = account_id;
  w->folder_id = f.Id;
  w->full_name = f.FullName;
  w->key = Key(account_id, f.FullName);
  w->options = options_;
  if (!w->Allowed(nullptr, nullptr)) return false;
  std::lock_guard lk(mu_);
  if (watchers_.count(w->key)) {
    log::Info("Already have idle connection", account_id);
    return true;
  }
  const std::string prefix = fmt::format("{}_", account_id);
  size_t of_account = 0;
  for (const auto& [key, other] : watchers_) of_account += key.rfind(prefix, 0) == 0;
  if (of_account >= kMaxWatchersPerAccount) {
    log::Warning("no more IDLE watchers for account", account_id, "; not watching", f.FullName);
    return false;
  }
  log::Info("InsertEmailAccountImapIdleConnection.Exec for ", w->key);
  Watcher* raw = w.get();
  raw->worker = std::jthread([raw](std::stop_token st) { raw->Work(st); });
  raw->loop = std::jthread([raw](std::stop_token st) { raw->Loop(st); });
  watchers_[raw->key] = std::move(w);
  return true;
}

void IdleWatchers::StartForAccount(int64_t account_id) {
  Reap();
  auto folders = store::GetImapIdleFolders(account_id);
  if (!folders) return;
  for (const auto& f : *folders) {
    if (!StartWatcher(account_id, f)) return;
  }
}

void IdleWatchers::StartForFolder(int64_t account_id, int64_t folder_id) {
  Reap();
  auto folder = store::GetEmailFolderById(folder_id);
  if (!folder || folder->FolderEmailAccountId != account_id) return;
  (void)StartWatcher(account_id, *folder);
}

void IdleWatchers::RestartImapIdle(int64_t account_id) {
  // Nobody logged in here any more (a logout meanwhile): no watcher comes back.
  if (!store::GetKezUserByKezId(store::GetCurrentKezUserId())) return;
  log::Info("RestartImapIdle.Exec for ", account_id);
  StartForAccount(account_id);
}

void IdleWatchers::RestartAccount(int64_t account_id) {
  StopAccount(account_id);
  StartForAccount(account_id);
}

void IdleWatchers::StartForUser(int64_t kez_user_id) {
  log::Info("StartImapIdle.Exec for ", kez_user_id);
  auto accounts = store::GetEmailAccountsByKezUserId(kez_user_id, "");
  if (!accounts) return;
  bool reported = false;
  for (const auto& a : *accounts) {
    if (a.EmailAccountEnabled != 1) continue;
    auto settings = store::GetEmailSettingsByEmailAccountId(a.Id);
    if (!settings) continue;
    if (settings->IsAuthenticated != 1) {
      if (!reported) PushAuthenticationFailed(a);
      reported = true;
      continue;
    }
    log::Info("Starting imap idle for ", a.EmailAccountEmail, settings->IncomingUsername, settings->Id);
    StartForAccount(a.Id);
  }
}

void IdleWatchers::StopAll() {
  log::Info("DeleteAllEmailAccountImapIdleConnection.Exec");
  std::map<std::string, std::unique_ptr<Watcher>> gone;
  {
    std::lock_guard lk(mu_);
    gone.swap(watchers_);
  }
  for (auto& [key, w] : gone) {
    log::Info("DeleteEmailAccountImapIdleConnection.Exec for ", key);
    // The worker first: once the session says it stopped idling, no round of the watcher starts
    // new work.
    w->worker.request_stop();
    w->loop.request_stop();
  }
}

void IdleWatchers::StopAccount(int64_t account_id) {
  log::Info("DeleteEmailAccountImapIdleConnectionWithoutFolder.Exec for ", account_id);
  const std::string prefix = fmt::format("{}_", account_id);
  std::vector<std::unique_ptr<Watcher>> gone;
  {
    std::lock_guard lk(mu_);
    for (auto it = watchers_.begin(); it != watchers_.end();) {
      if (it->first.rfind(prefix, 0) == 0) {
        gone.push_back(std::move(it->second));
        it = watchers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& w : gone) {
    log::Info("DeleteEmailAccountImapIdleConnection.Exec for ", w->key);
    w->loop.request_stop();
    w->worker.request_stop();
  }
}

std::vector<std::string> IdleWatchers::Keys() {
  Reap();
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& [key, w] : watchers_)
    if (!w->finished) out.push_back(key);
  return out;
}

}  // namespace kez::sync
