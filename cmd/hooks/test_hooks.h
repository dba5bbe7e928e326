// The settings that make the runs of ks and ks-mcp repeatable and quick
// under test: a fixed clock for one-time codes and a factor for the shipped
// time limits. Each program links one of two bodies: release_hooks.cc,
// which reads nothing and always gives the defaults, or test_hooks.cc,
// which reads them from the environment and is linked only into the test
// builds the end-to-end tests start. A release build therefore cannot be
// told what time its codes are for, nor to give up early.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "internal/port/paths.h"

namespace hooks {

struct TestHooks {
  // The time of one-time codes, in seconds since 1970, in place of the
  // wall clock.
  std::optional<int64_t> otpTime;
  // What the shipped time limits are multiplied by; always positive.
  double limitScale = 1;
  // How often an agent syncs its vault by itself, in place of the shipped
  // 30 seconds.
  std::optional<std::chrono::milliseconds> agentSyncInterval;
};

// The release body: the defaults. The test body: KS_TEST_OTP_TIME (an
// integer; anything else leaves the wall clock), KS_TEST_TIME_SCALE (a
// positive number; anything else leaves the limits as shipped) and
// KS_TEST_SYNC_INTERVAL_MS (a positive integer; anything else leaves the
// agent's interval as shipped) from env.
TestHooks ReadTestHooks(const vault::GetEnv& env);

}  // namespace hooks
