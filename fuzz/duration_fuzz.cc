// Feeds arbitrary text to the parser of durations on the command line
// (unlock --for): it may not crash, hang or overflow silently; a duration it
// accepts has the sign that was written.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cmd/ks/duration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  vault::Result<std::chrono::nanoseconds> d = ks::ParseDuration(text);
  if (d.ok() && d->count() < 0 && !text.starts_with('-')) __builtin_trap();
  return 0;
}
