#include "internal/vault/paths.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace vault {
namespace {

GetEnv envOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> const char* {
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  };
}

// Paths are only computed here, from a made-up environment; no file is
// opened, so the real home directory is never touched.
TEST(VaultPath, SettingThenHomeThenPasswordDatabase) {
  EXPECT_EQ(
      VaultPath(envOf({{"KS_VAULT", "v.json"}, {"HOME", "/tmp/ks-home"}})),
      "v.json");
  EXPECT_EQ(VaultPath(envOf({{"KS_VAULT", ""}, {"HOME", "/tmp/ks-home"}})),
            "/tmp/ks-home/.config/kestrava/vault.json");
  // Without HOME the account's home directory is used, when it has one; the
  // path is only named, nothing opens it.
  const std::string fallback = VaultPath(envOf({{"HOME", ""}}));
  const std::string tail = ".config/kestrava/vault.json";  // HOME unset
  EXPECT_TRUE(fallback.ends_with(tail)) << fallback;
  EXPECT_NE(fallback.find("/tmp/ks-home/"), 0u);
}

}  // namespace
}  // namespace vault
