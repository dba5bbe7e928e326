#include "internal/server/store/server_time.h"

#include <time.h>

#include <algorithm>
#include <limits>

namespace server {
namespace {

constexpr Micros kMicrosPerSecond = 1'000'000;
constexpr uint64_t kSpacingWindow = 60 * kMicrosPerSecond;
constexpr uint64_t kSpacingBytes = 28u << 20;

Micros floorDiv(Micros a, Micros b) {
  Micros q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

Micros NowMicros() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<Micros>(ts.tv_sec) * kMicrosPerSecond + ts.tv_nsec / 1000;
}

Micros NextServerTime(Micros clock, Micros last, size_t jsonSize) {
  // A version is at most a few MiB (the push body limit), so the product
  // stays far below 2^64.
  const uint64_t spacing = std::max<uint64_t>(
      1, (kSpacingWindow * jsonSize + kSpacingBytes - 1) / kSpacingBytes);
  const Micros floor =
      last > std::numeric_limits<Micros>::max() - static_cast<Micros>(spacing)
          ? std::numeric_limits<Micros>::max()
          : last + static_cast<Micros>(spacing);
  return std::max(clock, floor);
}

Stamped StampVersion(const vault::Version& v, Micros clock, Micros last) {
  Stamped s;
  s.version = v;
  s.version.ServerTime = vault::Time();
  // The zero time's text stands in for the real one, which is not known
  // until the size is; the difference is added back below.
  const size_t withZeroTime = vault::ToJson(s.version).size();
  const size_t zeroTimeText = vault::Time().Format().size();
  s.serverTime = NextServerTime(clock, last, withZeroTime);
  s.version.ServerTime = TimeFromMicros(s.serverTime);
  s.jsonSize =
      withZeroTime - zeroTimeText + s.version.ServerTime.Format().size();
  return s;
}

vault::Time TimeFromMicros(Micros us) {
  const Micros sec = floorDiv(us, kMicrosPerSecond);
  const auto nsec = static_cast<int32_t>((us - sec * kMicrosPerSecond) * 1000);
  return vault::Time::FromUnix(sec, nsec);
}

Micros MicrosFromTime(const vault::Time& t) {
  const int64_t sec = t.UnixSeconds();
  constexpr int64_t kLimit =
      std::numeric_limits<Micros>::max() / kMicrosPerSecond - 1;
  if (sec > kLimit) return std::numeric_limits<Micros>::max();
  if (sec < -kLimit) return std::numeric_limits<Micros>::min();
  return sec * kMicrosPerSecond + t.Nanos() / 1000;
}

}  // namespace server
