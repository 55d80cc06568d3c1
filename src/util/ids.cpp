// Identifier generators.
#include "util/ids.h"

#include <unistd.h>
#include <uuid/uuid.h>

#include <chrono>
#include <cstdlib>

#include "util/encoding.h"
#include "util/log.h"

namespace kez {
namespace {

// Seeds that every id depends on. Without the system's random source no id could be told from
// another process's, so the process stops rather than hand out ids that may collide.
std::string SeedBytes(size_t n) {
  auto bytes = RandomBytes(n);
  if (!bytes) {
    log::Emergency("[ids] cannot seed the id generators:", bytes.error().message);
    std::abort();
  }
  return *bytes;
}

constexpr uint32_t kCounterLimit = 1u << 24;  // three bytes of counter

}  // namespace

UniqueIdGenerator::UniqueIdGenerator(std::shared_ptr<Clock> clock)
    : clock_(std::move(clock)), pid_(static_cast<uint16_t>(::getpid())) {
  std::string m = Md5(std::to_string(::gethostid()) + SeedBytes(8));
  for (int i = 0; i < 3; ++i) machine_[i] = static_cast<unsigned char>(m[i]);
}

std::string UniqueIdGenerator::Next() {
  uint32_t t, c;
  {
    uint32_t now = static_cast<uint32_t>(clock_->UnixSeconds());
    std::lock_guard lk(mu_);
    if (now > second_) {
      second_ = now;
      count_ = 0;
    } else if (count_ == kCounterLimit) {
      ++second_;  // a second's counter is used up: borrow the next second
      count_ = 0;
    }
    t = second_;
    c = count_++;
  }
  unsigned char id[12] = {
      static_cast<unsigned char>(t >> 24), static_cast<unsigned char>(t >> 16), static_cast<unsigned char>(t >> 8),
      static_cast<unsigned char>(t),       machine_[0],                         machine_[1],
      machine_[2],                         static_cast<unsigned char>(pid_ >> 8), static_cast<unsigned char>(pid_),
      static_cast<unsigned char>(c >> 16), static_cast<unsigned char>(c >> 8),  static_cast<unsigned char>(c)};
  // base32hex without padding: 96 bits -> 20 characters (the last carries 1 bit of padding). Its
  // alphabet is in ASCII order, so the texts sort as the bytes do.
  static const char* enc = "0123456789abcdefghijklmnopqrstuv";
  std::string out;
  out.reserve(20);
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

std::string NewUniqueId() {
  static UniqueIdGenerator generator(Clock::System());
  return generator.Next();
}

namespace {
std::string UuidText(void (*generate)(uuid_t)) {
  uuid_t u;
  generate(u);
  char buf[37];
  uuid_unparse_lower(u, buf);
  return buf;
}
}  // namespace

std::string NewUuid() { return UuidText(uuid_generate_random); }

std::string NewTimeUuid() { return UuidText(uuid_generate_time); }

uint64_t NewWorkerId() {
  static std::mutex mu;
  static uint64_t last_ms = 0;
  static uint64_t seq = 0;
  static const uint64_t node = static_cast<unsigned char>(SeedBytes(1)[0]) | 1u;  // odd, so an id is never zero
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
