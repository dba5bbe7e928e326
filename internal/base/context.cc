#include "internal/base/context.h"

namespace vault {

std::chrono::steady_clock::duration ScaledLimit(
    std::chrono::steady_clock::duration shipped, double scale) {
  if (scale == 1) return shipped;
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      shipped * scale);
}

}  // namespace vault
