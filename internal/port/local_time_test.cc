#include "internal/port/local_time.h"

#include <gtest/gtest.h>

namespace vault {
namespace {

TEST(InLocalZone, KeepsTheInstant) {
  const Time t = Time::FromUnix(1700000000, 5);
  const Time local = InLocalZone(t);
  EXPECT_TRUE(local.Equal(t));
  EXPECT_EQ(local.Nanos(), 5);
}

}  // namespace
}  // namespace vault
