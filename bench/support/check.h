// Ends a benchmark run at the first failed step, naming the step.
#pragma once

#include <cstdlib>
#include <iostream>
#include <utility>

#include "util/result.h"

namespace kez::bench {

inline void Check(const Status& s, const char* what) {
  if (!s) {
    std::cerr << what << ": " << s.error().message << "\n";
    std::exit(1);
  }
}

template <class T>
T Check(Result<T> r, const char* what) {
  if (!r) {
    std::cerr << what << ": " << r.error().message << "\n";
    std::exit(1);
  }
  return std::move(*r);
}

}  // namespace kez::bench
