// Runs a step that must not deadlock. A step that hangs (a lock taken twice on one thread, two
// threads waiting on each other) can never be waited out and would hold the test program until
// CTest kills it: past the limit the program ends at once, naming the step. The limit is sized
// for a loaded machine (kLoadedWait): a step that ends returns at once.
#pragma once
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "support/loaded_wait.h"

namespace kez::testing {

template <class F>
void FinishesWithin(std::chrono::milliseconds limit, const char* step, F&& f) {
  std::packaged_task<void()> task(std::forward<F>(f));
  auto done = task.get_future();
  std::thread runner(std::move(task));
  if (done.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "DEADLOCK: \"%s\" did not finish within %lld ms\n", step,
                 static_cast<long long>(limit.count()));
    std::fflush(stderr);
    std::_Exit(3);
  }
  runner.join();
  done.get();  // rethrows what the step threw
}

}  // namespace kez::testing
