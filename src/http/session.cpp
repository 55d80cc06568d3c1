// In-memory cookie sessions and their collector.
#include "http/session.h"

#include <condition_variable>
#include <vector>

#include "util/encoding.h"
#include "util/log.h"
#include "util/text.h"

namespace kez::http {

// Hands out cookie sessions and forgets them again by age or by number. A session from
// CreateUnkept carries a callback that its first Set fires: KeepLocked puts it in the store,
// perhaps evicting another, and then on_kept runs. Find and HoldsLogin refresh the last-use time
// that eviction and Collect compare. KeepLocked takes session locks while holding the store's, so
// code holding a session's lock must not take the store's.
std::string PassphraseSessionKey(int64_t kez_user_id) {
  // Ids that are no Unicode scalar value share the replacement character, as a text
  // conversion of such a code point would give.
  uint32_t cp = 0xFFFD;
  if (kez_user_id >= 0 && kez_user_id <= 0x10FFFF && !(kez_user_id >= 0xD800 && kez_user_id <= 0xDFFF)) {
    cp = static_cast<uint32_t>(kez_user_id);
  }
  std::string key = "passphrase_";
  // Id 65 gives "passphrase_A"; -1 and 0xD800 both end in U+FFFD and so share one key.
  AppendUtf8(key, cp);
  return key;
}

void Session::Set(const std::string& key, std::any value) {
  std::function<void()> keep;
  {
    std::lock_guard lk(mu_);
    values_[key] = std::move(value);
    keep = std::move(on_first_value_);
    // A moved-from std::function has no guaranteed state, so it is cleared by hand; the callback
    // then runs once even when two threads call Set.
    on_first_value_ = nullptr;
  }
  if (keep) keep();
}

bool Session::Has(const std::string& key) const {
  std::lock_guard lk(mu_);
  return values_.count(key) > 0;
}

void Session::Delete(const std::string& key) {
  std::lock_guard lk(mu_);
  values_.erase(key);
}

// A cap of 0 becomes 1: with 0 the loop in KeepLocked would go on with an empty map and erase
// end().
SessionStore::SessionStore(std::string cookie_name, int64_t max_idle_seconds, std::shared_ptr<Clock> clock,
                           size_t max_sessions)
    : cookie_name_(std::move(cookie_name)),
      max_idle_(max_idle_seconds),
      clock_(std::move(clock)),
      max_sessions_(max_sessions ? max_sessions : 1) {}

SessionStore::~SessionStore() {
  collector_.request_stop();
  if (collector_.joinable()) collector_.join();
}

std::shared_ptr<Session> SessionStore::Find(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return nullptr;
  it->second->last_used_ = clock_->UnixSeconds();
  return it->second;
}

std::shared_ptr<Session> SessionStore::NewSession() {
  // 32 random bytes as hex: the id is the only thing that ties a browser to a session.
  auto bytes = RandomBytes(32);
  if (!bytes) {
    log::Error("[SessionStore] no session id:", bytes.error().message);
    return nullptr;
  }
  return std::make_shared<Session>(HexEncode(*bytes));
}

void SessionStore::KeepLocked(std::shared_ptr<Session> s) {
  while (sessions_.size() >= max_sessions_) {
    auto victim = sessions_.end();
    bool victim_has_login = true;
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      bool has_login = it->second->Has(kCurrentAccessTokenKey);
      // A session without a login goes first, then the one used longest ago: login at 100, none at
      // 500, none at 300 picks 300.
      if (victim == sessions_.end() || (victim_has_login && !has_login) ||
          (has_login == victim_has_login && it->second->last_used_ < victim->second->last_used_)) {
        victim = it;
        victim_has_login = has_login;
      }
    }
    sessions_.erase(victim);
  }
  // A session not kept until now still has last use 0, and the next Collect would drop it without
  // this stamp.
  s->last_used_ = clock_->UnixSeconds();
  sessions_[s->Id()] = std::move(s);
}

std::shared_ptr<Session> SessionStore::Create() {
  auto s = NewSession();
  if (!s) return nullptr;
  std::lock_guard lk(mu_);
  KeepLocked(s);
  return s;
}

std::shared_ptr<Session> SessionStore::CreateUnkept(std::function<void(const Session&)> on_kept) {
  auto s = NewSession();
  if (!s) return nullptr;
  // A shared pointer in the callback would make the session own itself and never be freed.
  std::weak_ptr<Session> weak = s;
  s->on_first_value_ = [this, weak, on_kept = std::move(on_kept)] {
    auto kept = weak.lock();
    if (!kept) return;
    {
      std::lock_guard lk(mu_);
      KeepLocked(kept);
    }
    // Runs with the store's lock released, so the callback may call the store.
    if (on_kept) on_kept(*kept);
  };
  return s;
}

void SessionStore::DeleteFromAll(const std::string& key) {
  std::vector<std::shared_ptr<Session>> all;
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, s] : sessions_) all.push_back(s);
  }
  // Each session's own lock is taken outside the store's, as everywhere else.
  for (const auto& s : all) s->Delete(key);
}

bool SessionStore::HoldsLogin(const std::string& id) const {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return false;
    s = it->second;
    // An open push channel keeps its session in use, so the collector leaves it.
    s->last_used_ = clock_->UnixSeconds();
  }
  return s->Has(kCurrentAccessTokenKey);
}

size_t SessionStore::Collect() {
  std::lock_guard lk(mu_);
  int64_t now = clock_->UnixSeconds();
  size_t gone = 0;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    // With a maximum of 3600, a session last used at 1000 stays at 4600 and goes at 4601.
    if (it->second->last_used_ + max_idle_ < now) {
      it = sessions_.erase(it);
      ++gone;
    } else {
      ++it;
    }
  }
  return gone;
}

size_t SessionStore::Count() const {
  std::lock_guard lk(mu_);
  return sessions_.size();
}

void SessionStore::StartCollector(std::chrono::milliseconds every) {
  collector_ = std::jthread([this, every](std::stop_token st) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lk(m);
    // Nothing notifies cv, so this is a sleep that a stop request cuts short; it returns false for
    // timeout and stop alike, hence the check before Collect.
    while (!cv.wait_for(lk, st, every, [] { return false; })) {
      if (st.stop_requested()) return;
      Collect();
    }
  });
}

std::string SessionStore::CookieFor(const Session& s) const {
  return cookie_name_ + "=" + s.Id() + "; Path=/; HttpOnly; SameSite=Strict";
}

}  // namespace kez::http
