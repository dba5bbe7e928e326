#include "cmd/ks/duration.h"

#include <cstdint>
#include <limits>
#include <string>

namespace ks {
namespace {

using vault::Errorf;

struct unit {
  std::string_view name;
  int64_t nanos;
};
constexpr unit kUnits[] = {
    {"ns", 1},
    {"us", 1000},
    {"\xC2\xB5s", 1000},  // U+00B5 micro sign
    {"\xCE\xBCs", 1000},  // U+03BC Greek small letter mu
    {"ms", 1000000},
    {"s", 1000000000},
    {"m", 60LL * 1000000000},
    {"h", 3600LL * 1000000000},
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

vault::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const auto invalid = [&] {
    return Errorf("time: invalid duration %q", text);
  };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  // Summed as unsigned so that the most negative duration fits too.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  uint64_t total = 0;
  while (!s.empty()) {
    if (!isDigit(s[0]) && s[0] != '.') return invalid();
    uint64_t whole = 0;
    size_t i = 0;
    bool overflow = false;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      if (whole > (kLimit - 9) / 10) overflow = true;
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
    }
    const bool hadWhole = i > 0;
    uint64_t frac = 0;
    uint64_t scale = 1;
    bool hadFrac = false;
    if (i < s.size() && s[i] == '.') {
      for (++i; i < s.size() && isDigit(s[i]); ++i) {
        hadFrac = true;
        // Digits beyond what 64 bits hold cannot change nanoseconds.
        if (scale <= std::numeric_limits<uint64_t>::max() / 100) {
          frac = frac * 10 + static_cast<uint64_t>(s[i] - '0');
          scale *= 10;
        }
      }
    }
    if (!hadWhole && !hadFrac) return invalid();
    if (overflow) return invalid();
    s.remove_prefix(i);
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !isDigit(s[u])) ++u;
    if (u == 0) return Errorf("time: missing unit in duration %q", text);
    const std::string_view name = s.substr(0, u);
    s.remove_prefix(u);
    const unit* found = nullptr;
    for (const unit& k : kUnits) {
      if (k.name == name) found = &k;
    }
    if (found == nullptr) {
      return Errorf("time: unknown unit %q in duration %q", name, text);
    }
    const uint64_t per = static_cast<uint64_t>(found->nanos);
    if (whole > kLimit / per) return invalid();
    uint64_t v = whole * per;
    v += static_cast<uint64_t>(static_cast<long double>(frac) * per / scale);
    if (v > kLimit || total > kLimit - v) return invalid();
    total += v;
  }
  if (!negative && total > kLimit - 1) return invalid();
  const int64_t signedTotal =
      negative ? static_cast<int64_t>(0 - total) : static_cast<int64_t>(total);
  return std::chrono::nanoseconds(signedTotal);
}

}  // namespace ks
