#include <gtest/gtest.h>

#include <string>

#include "cmd/ks/commands.h"
#include "cmd/ks/test_support.h"
#include "internal/port/platform.h"

namespace ks {
namespace {

using testing::KsTest;
using testing::Ran;

// The RFC 6238 test secret ("12345678901234567890") with eight digits.
constexpr const char* kRfcTotp =
    "otpauth://totp/t?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&digits=8";

TEST_F(KsTest, OtpGivesTheCodeOfTheClocksTime) {
  makeVault();
  ASSERT_FALSE(run({"add", "bank", "--totp", kRfcTotp}, "pw\n").error);
  ASSERT_FALSE(run({"add", "plain"}, "pw\n").error);
  // RFC 6238's SHA-1 answers.
  for (const auto& [time, code] :
       {std::pair{59, "94287082"}, std::pair{1111111109, "07081804"},
        std::pair{2000000000, "69279037"}}) {
    otpTime_ = time;
    SCOPED_TRACE(time);
    EXPECT_EQ(run({"otp", "bank"}).out, std::string(code) + "\n");
    EXPECT_EQ(run({"get", "bank", "--field", "otp"}).out,
              std::string(code) + "\n");
  }
  EXPECT_EQ(run({"otp", "plain"}).error.message(),
            "\"plain\" has no one-time password secret (add one with 'ks "
            "edit NAME --totp URI')");
}

// Without a clipboard there is nothing to copy to: said before the vault
// is opened.
TEST_F(KsTest, CopyNamesTheMissingClipboardBeforeAnyPrompt) {
  if (vault::kIsWindows) GTEST_SKIP() << "Windows always has its clipboard";
  makeVault();
  setEnv("KS_MASTER", std::nullopt);
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;
  };
  for (const Case& c : {
           Case{{},
                "no clipboard: neither WAYLAND_DISPLAY nor DISPLAY is set (a "
                "desktop session with wl-clipboard, xclip or xsel installed is "
                "needed)"},
           Case{{{"DISPLAY", ":99"}, {"PATH", dir_.path()}},
                "no clipboard tool: install xclip or xsel"},
           Case{{{"WAYLAND_DISPLAY", "w"}, {"PATH", dir_.path()}},
                "no clipboard tool: install wl-clipboard (for wl-copy)"},
       }) {
    SCOPED_TRACE(c.want);
    for (const auto& [name, value] : c.env) setEnv(name, value);
    const Ran r = run({"copy", "x", "--field", "user"}, "master\n");
    EXPECT_EQ(r.error.message(), c.want);
    EXPECT_EQ(r.out + r.err, "");
    for (const auto& [name, value] : c.env) setEnv(name, std::nullopt);
  }
}

}  // namespace
}  // namespace ks
