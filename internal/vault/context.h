// Context: the deadline an operation carries into every server call it
// makes. A default Context has no deadline.
#pragma once

#include <chrono>
#include <optional>

namespace vault {

struct Context {
  std::optional<std::chrono::steady_clock::time_point> deadline;

  static Context Background() { return {}; }
  static Context WithTimeout(std::chrono::steady_clock::duration d) {
    return {std::chrono::steady_clock::now() + d};
  }
};

}  // namespace vault
