#include "internal/base/context.h"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace vault {
namespace {

// 1 when KS_TEST_TIME_SCALE is unset or not a positive number.
double timeScale() {
  const char* env = std::getenv("KS_TEST_TIME_SCALE");
  if (env == nullptr || *env == '\0') return 1;
  const std::string_view text(env);
  double scale = 0;
  auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), scale);
  if (ec != std::errc() || end != text.data() + text.size() || !(scale > 0)) {
    return 1;
  }
  return scale;
}

}  // namespace

std::chrono::steady_clock::duration ScaledLimit(
    std::chrono::steady_clock::duration shipped) {
  static const double scale = timeScale();
  if (scale == 1) return shipped;
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      shipped * scale);
}

}  // namespace vault
