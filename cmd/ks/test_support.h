// Fixtures for the ks handler tests: one command run without a process,
// through the command table, against a vault of cheap costs in a temporary
// directory, a made-up environment naming it, string streams, input on a
// pipe and fixed clocks. Test-only: built into ks_test.
#pragma once

#include <unistd.h>

#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "cmd/ks/command_table.h"
#include "cmd/ks/commands.h"
#include "internal/port/descriptor.h"
#include "internal/vault/testutil.h"

namespace ks::testing {

// What one run returned and printed.
struct Ran {
  Error error;
  std::string out;  // standard output
  std::string err;  // standard error
  int status = 0;   // the exit status the handler asked for
};

class KsTest : public ::testing::Test {
 protected:
  static constexpr const char* kMaster = "master";

  KsTest() {
    env_["KS_VAULT"] = path();
    env_["KS_MASTER"] = kMaster;
    // Nothing is looked for in the real home or agent directories.
    env_["HOME"] = dir_.path();
    env_["USERPROFILE"] = dir_.path();
    env_["XDG_RUNTIME_DIR"] = dir_.file("run");
  }

  std::string path() const { return dir_.file("vault.json"); }

  // A new local-only vault at path(), opened by kMaster.
  void makeVault() {
    Result<vault::Vault> v = vault::Create(path(), "me@example.com", kMaster,
                                           "", vault::testing::kCheapKdf);
    ASSERT_TRUE(v.ok()) << v.error().message();
  }

  // Sets a variable of the made-up environment, or removes it (nullopt).
  void setEnv(const std::string& name, std::optional<std::string> value) {
    if (value) {
      env_[name] = *value;
    } else {
      env_.erase(name);
    }
  }

  // Runs `ks <words>` with input on its standard input.
  Ran run(const Args& words, const std::string& input = "") {
    int in[2] = {-1, -1};
    vault::Error piped = vault::MakePipe(in);
    EXPECT_FALSE(piped) << piped.message();
    // Far less than a pipe holds, so the write cannot block.
    EXPECT_EQ(vault::WriteFd(in[1], input.data(), input.size()),
              static_cast<ssize_t>(input.size()));
    ::close(in[1]);
    std::ostringstream out, err;
    Io io{out, err, in[0], [this](const char* name) -> const char* {
            auto it = env_.find(name);
            return it == env_.end() ? nullptr : it->second.c_str();
          }};
    io.terminal = terminal_;
    io.environment = [this] {
      std::vector<vault::SecretBytes> entries;
      for (const auto& [name, value] : env_) {
        entries.emplace_back(name + "=" + value);
      }
      return entries;
    };
    io.now = [] { return vault::Time::FromUnix(kNow, 0); };
    io.otpNow = [this] { return otpTime_; };
    Error e = dispatch(io, words);
    ::close(in[0]);
    return {e, out.str(), err.str(), io.exitStatus};
  }

  // The id that `add` or `edit` printed ("<id> v<n>").
  static std::string idOf(const Ran& r) {
    std::smatch m;
    static const std::regex line("([0-9a-f]{24}) v[0-9]+\n");
    EXPECT_TRUE(std::regex_match(r.out, m, line)) << r.out;
    return m.size() > 1 ? m[1].str() : "";
  }

  static constexpr int64_t kNow = 1700000000;  // 2023-11-14T22:13:20Z
  vault::testing::TempDir dir_;
  std::map<std::string, std::string> env_;
  bool terminal_ = false;
  int64_t otpTime_ = kNow;
};

}  // namespace ks::testing
