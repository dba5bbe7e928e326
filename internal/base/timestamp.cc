#include "internal/base/timestamp.h"

#include <time.h>

#include <charconv>
#include <cstdlib>
#include <limits>

namespace vault {
namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kNanosPerSecond = 1000000000;
// Seconds from 0001-01-01T00:00:00Z, the zero time, to the Unix epoch.
constexpr int64_t kUnixToInternal = 719162 * kSecondsPerDay;
static_assert(kUnixToInternal == 62135596800);

// Times far outside the years anyone writes (only reachable through
// FromUnix or AddNanos with extreme arguments) stick at the ends of the
// range instead of wrapping around.
int64_t addSaturating(int64_t a, int64_t b) {
  int64_t r = 0;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? std::numeric_limits<int64_t>::max()
               : std::numeric_limits<int64_t>::min();
}

int64_t floorDiv(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Days from 1970-01-01 to y-m-d in the proleptic Gregorian calendar, for
// any year (Howard Hinnant's days_from_civil).
int64_t daysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int month;
  int day;
};

// The inverse of daysFromCivil.
Civil civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (month <= 2), month, day};
}

bool isLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int daysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30,
                                  31, 31, 30, 31, 30, 31};
  return month == 2 && isLeap(year) ? 29 : kDays[month - 1];
}

// Appends n in decimal, zero-padded to at least width digits.
void appendPadded(std::string& out, int64_t n, int width) {
  if (n < 0) {
    out += '-';
    // Negating INT64_MIN would overflow; go through the unsigned value.
    const uint64_t u = 0 - static_cast<uint64_t>(n);
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, u);
    for (int k = static_cast<int>(res.ptr - buf); k < width; ++k) out += '0';
    out.append(buf, res.ptr);
    return;
  }
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, n);
  for (int k = static_cast<int>(res.ptr - buf); k < width; ++k) out += '0';
  out.append(buf, res.ptr);
}

// Reads exactly n decimal digits at s[i]; -1 when they are not all digits.
int digits(std::string_view s, size_t i, size_t n) {
  if (s.size() < i + n) return -1;
  int v = 0;
  for (size_t k = i; k < i + n; ++k) {
    if (s[k] < '0' || s[k] > '9') return -1;
    v = v * 10 + (s[k] - '0');
  }
  return v;
}

Error parseError(std::string_view text, std::string_view why) {
  return Errorf("parsing time %q: %s", text, why);
}

}  // namespace

Time Time::Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return FromUnix(ts.tv_sec, static_cast<int32_t>(ts.tv_nsec));
}

Time Time::FromUnix(int64_t sec, int32_t nsec, int32_t offsetSeconds) {
  int64_t ns = nsec;
  sec = addSaturating(sec, floorDiv(ns, kNanosPerSecond));
  ns -= floorDiv(ns, kNanosPerSecond) * kNanosPerSecond;
  Time t;
  t.sec_ = addSaturating(sec, kUnixToInternal);
  t.nsec_ = static_cast<int32_t>(ns);
  t.offset_ = offsetSeconds;
  return t;
}

// The layout is fixed: 2006-01-02T15:04:05, an optional fraction of one or
// more digits (nanoseconds kept, further digits dropped), then Z or a
// +hh:mm / -hh:mm offset. RFC 3339 lets T and Z be written in lower case.
Result<Time> Time::Parse(std::string_view text) {
  const std::string_view s = text;
  const int year = digits(s, 0, 4);
  const int month = digits(s, 5, 2);
  const int day = digits(s, 8, 2);
  const int hour = digits(s, 11, 2);
  const int minute = digits(s, 14, 2);
  const int second = digits(s, 17, 2);
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 ||
      second < 0 || s[4] != '-' || s[7] != '-' ||
      (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':') {
    return parseError(text, "not in RFC 3339 form");
  }
  if (month < 1 || month > 12) return parseError(text, "month out of range");
  if (day < 1 || day > daysIn(month, year)) {
    return parseError(text, "day out of range");
  }
  if (hour > 23) return parseError(text, "hour out of range");
  if (minute > 59) return parseError(text, "minute out of range");
  if (second > 59) return parseError(text, "second out of range");

  size_t i = 19;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    size_t n = 0;
    for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++n) {
      if (n < 9) nanos = nanos * 10 + (s[i] - '0');
    }
    if (n < 1) return parseError(text, "bad fraction of a second");
    for (; n < 9; ++n) nanos *= 10;
  }

  int offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    const int oh = digits(s, i + 1, 2);
    const int om = digits(s, i + 4, 2);
    if (oh < 0 || om < 0 || s[i + 3] != ':') {
      return parseError(text, "not in RFC 3339 form");
    }
    if (oh > 23 || om > 59) return parseError(text, "offset out of range");
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return parseError(text, "not in RFC 3339 form");
  }
  if (i != s.size()) return parseError(text, "extra text after the time");

  const int64_t local = daysFromCivil(year, month, day) * kSecondsPerDay +
                        hour * 3600 + minute * 60 + second;
  Time t;
  t.sec_ = local - offset + kUnixToInternal;
  t.nsec_ = static_cast<int32_t>(nanos);
  t.offset_ = offset;
  return t;
}

std::string Time::Format() const { return format(true); }

std::string Time::FormatSeconds() const { return format(false); }

std::string Time::format(bool withFraction) const {
  // 128 bits, so that shifting by the offset cannot overflow at the ends of
  // the range.
  const __int128 local =
      static_cast<__int128>(sec_) + offset_ - kUnixToInternal;
  __int128 days = local / kSecondsPerDay;
  __int128 rem = local % kSecondsPerDay;
  if (rem < 0) {
    rem += kSecondsPerDay;
    --days;
  }
  const Civil c = civilFromDays(static_cast<int64_t>(days));
  const int64_t secOfDay = static_cast<int64_t>(rem);

  std::string out;
  out.reserve(40);
  appendPadded(out, c.year, 4);
  out += '-';
  appendPadded(out, c.month, 2);
  out += '-';
  appendPadded(out, c.day, 2);
  out += 'T';
  appendPadded(out, secOfDay / 3600, 2);
  out += ':';
  appendPadded(out, secOfDay / 60 % 60, 2);
  out += ':';
  appendPadded(out, secOfDay % 60, 2);
  if (withFraction && nsec_ != 0) {
    std::string frac;
    appendPadded(frac, nsec_, 9);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.';
    out += frac;
  }
  if (offset_ == 0) {
    out += 'Z';
  } else {
    const int64_t abs = offset_ < 0 ? -static_cast<int64_t>(offset_) : offset_;
    out += offset_ < 0 ? '-' : '+';
    appendPadded(out, abs / 3600, 2);
    out += ':';
    appendPadded(out, abs / 60 % 60, 2);
  }
  return out;
}

int64_t Time::UnixSeconds() const {
  return addSaturating(sec_, -kUnixToInternal);
}

Time Time::AddNanos(int64_t d) const {
  int64_t secs = d / kNanosPerSecond;
  int64_t ns = nsec_ + d % kNanosPerSecond;
  if (ns >= kNanosPerSecond) {
    ns -= kNanosPerSecond;
    ++secs;
  } else if (ns < 0) {
    ns += kNanosPerSecond;
    --secs;
  }
  Time t = *this;
  if (__builtin_add_overflow(sec_, secs, &t.sec_)) {
    // Stick at the end of the range, fraction included, so that moving
    // further out never appears to move back.
    const bool up = secs > 0;
    t.sec_ = up ? std::numeric_limits<int64_t>::max()
                : std::numeric_limits<int64_t>::min();
    ns = up ? kNanosPerSecond - 1 : 0;
  }
  t.nsec_ = static_cast<int32_t>(ns);
  return t;
}

bool Time::Before(const Time& o) const {
  return sec_ < o.sec_ || (sec_ == o.sec_ && nsec_ < o.nsec_);
}

}  // namespace vault
