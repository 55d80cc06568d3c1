// A loopback relay in front of an IMAP server (plain connections) that spells one mailbox's name
// as a server that keeps names as they were given does, outside modified UTF-7: the name the
// server behind it lists (`wire`) reaches the client as `raw` (a bare "&"), and the client's
// `raw` reaches the server as `wire`; the client's `wire`, which such a server reads as it
// stands, names no mailbox there. Everything else passes as it came. The test may have it spell
// the name validly from then on (in modified UTF-7, as the server behind it does).
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "support/held_proxy.h"

namespace kez::testing {

class RawNameRelay {
 public:
  RawNameRelay(uint16_t upstream, std::string raw, std::string wire)
      : raw_(std::move(raw)),
        wire_(std::move(wire)),
        relay_(
            upstream, [this](std::string line) { return Command(std::move(line)); },
            [this](std::string line) { return Answer(std::move(line)); }) {}
  uint16_t port() const { return relay_.port(); }
  void SpellAsTheServerBehind() { as_behind_ = true; }

 private:
  static std::string Quoted(const std::string& s) { return "\"" + s + "\""; }
  static void Replace(std::string& line, const std::string& from, const std::string& to) {
    for (size_t at = line.find(from); at != std::string::npos; at = line.find(from, at + to.size()))
      line.replace(at, from.size(), to);
  }
  std::string Command(std::string line) const {
    if (as_behind_) return line;
    Replace(line, Quoted(wire_), Quoted(wire_ + "-none"));
    Replace(line, Quoted(raw_), Quoted(wire_));
    return line;
  }
  // The name in a LIST, LSUB or STATUS answer, quoted or an atom.
  std::string Answer(std::string line) const {
    if (as_behind_) return line;
    if (line.rfind("* LIST ", 0) != 0 && line.rfind("* LSUB ", 0) != 0 && line.rfind("* STATUS ", 0) != 0) return line;
    Replace(line, Quoted(wire_), Quoted(raw_));
    Replace(line, " " + wire_ + "\r\n", " " + Quoted(raw_) + "\r\n");
    Replace(line, " " + wire_ + " (", " " + Quoted(raw_) + " (");
    return line;
  }

  std::string raw_, wire_;
  std::atomic<bool> as_behind_{false};
  HeldProxy relay_;
};

}  // namespace kez::testing
