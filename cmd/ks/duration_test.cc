#include "cmd/ks/duration.h"

#include <gtest/gtest.h>

namespace ks {
namespace {

using std::chrono::nanoseconds;

TEST(ParseDuration, GoSyntaxAndMessages) {
  struct Case {
    const char* in;
    int64_t wantNanos;
    const char* wantErr;  // nullptr: no error
  };
  constexpr int64_t kS = 1000000000;
  const Case cases[] = {
      {"15m", 15 * 60 * kS, nullptr},
      {"1h30m", 90 * 60 * kS, nullptr},
      {"1.5h", 90 * 60 * kS, nullptr},
      {"2h45m10.5s", (2 * 3600 + 45 * 60 + 10) * kS + kS / 2, nullptr},
      {"300ms", 300000000, nullptr},
      {"1us", 1000, nullptr},
      {"1\xC2\xB5s", 1000, nullptr},
      {".5s", kS / 2, nullptr},
      {"1.s", kS, nullptr},
      {"0", 0, nullptr},
      {"-1s", -kS, nullptr},
      {"+5s", 5 * kS, nullptr},
      {"", 0, "time: invalid duration \"\""},
      {"x", 0, "time: invalid duration \"x\""},
      {".s", 0, "time: invalid duration \".s\""},
      {"-", 0, "time: invalid duration \"-\""},
      {"10", 0, "time: missing unit in duration \"10\""},
      {"1h30", 0, "time: missing unit in duration \"1h30\""},
      {"1d", 0, "time: unknown unit \"d\" in duration \"1d\""},
      {"1hh", 0, "time: unknown unit \"hh\" in duration \"1hh\""},
      {"9223372037s", 0, "time: invalid duration \"9223372037s\""},
      {"99999999999999999999h", 0,
       "time: invalid duration \"99999999999999999999h\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    vault::Result<nanoseconds> got = ParseDuration(c.in);
    if (c.wantErr == nullptr) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got->count(), c.wantNanos);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.wantErr);
    }
  }
}

}  // namespace
}  // namespace ks
