// In-memory cookie sessions: a store of sessions keyed by a random id carried in an HttpOnly,
// SameSite=Strict cookie, a collector that drops sessions unused for the configured age, and a
// cap on their number. A session joins the store only once something is stored in it.
#pragma once
#include <any>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "util/clock.h"

namespace kez::http {

// The web-session key of the login-token record that the login stores and the access-token
// filter reads.
inline constexpr const char* kCurrentAccessTokenKey = "CurrentAccessToken";
// The web-session key of a user's remembered passphrase: "passphrase_" followed by the one
// character whose code point is the user's service id (UTF-8), not its decimal digits.
std::string PassphraseSessionKey(int64_t kez_user_id);

class Session {
 public:
  explicit Session(std::string id) : id_(std::move(id)) {}
  const std::string& Id() const { return id_; }

  // The first value stored in a session that is not kept yet puts it in the store (and its
  // cookie on the answer).
  void Set(const std::string& key, std::any value);
  // The value under key, or none (also when it holds another type).
  template <class T>
  std::optional<T> Get(const std::string& key) const {
    std::lock_guard lk(mu_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    if (const T* v = std::any_cast<T>(&it->second)) return *v;
    return std::nullopt;
  }
  bool Has(const std::string& key) const;
  void Delete(const std::string& key);

 private:
  friend class SessionStore;
  const std::string id_;
  mutable std::mutex mu_;
  std::map<std::string, std::any> values_;
  std::function<void()> on_first_value_;  // set while the session is not kept yet
  int64_t last_used_ = 0;  // Unix seconds, guarded by the store's lock
};

class SessionStore {
 public:
  static constexpr size_t kDefaultMaxSessions = 10000;
  SessionStore(std::string cookie_name, int64_t max_idle_seconds, std::shared_ptr<Clock> clock = Clock::System(),
               size_t max_sessions = kDefaultMaxSessions);
  ~SessionStore();

  const std::string& CookieName() const { return cookie_name_; }
  // The session of that id when it exists, marked as used now.
  std::shared_ptr<Session> Find(const std::string& id);
  // A new session with a fresh random id, kept at once; null when the secure random source fails.
  std::shared_ptr<Session> Create();
  // A new session with a fresh random id that the store keeps only once a value is stored in
  // it; `on_kept` runs then (it sets the cookie). Null when the random source fails.
  std::shared_ptr<Session> CreateUnkept(std::function<void(const Session&)> on_kept);
  // Whether the session of that id exists and holds a login (an access-token check passed in it
  // and no logout removed it since); counts as a use of the session.
  bool HoldsLogin(const std::string& id) const;
  // Removes the key from every session (a logout ends the login in every browser, not only in
  // the one that asked).
  void DeleteFromAll(const std::string& key);
  // Drops sessions unused for longer than the maximum age; returns how many went.
  size_t Collect();
  size_t Count() const;
  // Runs Collect every `every` on a thread of its own until the store is destroyed.
  void StartCollector(std::chrono::milliseconds every);
  // The Set-Cookie value for a session.
  std::string CookieFor(const Session& s) const;

 private:
  const std::string cookie_name_;
  const int64_t max_idle_;
  std::shared_ptr<Clock> clock_;
  mutable std::mutex mu_;
  const size_t max_sessions_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;

  std::shared_ptr<Session> NewSession();
  // Keeps the session, first making room at the cap: the session unused longest goes, one
  // without a login before any with one. Called with mu_ held.
  void KeepLocked(std::shared_ptr<Session> s);
  std::jthread collector_;
};

}  // namespace kez::http
