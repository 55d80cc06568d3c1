// Unique identifiers: 20-character sortable ids, version-4 UUIDs and time-ordered 64-bit worker ids.
#pragma once
#include <cstdint>
#include <string>

namespace kez {

// 20 characters of 0-9a-v: 4 bytes of seconds, 3 of machine, 2 of process, 3 of counter,
// so ids made later sort after earlier ones.
std::string NewUniqueId();
// Lower-case version-4 UUID, "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
std::string NewUuid();
// Unique, non-zero, time-ordered within this process: milliseconds since 2020 in the high bits,
// a sequence and a random node in the low bits.
uint64_t NewWorkerId();

}  // namespace kez
