// The body that only the test builds link: the settings come from the
// environment the tests give the program.
#include "cmd/hooks/test_hooks.h"

#include <charconv>
#include <string_view>
#include <system_error>

namespace hooks {
namespace {

// The whole of text as a T, else nullopt.
template <typename T>
std::optional<T> parseWhole(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  const std::string_view s(text);
  T value{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

}  // namespace

TestHooks ReadTestHooks(const vault::GetEnv& env) {
  TestHooks hooks;
  hooks.otpTime = parseWhole<int64_t>(env("KS_TEST_OTP_TIME"));
  if (std::optional<double> scale =
          parseWhole<double>(env("KS_TEST_TIME_SCALE"));
      scale && *scale > 0) {
    hooks.limitScale = *scale;
  }
  if (std::optional<int64_t> ms =
          parseWhole<int64_t>(env("KS_TEST_SYNC_INTERVAL_MS"));
      ms && *ms > 0) {
    hooks.agentSyncInterval = std::chrono::milliseconds(*ms);
  }
  return hooks;
}

}  // namespace hooks
