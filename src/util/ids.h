// Unique identifiers: 20-character sortable ids, version-4 and version-1 UUIDs and time-ordered
// 64-bit worker ids.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "util/clock.h"

namespace kez {

// 20 characters of 0-9a-v: 4 bytes of seconds, 3 of machine, 2 of process, 3 of a counter that
// starts at zero each second, so an id made later sorts after every earlier id of the same
// generator. A clock that steps back does not break the order: the generator stays on the latest
// second it has used until the clock passes it.
class UniqueIdGenerator {
 public:
  explicit UniqueIdGenerator(std::shared_ptr<Clock> clock);
  std::string Next();

 private:
  std::shared_ptr<Clock> clock_;
  unsigned char machine_[3];  // random per generator, so two generators never meet
  uint16_t pid_;
  std::mutex mu_;
  uint32_t second_ = 0;
  uint32_t count_ = 0;
};

// The next id of the process-wide generator on the system clock.
std::string NewUniqueId();
// Lower-case version-4 UUID, "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
std::string NewUuid();
// Lower-case time-based (version 1) UUID, "xxxxxxxx-xxxx-1xxx-yxxx-xxxxxxxxxxxx".
std::string NewTimeUuid();
// Unique, non-zero, time-ordered within this process: milliseconds since 2020 in the high bits,
// a sequence and a random node in the low bits.
uint64_t NewWorkerId();

}  // namespace kez
