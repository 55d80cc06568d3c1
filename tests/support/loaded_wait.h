// How long a test waits for the program's own signal (a row, a log line counted from the step's
// own mark, a push, a count the code under test keeps), and the poll that waits for it.
#pragma once
#include <chrono>
#include <functional>
#include <thread>

namespace kez::testing {

// Sized for a machine loaded at twice its cores beside a busy loop per core, where a step that
// takes a fraction of a second alone has taken forty. A wait ends on its signal, so a passing
// test never waits this long; a fixed deadline shorter than this measures the machine.
inline constexpr std::chrono::seconds kLoadedWait{120};

// Polls `done` until it holds (true) or `limit` has passed (false).
inline bool WaitForSignal(const std::function<bool()>& done, std::chrono::milliseconds limit = kLoadedWait,
                          std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace kez::testing
