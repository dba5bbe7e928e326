#include "internal/server/store/server_time.h"

#include <gtest/gtest.h>

namespace server {
namespace {

TEST(NextServerTime, LaterOfClockAndSpacedLast) {
  constexpr size_t k28MiB = 28u << 20;
  struct Case {
    Micros clock;
    Micros last;
    size_t size;
    Micros want;
  };
  const Case cases[] = {
      {1000, 0, 100, 1000},        // the clock, when ahead
      {1000, 1000, 0, 1001},       // at least a microsecond later
      {1000, 1000, 100, 1205},     // 60 s x 100 / 28 MiB, rounded up
      {1000, 5000, 0, 5001},       // a clock behind the last time
      {0, 0, k28MiB, 60'000'000},  // 28 MiB spans a minute
      {0, 0, k28MiB / 2, 30'000'000},
      {0, 0, k28MiB / 2 + 1, 30'000'003},  // rounded up
      {90'000'000, 0, k28MiB, 90'000'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.clock << " " << c.last << " " << c.size);
    EXPECT_EQ(NextServerTime(c.clock, c.last, c.size), c.want);
  }
}

TEST(NextServerTime, FullPullSpansMoreThanAMinute) {
  // Versions of the largest size a push takes (1 MiB blob: about 1.4 MiB
  // of JSON) pushed at one instant: any run that fills a 32 MiB reply
  // spans more than 60 s, so the next pull starts past this one.
  const size_t size = 1'398'200;
  const size_t perReply = (32u << 20) / size;
  Micros t = 0;
  const Micros first = NextServerTime(0, 0, size);
  for (size_t i = 0; i < perReply; ++i) t = NextServerTime(0, i ? t : 0, size);
  EXPECT_GT(t - first, 60'000'000);
}

TEST(StampVersion, SizeIsTheStoredJson) {
  vault::Version v;
  v.EntryID = "0123456789abcdef01234567";
  v.N = 3;
  v.Blob = std::string(40, 'b');
  v.ServerTime = vault::Time::FromUnix(99, 0);  // replaced
  for (Micros clock : {Micros{0}, Micros{1'700'000'000'000'000},
                       Micros{1'700'000'000'123'456}}) {
    const Stamped s = StampVersion(v, clock, clock - 60'000'000);
    EXPECT_EQ(s.serverTime, clock);
    EXPECT_EQ(MicrosFromTime(s.version.ServerTime), clock);
    EXPECT_EQ(s.jsonSize, vault::ToJson(s.version).size());
  }
}

TEST(TimeFromMicros, RoundTripsAndTruncates) {
  for (Micros us : {Micros{0}, Micros{-1}, Micros{1'700'000'000'000'001}}) {
    EXPECT_EQ(MicrosFromTime(TimeFromMicros(us)), us);
  }
  EXPECT_EQ(TimeFromMicros(1'500'000).Format(), "1970-01-01T00:00:01.5Z");
  EXPECT_EQ(MicrosFromTime(*vault::Time::Parse("1970-01-01T00:00:00.0000019Z")),
            1);
  EXPECT_EQ(MicrosFromTime(*vault::Time::Parse("1970-01-01T01:00:00+01:00")),
            0);
}

}  // namespace
}  // namespace server
