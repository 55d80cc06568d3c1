// The push hub loop: subscriber list, archive and the fan-out of each event's wire frame.
#include "push/hub.h"

#include <algorithm>
#include <optional>
#include <thread>

#include "util/log.h"

namespace kez::push {

namespace {
const char* const kEmptyContent = "\"\"";
// Clients that come and go in a loop must not fill the log: a few lines, then a count.
log::RateLimit g_join_lines(5, std::chrono::seconds(10));
log::RateLimit g_leave_lines(5, std::chrono::seconds(10));
}

// Stamps from the system clock. The hub's own join and leave events are built in place with clock_
// instead, so a clock passed to the constructor governs them.
Event NewEvent(EventType kind, std::string user, std::string content_json) {
  return Event{kind, std::move(user), Clock::System()->UnixSeconds(), std::move(content_json)};
}

// A capacity of 0 becomes 1: with 0 the test size() < cap_ could not hold, and every producer
// would wait forever.
Hub::Hub(std::shared_ptr<Clock> clock, size_t capacity) : clock_(std::move(clock)), cap_(capacity ? capacity : 1) {}

// Not for use on the hub thread: only Run empties the queue, so a wait for space there would never
// end. The same holds for Subscribe and Leave.
void Hub::Publish(Event e) {
  std::unique_lock lk(mu_);
  space_.wait(lk, [&] { return publish_.size() < cap_; });
  publish_.push_back(std::move(e));
  ready_.notify_one();
}

void Hub::Subscribe(Subscriber s) {
  std::unique_lock lk(mu_);
  space_.wait(lk, [&] { return subscribe_.size() < cap_; });
  subscribe_.push_back(std::move(s));
  ready_.notify_one();
}

void Hub::Leave(std::string name) {
  std::unique_lock lk(mu_);
  space_.wait(lk, [&] { return unsubscribe_.size() < cap_; });
  unsubscribe_.push_back(std::move(name));
  ready_.notify_one();
}

void Hub::Run(std::stop_token stop) {
  while (true) {
    std::optional<Subscriber> sub;
    std::optional<Event> ev;
    std::optional<std::string> gone;
    {
      std::unique_lock lk(mu_);
      // The wait gives false only when a stop is requested and all three queues are empty, so
      // entries already queued are still handled before the loop returns.
      if (!ready_.wait(lk, stop, [&] { return !publish_.empty() || !subscribe_.empty() || !unsubscribe_.empty(); })) {
        return;
      }
      // No priority among the queues: take from the first non-empty one after the last served.
      for (unsigned i = 0; i < 3 && !sub && !ev && !gone; ++i) {
        // After a subscription is served turn_ is 1, so the next pass looks at publish, leave,
        // then subscribe. After a leave it is 3, which the modulo brings back to 0.
        unsigned q = (turn_ + i) % 3;
        if (q == 0 && !subscribe_.empty()) {
          sub = std::move(subscribe_.front());
          subscribe_.pop_front();
        } else if (q == 1 && !publish_.empty()) {
          ev = std::move(publish_.front());
          publish_.pop_front();
        } else if (q == 2 && !unsubscribe_.empty()) {
          gone = std::move(unsubscribe_.front());
          unsubscribe_.pop_front();
        }
        if (sub || ev || gone) turn_ = q + 1;
      }
      // Producers of all three queues wait on space_, so waking just one could pick a producer
      // whose own queue is still full.
      space_.notify_all();
    }
    // At most one of the three is set per pass. It is handled after mu_ is released, so producers
    // can queue more meanwhile.
    if (sub) HandleSubscribe(std::move(*sub));
    if (ev) HandleEvent(*ev);
    if (gone) HandleLeave(*gone);
    // Clients dropped while writing are removed, closed and announced before the next wait.
    while (true) {
      std::string name;
      {
        // The lock ends with this block because HandleLeave takes state_mu_ itself. Its leave
        // event can add further names, hence the loop until the list is empty.
        std::lock_guard lk(state_mu_);
        if (dropped_.empty()) break;
        name = std::move(dropped_.front());
        dropped_.pop_front();
      }
      HandleLeave(name);
    }
  }
}

void Hub::HandleSubscribe(Subscriber s) {
  bool exists;
  {
    std::lock_guard lk(state_mu_);
    exists = std::any_of(subscribers_.begin(), subscribers_.end(), [&](const Subscriber& x) { return x.Name == s.Name; });
    // Added before the join event goes out, so the newcomer receives its own join. A name already
    // listed keeps its present entry and connection, and no event is sent.
    if (!exists) subscribers_.push_back(s);
  }
  if (exists) {
    log::Info("Old user rejoined websocket");
    return;
  }
  HandleEvent(Event{kJoin, s.Name, clock_->UnixSeconds(), kEmptyContent});
  log::EmitLimited(g_join_lines, log::kInformational, "New Client joined  Websocket.");
}

void Hub::HandleEvent(const Event& e) {
  Broadcast(e);
  std::lock_guard lk(state_mu_);
  // With 20 events held, the 21st pushes out the oldest.
  if (archive_.size() >= kArchiveSize) archive_.pop_front();
  archive_.push_back(e);
}

void Hub::HandleLeave(const std::string& name) {
  std::shared_ptr<Client> conn;
  {
    std::lock_guard lk(state_mu_);
    auto it = std::find_if(subscribers_.begin(), subscribers_.end(), [&](const Subscriber& x) { return x.Name == name; });
    // An unknown name ends here without an event, so a client the hub has already dropped can
    // still call Leave without being announced twice.
    if (it == subscribers_.end()) return;
    // This copy keeps the client alive after the erase, so Close can run outside the lock.
    conn = it->Conn;
    subscribers_.erase(it);
  }
  if (conn) {
    conn->Close();
    log::EmitLimited(g_leave_lines, log::kInformational, "WebSocket closed: " + name);
  }
  HandleEvent(Event{kLeave, name, clock_->UnixSeconds(), kEmptyContent});
}

void Hub::Broadcast(const Event& e) {
  auto frame = std::make_shared<const std::string>(e.Content + "\n");
  std::vector<Subscriber> list;
  {
    std::lock_guard lk(state_mu_);
    // Offer is called on a copy of the list, so state_mu_ is not held while client code runs.
    list = subscribers_;
  }
  std::vector<std::string> failed;
  for (const auto& s : list) {
    if (!s.Conn) continue;
    if (!s.Conn->Offer(frame)) failed.push_back(s.Name);
  }
  if (failed.empty()) return;
  std::lock_guard lk(state_mu_);
  for (auto& n : failed) {
    // Failed clients are queued rather than removed here, as their leave events would call
    // Broadcast recursively. If A and B both fail, the leave of A is offered to B again, and this
    // check keeps B from being queued twice.
    if (std::find(dropped_.begin(), dropped_.end(), n) == dropped_.end()) dropped_.push_back(std::move(n));
  }
}

std::vector<Event> Hub::Archive() const {
  std::lock_guard lk(state_mu_);
  return {archive_.begin(), archive_.end()};
}

std::vector<std::string> Hub::SubscriberNames() const {
  std::lock_guard lk(state_mu_);
  std::vector<std::string> out;
  for (const auto& s : subscribers_) out.push_back(s.Name);
  return out;
}

// Leaves out the entry Run has already taken and is handling, and the names in dropped_, so 0 does
// not mean the hub is idle.
size_t Hub::Pending() {
  std::lock_guard lk(mu_);
  return publish_.size() + subscribe_.size() + unsubscribe_.size();
}

}  // namespace kez::push
