/*
 * Runs ReadTestHooks over a table of settings and checks which values it takes and which leave the
 * default. Each row fills a map that stands in for the environment, so the process's own variables
 * play no part and a setting can be absent as well as empty. The program must link the body that
 * reads the settings, since the release body would fail the rows that expect changed values.
 */
#include "cmd/hooks/test_hooks.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace hooks {
namespace {

TEST(ReadTestHooks, TakesOnlyWellFormedSettings) {
  struct Case {
    std::optional<std::string> otp, scale, interval;
    std::optional<int64_t> wantOtp;
    double wantScale;
    std::optional<int64_t> wantIntervalMs;
  };
  // A time may be negative, but a scale or an interval must be above zero: -30 is taken, while an
  // interval of 0 leaves the default.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, 1, std::nullopt},
      {"1700000000", "0.05", "500", 1700000000, 0.05, 500},
      {"59", "2", "1", 59, 2, 1},
      {"-30", "1e-2", "0", -30, 0.01, std::nullopt},
      {"", "", "", std::nullopt, 1, std::nullopt},
      {"59s", "0", "-5", std::nullopt, 1, std::nullopt},
      {" 59", "-1", "1s", std::nullopt, 1, std::nullopt},
      {"0x3b", "fast", "0.5", std::nullopt, 1, std::nullopt},
      {"99999999999999999999", "0.5x", "99999999999999999999", std::nullopt, 1,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.otp.value_or("(unset)") + " " + c.scale.value_or("(unset)") +
                 " " + c.interval.value_or("(unset)"));
    std::map<std::string, std::string> env;
    if (c.otp) env["KS_TEST_OTP_TIME"] = *c.otp;
    if (c.scale) env["KS_TEST_TIME_SCALE"] = *c.scale;
    if (c.interval) env["KS_TEST_SYNC_INTERVAL_MS"] = *c.interval;
    const TestHooks got =
        ReadTestHooks([&env](const char* name) -> const char* {
          auto it = env.find(name);
          return it == env.end() ? nullptr : it->second.c_str();
        });
    EXPECT_EQ(got.otpTime, c.wantOtp);
    EXPECT_EQ(got.limitScale, c.wantScale);
    EXPECT_EQ(got.agentSyncInterval.has_value(), c.wantIntervalMs.has_value());
    // A failed EXPECT does not end the test, so both values are checked before they are read.
    if (got.agentSyncInterval && c.wantIntervalMs) {
      EXPECT_EQ(got.agentSyncInterval->count(), *c.wantIntervalMs);
    }
  }
}

}  // namespace
}  // namespace hooks
