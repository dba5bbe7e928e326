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

TEST(VaultPath, SettingThenHomeThenPasswordDatabase) {
  EXPECT_EQ(VaultPath(envOf({{"KS_VAULT", "v.json"}, {"HOME", "/h"}})),
            "v.json");
  EXPECT_EQ(VaultPath(envOf({{"KS_VAULT", ""}, {"HOME", "/h"}})),
            "/h/.config/kestrava/vault.json");
  // Without HOME the account's home directory is used, when it has one.
  const std::string fallback = VaultPath(envOf({{"HOME", ""}}));
  EXPECT_TRUE(fallback.ends_with(".config/kestrava/vault.json")) << fallback;
  EXPECT_NE(fallback.find("/h/"), 0u);
}

}  // namespace
}  // namespace vault
