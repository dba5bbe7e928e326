#include "internal/base/timestamp.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace vault {
namespace {

constexpr int64_t kSecond = 1000000000;

Time mustParse(const std::string& s) {
  Result<Time> t = Time::Parse(s);
  EXPECT_TRUE(t.ok()) << s << ": " << t.error().message();
  return t.ok() ? *t : Time();
}

TEST(Time, ZeroValue) {
  const Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.Format(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.FormatSeconds(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.UnixSeconds(), -62135596800);
  EXPECT_TRUE(mustParse("0001-01-01T00:00:00Z").IsZero());
  EXPECT_FALSE(mustParse("0001-01-01T00:00:00.000000001Z").IsZero());
}

TEST(Time, ParseAndFormatKnownAnswers) {
  struct Case {
    const char* in;
    const char* formatted;
    int64_t unix;
    int32_t nanos;
    int32_t offset;
  };
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z", 0, 0, 0},
      {"2023-11-14T22:13:20Z", "2023-11-14T22:13:20Z", 1700000000, 0, 0},
      // 12.5 seconds past a minute: the fraction .5, then Z.
      {"2024-03-05T10:41:12.5Z", "2024-03-05T10:41:12.5Z", 1709635272,
       500000000, 0},
      // Trailing zeros of the fraction are dropped; an all-zero one vanishes.
      {"2024-03-05T10:41:12.500Z", "2024-03-05T10:41:12.5Z", 1709635272,
       500000000, 0},
      {"2024-03-05T10:41:12.000Z", "2024-03-05T10:41:12Z", 1709635272, 0, 0},
      {"2024-03-05T10:41:12.000000001Z", "2024-03-05T10:41:12.000000001Z",
       1709635272, 1, 0},
      {"2024-03-05T10:41:12.123456789Z", "2024-03-05T10:41:12.123456789Z",
       1709635272, 123456789, 0},
      // Offsets are kept and written back; the instant is in UTC.
      {"2000-03-01T02:00:00+02:00", "2000-03-01T02:00:00+02:00", 951868800, 0,
       7200},
      {"2000-02-29T16:30:00-07:30", "2000-02-29T16:30:00-07:30", 951868800, 0,
       -27000},
      {"2000-03-01T00:00:00+00:00", "2000-03-01T00:00:00Z", 951868800, 0, 0},
      {"2000-03-01T00:00:00-00:00", "2000-03-01T00:00:00Z", 951868800, 0, 0},
      {"2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z", 951782400, 0, 0},
      {"2024-02-29T23:59:59Z", "2024-02-29T23:59:59Z", 1709251199, 0, 0},
      {"9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z", 253402300799, 0, 0},
      {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z", -62167219200, 0, 0},
      {"0001-01-01T00:00:00+23:59", "0001-01-01T00:00:00+23:59",
       -62135596800 - 86340, 0, 86340},
      // RFC 3339 also allows a lower-case t and z and any number of
      // fraction digits; digits past nanoseconds are dropped.
      {"2024-03-05t10:41:12.5z", "2024-03-05T10:41:12.5Z", 1709635272,
       500000000, 0},
      {"2024-03-05T10:41:12.1234567899Z", "2024-03-05T10:41:12.123456789Z",
       1709635272, 123456789, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<Time> t = Time::Parse(c.in);
    ASSERT_TRUE(t.ok()) << t.error().message();
    EXPECT_EQ(t->Format(), c.formatted);
    EXPECT_EQ(t->UnixSeconds(), c.unix);
    EXPECT_EQ(t->Nanos(), c.nanos);
    EXPECT_EQ(t->OffsetSeconds(), c.offset);
    Result<Time> again = Time::Parse(t->Format());
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(again->Equal(*t));
    EXPECT_EQ(again->OffsetSeconds(), t->OffsetSeconds());
  }
}

TEST(Time, ParseRejects) {
  const char* cases[] = {
      "",
      "2024-01-01",
      "2024-01-01T00:00:00",    // no zone
      "2024-01-01 00:00:00Z",   // space instead of T
      "2024-01-01T00:00:00Z ",  // trailing text
      " 2024-01-01T00:00:00Z",  // leading text
      "24-01-01T00:00:00Z",     // two-digit year
      "+2024-01-01T00:00:00Z",
      "2024-1-01T00:00:00Z",
      "2024-01-01T0:00:00Z",
      "2024/01/01T00:00:00Z",
      "2024-00-01T00:00:00Z",  // month 0
      "2024-13-01T00:00:00Z",  // month 13
      "2024-01-00T00:00:00Z",  // day 0
      "2024-01-32T00:00:00Z",
      "2024-04-31T00:00:00Z",  // April has 30 days
      "2023-02-29T00:00:00Z",  // not a leap year
      "1900-02-29T00:00:00Z",  // centuries are not leap years...
      "2024-01-01T24:00:00Z",  // hour 24
      "2024-01-01T00:60:00Z",
      "2024-01-01T00:00:60Z",       // no leap seconds
      "2024-01-01T00:00:00.Z",      // empty fraction
      "2024-01-01T00:00:00,5Z",     // comma separator
      "2024-01-01T00:00:00+24:00",  // offset hours out of range
      "2024-01-01T00:00:00+01:60",
      "2024-01-01T00:00:00+0100",
      "2024-01-01T00:00:00+01",
      "2024-01-01T00:00:00+01:00:00",
      "2024-01-01T00:00:00UTC",
      "2024-01-01T00:00:00\xff",
  };
  for (const char* in : cases) {
    SCOPED_TRACE(in);
    Result<Time> t = Time::Parse(in);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().message().rfind("parsing time ", 0), 0u)
        << t.error().message();
  }
  // ...except every fourth one.
  EXPECT_TRUE(Time::Parse("2000-02-29T00:00:00Z").ok());
}

TEST(Time, FormatSecondsDropsTheFraction) {
  EXPECT_EQ(mustParse("2024-03-05T10:41:12.999Z").FormatSeconds(),
            "2024-03-05T10:41:12Z");
  EXPECT_EQ(mustParse("2024-03-05T10:41:12.25+02:00").FormatSeconds(),
            "2024-03-05T10:41:12+02:00");
}

TEST(Time, FromUnix) {
  EXPECT_EQ(Time::FromUnix(1700000000, 0).Format(), "2023-11-14T22:13:20Z");
  EXPECT_EQ(Time::FromUnix(1700000000, 250000000, 3600).Format(),
            "2023-11-14T23:13:20.25+01:00");
  EXPECT_EQ(Time::FromUnix(-1, 0).Format(), "1969-12-31T23:59:59Z");
  // Nanoseconds outside one second carry into the seconds.
  EXPECT_EQ(Time::FromUnix(10, -1).Format(), "1970-01-01T00:00:09.999999999Z");
  EXPECT_EQ(Time::FromUnix(10, 1500000000).Format(), "1970-01-01T00:00:11.5Z");
  EXPECT_TRUE(Time::FromUnix(-62135596800, 0).IsZero());
}

// The sync pulls from 60 seconds before its cursor; the subtraction must
// carry across minutes, days, months, years and the leap day, and keep the
// offset.
TEST(Time, AddNanosAcrossBoundaries) {
  struct Case {
    const char* in;
    int64_t d;
    const char* want;
  };
  const Case cases[] = {
      {"2024-01-01T00:00:30Z", -60 * kSecond, "2023-12-31T23:59:30Z"},
      {"2024-03-01T00:00:10.25+02:00", -60 * kSecond,
       "2024-02-29T23:59:10.25+02:00"},
      {"2024-05-06T07:08:09.5Z", -60 * kSecond, "2024-05-06T07:07:09.5Z"},
      {"2024-01-01T00:00:00.1Z", -200000000, "2023-12-31T23:59:59.9Z"},
      {"2023-12-31T23:59:59.9Z", 200000000, "2024-01-01T00:00:00.1Z"},
      {"2024-01-01T00:00:00Z", 0, "2024-01-01T00:00:00Z"},
      {"0001-01-01T00:00:00Z", -60 * kSecond, "0000-12-31T23:59:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const Time t = mustParse(c.in);
    const Time moved = t.AddNanos(c.d);
    EXPECT_EQ(moved.Format(), c.want);
    EXPECT_EQ(moved.OffsetSeconds(), t.OffsetSeconds());
    EXPECT_EQ(moved.AddNanos(-c.d).Format(), t.Format());
  }
}

TEST(Time, ComparisonIgnoresTheOffset) {
  const Time utc = mustParse("2024-01-01T00:00:00Z");
  const Time east = mustParse("2024-01-01T02:00:00+02:00");
  const Time later = mustParse("2024-01-01T00:00:00.000000001Z");
  EXPECT_TRUE(utc.Equal(east));
  EXPECT_FALSE(utc.Before(east));
  EXPECT_FALSE(utc.After(east));
  EXPECT_TRUE(east.Before(later));
  EXPECT_TRUE(later.After(utc));
  EXPECT_FALSE(later.Before(utc));
  EXPECT_TRUE(Time().Before(utc));
}

TEST(Time, NowIsCurrentUtc) {
  const Time a = Time::Now();
  const Time b = Time::Now();
  EXPECT_FALSE(a.IsZero());
  EXPECT_EQ(a.OffsetSeconds(), 0);
  EXPECT_GT(a.UnixSeconds(), 1700000000);
  EXPECT_FALSE(b.Before(a));
  EXPECT_EQ(a.Format().back(), 'Z');
}

// Times past year 9999 are never written by the system, but formatting and
// arithmetic at the very ends of the range must stay defined.
TEST(Time, ExtremesDoNotOverflow) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const Time hi = Time::FromUnix(kMax, 999999999, 86399);
  const Time lo = Time::FromUnix(kMin, 0, -86399);
  EXPECT_FALSE(hi.Format().empty());
  EXPECT_FALSE(lo.Format().empty());
  // Moving past either end sticks there instead of wrapping around.
  EXPECT_FALSE(hi.AddNanos(kMax).Before(hi));
  EXPECT_FALSE(lo.AddNanos(kMin).After(lo));
  EXPECT_FALSE(lo.AddNanos(kMin).Format().empty());
  EXPECT_TRUE(lo.Before(hi));
  EXPECT_EQ(Time::FromUnix(253402300800, 0).Format(), "10000-01-01T00:00:00Z");
}

}  // namespace
}  // namespace vault
