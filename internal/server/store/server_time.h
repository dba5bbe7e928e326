// Server times: when a pushed version counts as received. Kept here so both
// backends assign them by one rule.
#pragma once

#include <cstddef>
#include <cstdint>

#include "internal/vault/records.h"
#include "internal/base/timestamp.h"

namespace server {

using Micros = int64_t;

// The wall clock in microseconds since the Unix epoch.
Micros NowMicros();

// The server time for a version whose JSON form takes jsonSize bytes, given
// the clock and the account's latest server time: the later of the clock
// and last + max(1 µs, 60 s × jsonSize / 28 MiB), rounded up.
//
// Clients pull from (their newest server time - 60 s). Spacing versions by
// their size makes any full 32 MiB reply span more than 60 s of server time,
// so a client's next pull always starts past where this one did, even when
// a device pushed a large import faster than the clock moved.
Micros NextServerTime(Micros clock, Micros last, size_t jsonSize);

// A new version as a backend stores it: v with its server time set by
// NextServerTime, and the size of its JSON form, which a pull adds up.
struct Stamped {
  vault::Version version;
  Micros serverTime = 0;
  size_t jsonSize = 0;
};
Stamped StampVersion(const vault::Version& v, Micros clock, Micros last);

// Conversions to and from the records' time (UTC; finer digits of t are
// dropped toward the past).
vault::Time TimeFromMicros(Micros us);
Micros MicrosFromTime(const vault::Time& t);

}  // namespace server
