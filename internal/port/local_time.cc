#include "internal/port/local_time.h"

#include <time.h>

#include <cstdint>

namespace vault {

Time InLocalZone(const Time& t) {
  const time_t secs = static_cast<time_t>(t.UnixSeconds());
  struct tm local;
#ifdef _WIN32
  // localtime_s gives no offset; the difference to the same fields read as
  // UTC is it.
  if (localtime_s(&local, &secs) != 0) return t;
  const int32_t offset = static_cast<int32_t>(_mkgmtime(&local) - secs);
#else
  if (localtime_r(&secs, &local) == nullptr) return t;
  const int32_t offset = static_cast<int32_t>(local.tm_gmtoff);
#endif
  return Time::FromUnix(t.UnixSeconds(), t.Nanos(), offset);
}

}  // namespace vault
