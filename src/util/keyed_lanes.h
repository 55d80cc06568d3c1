// Work queued per key (a mail account) and run in order by at most a given number of threads of
// that key. The threads come from the owner and end once their key has nothing waiting, so a
// key that is no longer used (an account removed) keeps no thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace kez {

class KeyedLanes {
 public:
  // Runs a lane's drainer on a thread of the owner's; throws when no thread can be started.
  using Start = std::function<void(std::function<void()> drainer)>;
  explicit KeyedLanes(Start start);
  KeyedLanes(const KeyedLanes&) = delete;
  KeyedLanes& operator=(const KeyedLanes&) = delete;

  // Queues `work` for `key` and starts a drainer when fewer than `limit` (at least one) drain
  // the key now. A drainer counts from its start until its thread ends, however it ends: when
  // no thread can be started the work stays queued for the key's next drainer, and a work that
  // throws (anything) is logged and the drainer goes on. False once closed (`work` not queued).
  bool Run(int64_t key, size_t limit, std::function<void()> work);
  // Drops the waiting work and refuses more; drainers end after the work they run now.
  void Close();
  // Keys with a drainer or waiting work.
  size_t Keys();

 private:
  struct State;
  struct Drainer;
  std::shared_ptr<State> state_;
  Start start_;
};

}  // namespace kez
