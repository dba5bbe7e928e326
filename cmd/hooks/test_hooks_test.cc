#include "cmd/hooks/test_hooks.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace hooks {
namespace {

TEST(ReadTestHooks, TakesOnlyWellFormedSettings) {
  struct Case {
    std::optional<std::string> otp, scale;
    std::optional<int64_t> wantOtp;
    double wantScale;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, 1},
      {"1700000000", "0.05", 1700000000, 0.05},
      {"59", "2", 59, 2},
      {"-30", "1e-2", -30, 0.01},
      {"", "", std::nullopt, 1},
      {"59s", "0", std::nullopt, 1},
      {" 59", "-1", std::nullopt, 1},
      {"0x3b", "fast", std::nullopt, 1},
      {"99999999999999999999", "0.5x", std::nullopt, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.otp.value_or("(unset)") + " " + c.scale.value_or("(unset)"));
    std::map<std::string, std::string> env;
    if (c.otp) env["KS_TEST_OTP_TIME"] = *c.otp;
    if (c.scale) env["KS_TEST_TIME_SCALE"] = *c.scale;
    const TestHooks got =
        ReadTestHooks([&env](const char* name) -> const char* {
          auto it = env.find(name);
          return it == env.end() ? nullptr : it->second.c_str();
        });
    EXPECT_EQ(got.otpTime, c.wantOtp);
    EXPECT_EQ(got.limitScale, c.wantScale);
  }
}

}  // namespace
}  // namespace hooks
