// Time: an instant with nanosecond resolution and the UTC offset it was
// written in. The zero value is 0001-01-01T00:00:00Z and means "no time set".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace vault {

class Time {
 public:
  Time() = default;

  // The wall clock in UTC at full resolution.
  static Time Now();
  // From seconds and nanoseconds since 1970-01-01T00:00:00Z, shown in
  // offsetSeconds east of UTC.
  static Time FromUnix(int64_t sec, int32_t nsec, int32_t offsetSeconds = 0);

  // RFC 3339 ("2006-01-02T15:04:05.999999999Z07:00"): any fraction of up to
  // nine digits, "Z" or a numeric offset, which is kept.
  static Result<Time> Parse(std::string_view text);

  // RFC 3339 with the fraction's trailing zeros dropped (none when zero),
  // "Z" for a zero offset, else +hh:mm / -hh:mm. The zero time is
  // 0001-01-01T00:00:00Z.
  std::string Format() const;
  // The same without any fraction of a second.
  std::string FormatSeconds() const;

  bool IsZero() const { return sec_ == 0 && nsec_ == 0; }
  int64_t UnixSeconds() const;
  int32_t Nanos() const { return nsec_; }
  int32_t OffsetSeconds() const { return offset_; }

  // The same instant moved by d nanoseconds (may be negative); the offset
  // is kept.
  Time AddNanos(int64_t d) const;

  // Compare instants; the offset plays no part.
  bool Before(const Time& o) const;
  bool After(const Time& o) const { return o.Before(*this); }
  bool Equal(const Time& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }

 private:
  std::string format(bool withFraction) const;
  int64_t sec_ = 0;   // seconds since 0001-01-01T00:00:00Z
  int32_t nsec_ = 0;  // 0..999999999
  int32_t offset_ = 0;
};

}  // namespace vault
