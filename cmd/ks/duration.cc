#include "cmd/ks/duration.h"

#include <cstdint>
#include <limits>
#include <string>

namespace ks {
namespace {

using vault::Error;
using vault::Errorf;
using vault::Result;

struct unit {
  std::string_view name;
  uint64_t nanos;
};
constexpr unit kUnits[] = {
    {"ns", 1},
    {"us", 1000},
    {"\xC2\xB5s", 1000},  // U+00B5 micro sign
    {"\xCE\xBCs", 1000},  // U+03BC Greek small letter mu
    {"ms", 1000000},
    {"s", 1000000000},
    {"m", 60ULL * 1000000000},
    {"h", 3600ULL * 1000000000},
};

// Sums are kept unsigned, so that the most negative duration fits too.
constexpr uint64_t kLimit = uint64_t{1} << 63;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

Error invalid(std::string_view text) {
  return Errorf("time: invalid duration %q", text);
}

// A number with an optional fraction at the front of s, consumed:
// whole * scale + frac == the number * scale.
struct number {
  uint64_t whole = 0;
  uint64_t frac = 0;
  uint64_t scale = 1;
};
Result<number> takeNumber(std::string_view& s, std::string_view text) {
  number n;
  size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    if (n.whole > (kLimit - 9) / 10) return invalid(text);
    n.whole = n.whole * 10 + static_cast<uint64_t>(s[i] - '0');
  }
  bool digits = i > 0;
  if (i < s.size() && s[i] == '.') {
    for (++i; i < s.size() && isDigit(s[i]); ++i) {
      digits = true;
      // Digits beyond what 64 bits hold cannot change nanoseconds.
      if (n.scale <= std::numeric_limits<uint64_t>::max() / 100) {
        n.frac = n.frac * 10 + static_cast<uint64_t>(s[i] - '0');
        n.scale *= 10;
      }
    }
  }
  if (!digits) return invalid(text);
  s.remove_prefix(i);
  return n;
}

// One number and its unit at the front of s, consumed, in nanoseconds.
Result<uint64_t> takeComponent(std::string_view& s, std::string_view text) {
  Result<number> n = takeNumber(s, text);
  if (!n.ok()) return n.error();
  size_t u = 0;
  while (u < s.size() && s[u] != '.' && !isDigit(s[u])) ++u;
  if (u == 0) return Errorf("time: missing unit in duration %q", text);
  const std::string_view name = s.substr(0, u);
  s.remove_prefix(u);
  for (const unit& k : kUnits) {
    if (k.name != name) continue;
    if (n->whole > kLimit / k.nanos) return invalid(text);
    const uint64_t v = n->whole * k.nanos +
                       static_cast<uint64_t>(static_cast<long double>(n->frac) *
                                             k.nanos / n->scale);
    if (v > kLimit) return invalid(text);
    return v;
  }
  return Errorf("time: unknown unit %q in duration %q", name, text);
}

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid(text);
  uint64_t total = 0;
  while (!s.empty()) {
    if (!isDigit(s[0]) && s[0] != '.') return invalid(text);
    Result<uint64_t> v = takeComponent(s, text);
    if (!v.ok()) return v.error();
    if (total > kLimit - *v) return invalid(text);
    total += *v;
  }
  if (!negative && total > kLimit - 1) return invalid(text);
  return std::chrono::nanoseconds(negative ? static_cast<int64_t>(0 - total)
                                           : static_cast<int64_t>(total));
}

}  // namespace ks
