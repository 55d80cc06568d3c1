// Push events and the process-wide hub that writes them to every connected websocket client:
// `Event`, `Publish`, `Subscriber`, `Leave` and the hub loop; the application owns the hub and
// runs its loop on a thread of its own.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "util/clock.h"

namespace kez::push {

// 0 = a client joined (and every event the rest of the program publishes), 1 = a client left.
enum EventType : int { kJoin = 0, kLeave = 1 };

struct Event {
  EventType Type = kJoin;
  std::string User;       // subscriber that joined or left; empty on program events
  int64_t Timestamp = 0;  // Unix seconds from NewEvent; 0 on program events
  // The JSON text of what clients receive (without the line feed), already in wire form;
  // program events get it from catalogue.h, join and leave events carry `""`.
  std::string Content;
};

// An event of that kind, user and content stamped with the current time.
Event NewEvent(EventType kind, std::string user, std::string content_json);

// One connected client as the hub sees it. Offer must never wait: it hands one wire frame to
// the client's own bounded send queue (drained by the connection's thread under a write
// deadline) and says false when the client cannot take it (queue full, connection gone).
class Client {
 public:
  virtual ~Client() = default;
  virtual bool Offer(std::shared_ptr<const std::string> frame) = 0;
  virtual void Close() = 0;
};

struct Subscriber {
  std::string Name;
  std::shared_ptr<Client> Conn;  // may be empty: such a subscriber is never written to
};

// The hub: one thread owns the subscriber list and the archive; other threads reach it only
// through its three bounded queues. It never waits on a client or on its own queues: join
// and leave events and dropped clients are handled in place, in order, before its next wait.
class Hub {
 public:
  static constexpr size_t kQueueCapacity = 10;
  static constexpr size_t kArchiveSize = 20;

  explicit Hub(std::shared_ptr<Clock> clock = Clock::System(), size_t capacity = kQueueCapacity);
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Each waits while its queue is full (never while the hub is stopped).
  void Publish(Event e);
  void Subscribe(Subscriber s);
  void Leave(std::string name);

  // The hub loop; returns only when the stop token is triggered.
  void Run(std::stop_token stop);

  // Snapshots for diagnostics and tests.
  std::vector<Event> Archive() const;
  std::vector<std::string> SubscriberNames() const;
  // Elements waiting on the three queues.
  size_t Pending();

 private:
  void HandleSubscribe(Subscriber s);
  void HandleEvent(const Event& e);
  void HandleLeave(const std::string& name);
  void Broadcast(const Event& e);
  void Remove(const std::string& name);

  std::shared_ptr<Clock> clock_;
  const size_t cap_;

  std::mutex mu_;  // guards the three queues
  std::condition_variable_any ready_, space_;
  std::deque<Event> publish_;
  std::deque<Subscriber> subscribe_;
  std::deque<std::string> unsubscribe_;
  unsigned turn_ = 0;

  mutable std::mutex state_mu_;  // the hub thread's own state; locked only for snapshots
  std::vector<Subscriber> subscribers_;
  std::deque<Event> archive_;
  std::deque<std::string> dropped_;  // names the hub itself removes, handled in place
};


}  // namespace kez::push
