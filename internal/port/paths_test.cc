#include "internal/port/paths.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif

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

// The home directory's variable, and the default path under it.
#ifdef _WIN32
constexpr char kHomeVar[] = "USERPROFILE";
constexpr char kHome[] = "C:\\Users\\me";
constexpr char kUnderHome[] = "C:\\Users\\me\\.config\\kestrava\\vault.json";
constexpr char kTail[] = ".config\\kestrava\\vault.json";
#else
constexpr char kHomeVar[] = "HOME";
constexpr char kHome[] = "/tmp/ks-home";
constexpr char kUnderHome[] = "/tmp/ks-home/.config/kestrava/vault.json";
constexpr char kTail[] = ".config/kestrava/vault.json";
#endif

// Paths are only computed here, from a made-up environment; no file is
// opened, so the real home directory is never touched.
TEST(VaultPath, SettingThenHomeThenPasswordDatabase) {
  EXPECT_EQ(VaultPath(envOf({{"KS_VAULT", "v.json"}, {kHomeVar, kHome}})),
            "v.json");
  EXPECT_EQ(VaultPath(envOf({{"KS_VAULT", ""}, {kHomeVar, kHome}})),
            kUnderHome);
  // Without HOME the account's home directory is used, when it has one
  // (Windows has no such fallback: the path is then relative); the path is
  // only named, nothing opens it.
  const std::string fallback = VaultPath(envOf({{kHomeVar, ""}}));
  EXPECT_TRUE(fallback.ends_with(kTail)) << fallback;
  EXPECT_NE(fallback.find(kHome), 0u);
#ifdef _WIN32
  EXPECT_EQ(fallback, kTail);
#endif
}

TEST(HomeDir, VariableThenPasswordDatabase) {
  EXPECT_EQ(HomeDir(envOf({{kHomeVar, kHome}})), kHome);
#ifdef _WIN32
  EXPECT_EQ(HomeDir(envOf({{kHomeVar, ""}})), "");
#else
  // The account's entry, read here only to compare: nothing is opened.
  const struct passwd* pw = ::getpwuid(::getuid());
  const std::string want = pw != nullptr && pw->pw_dir ? pw->pw_dir : "";
  EXPECT_EQ(HomeDir(envOf({{kHomeVar, ""}})), want);
  EXPECT_EQ(HomeDir(envOf({})), want);
#endif
}

}  // namespace
}  // namespace vault
