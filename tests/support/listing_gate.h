// A loopback relay in front of an IMAP server (plain connections) whose LIST of every mailbox the
// test can shut for a while: the server then lists nothing, as at a folder sync that cannot list
// yet, and every other command passes as it came.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "support/held_proxy.h"

namespace kez::testing {

class ListingGate {
 public:
  explicit ListingGate(uint16_t upstream)
      : relay_(
            upstream, [this](std::string line) { return Command(std::move(line)); },
            [](std::string line) { return line; }) {}
  uint16_t port() const { return relay_.port(); }
  void Shut(bool shut) { shut_ = shut; }

 private:
  std::string Command(std::string line) const {
    const std::string every = " \"*\"\r\n";
    if (!shut_ || line.find(" LIST ") == std::string::npos || !line.ends_with(every)) return line;
    return line.substr(0, line.size() - every.size()) + " \"no such mailbox\"\r\n";
  }

  std::atomic<bool> shut_{false};
  HeldProxy relay_;
};

}  // namespace kez::testing
