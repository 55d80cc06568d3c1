// Newly downloaded bodies made ready for their first opening. Sanitising a large HTML body is
// mostly the HTML parse (about 50 ms for 1 MB), which an opening would otherwise pay in front of
// the reader. A body the download pass stored for the first page of a folder is sanitised in the
// background once its file has settled, and kept exactly as its opening would keep it; the
// opening then reads the kept body. What is made is what a fresh sanitising would give: the same
// identity, owner, kind of body and attachment addresses decide whether an opening uses it.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "mailbox/operation_frame.h"
#include "util/clock.h"
#include "util/result.h"

namespace kez::mailbox {

// HTML bodies smaller than this are left to their opening: they sanitise in a few milliseconds,
// and keeping them would only grow the store.
inline constexpr uint64_t kPreparedBodyMinBytes = 32 * 1024;

enum class BodyPrepared {
  kKept,         // sanitised and kept
  kNotNeeded,    // no HTML body file, an encrypted message, a small body, or none stored
  kNotSettled,   // the file changed moments ago: it cannot be kept yet
};

// Sanitises and keeps the HTML body of the account's message `message_id` (its content record)
// as its opening would. The owner is the account's user.
Result<BodyPrepared> PrepareSafeBody(int64_t account_id, const std::string& message_id,
                                     std::shared_ptr<Clock> clock = Clock::System());

// The background queue of bodies to prepare, on one owned thread. Queuing never waits: beyond
// `max_waiting` bodies waiting, a new one is left to its opening.
class BodyPreparation {
 public:
  explicit BodyPreparation(size_t max_waiting = 200);
  BodyPreparation(const BodyPreparation&) = delete;
  BodyPreparation& operator=(const BodyPreparation&) = delete;

  // Prepares the body a little after its file can be kept; a body still unsettled then is
  // looked at again, a few times at most.
  void Queue(int64_t account_id, const std::string& message_id);
  // Bodies waiting now.
  size_t Waiting();
  // Drops what is waiting and ends the thread after the body being prepared now.
  void Stop();

 private:
  void Schedule(int64_t account_id, const std::string& message_id, int attempt);

  const size_t max_waiting_;
  DelayedTasks tasks_;
};

}  // namespace kez::mailbox
