// Identifier generators.
#include "util/ids.h"

#include <unistd.h>
#include <uuid/uuid.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "util/encoding.h"

namespace kez {

std::string NewUniqueId() {
  static const std::string machine = Md5(std::to_string(gethostid()) + std::to_string(RandomUint64())).substr(0, 3);
  static const uint16_t pid = static_cast<uint16_t>(getpid());
  static std::atomic<uint32_t> counter{static_cast<uint32_t>(RandomUint64())};
  uint32_t t = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  uint32_t c = counter.fetch_add(1);
  unsigned char id[12] = {
      static_cast<unsigned char>(t >> 24), static_cast<unsigned char>(t >> 16), static_cast<unsigned char>(t >> 8),
      static_cast<unsigned char>(t), static_cast<unsigned char>(machine[0]), static_cast<unsigned char>(machine[1]),
      static_cast<unsigned char>(machine[2]), static_cast<unsigned char>(pid >> 8), static_cast<unsigned char>(pid),
      static_cast<unsigned char>(c >> 16), static_cast<unsigned char>(c >> 8), static_cast<unsigned char>(c)};
  // base32hex without padding: 96 bits -> 20 characters (the last carries 1 bit of padding).
  static const char* enc = "0123456789abcdefghijklmnopqrstuv";
  std::string out;
  uint64_t acc = 0;
  int bits = 0;
  for (unsigned char b : id) {
    acc = acc << 8 | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += enc[(acc >> bits) & 31];
    }
  }
  if (bits > 0) out += enc[(acc << (5 - bits)) & 31];
  return out;
}

std::string NewUuid() {
  uuid_t u;
  uuid_generate_random(u);
  char buf[37];
  uuid_unparse_lower(u, buf);
  return buf;
}

uint64_t NewWorkerId() {
  static std::mutex mu;
  static uint64_t last_ms = 0;
  static uint64_t seq = 0;
  static const uint64_t node = (RandomUint64() & 0xff) | 1;  // odd, so an id is never zero
  constexpr uint64_t kEpochMs = 1577836800000ULL;  // 2020-01-01
  std::lock_guard lk(mu);
  uint64_t ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count()) - kEpochMs;
  if (ms <= last_ms) {
    ms = last_ms;
    if (++seq > 0x3fff) { ++ms; seq = 0; }
  } else {
    seq = 0;
  }
  last_ms = ms;
  return (ms << 22) | (seq << 8) | node;
}

}  // namespace kez
