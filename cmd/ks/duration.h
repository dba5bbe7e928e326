// Durations as people write them on command lines: "15m", "1h30m", "90s",
// "1.5h" (Go's time.ParseDuration syntax and messages).
#pragma once

#include <chrono>
#include <string_view>

#include "internal/base/error.h"

namespace ks {

// A sequence of decimal numbers, each with an optional fraction and a unit
// (ns, us, µs, ms, s, m, h), with an optional sign in front; "0" alone needs
// no unit. Errors: `time: invalid duration "x"`, `time: missing unit in
// duration "x"`, `time: unknown unit "u" in duration "x"`.
vault::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace ks
