// How a fuzz target states what must hold: it cannot report a failure, so a
// broken property ends the run, and libFuzzer keeps the input that broke it.
#pragma once

#include <cstdlib>

namespace fuzzing {

inline void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace fuzzing
