// The agent tests' fixture: a vault, an agent directory of its own, and an
// agent serving the vault on a thread. Test-only: built into agent_test.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "internal/agent/agent.h"
#include "internal/agent/agent_internal.h"
#include "internal/vault/testutil.h"

namespace vault::testing {

// A vault and an agent directory of its own, and an agent serving the vault
// on a thread until it ends.
class AgentTest : public ::testing::Test {
 protected:
  AgentTest() : vault_(NewVault(dir_)) {
    runtime_ = dir_.file("run");
    ::mkdir(runtime_.c_str(), 0700);
    env_ = [this](const char* name) -> const char* {
      return std::string_view(name) == "XDG_RUNTIME_DIR" ? runtime_.c_str()
                                                         : nullptr;
    };
    Result<Vault::PutResult> put =
        vault_.Put("", Item{"github", "ada", vault::SecretString("pw")});
    EXPECT_TRUE(put.ok());
  }
  ~AgentTest() override { Stop(); }

  std::string path() const { return dir_.file("vault.json"); }

  void Start(std::chrono::milliseconds life = std::chrono::minutes(1)) {
    Result<AgentListener> l = AgentListener::ForVault(env_, path());
    ASSERT_TRUE(l.ok()) << l.error().message();
    Result<std::string> canonical = canonicalPath(path());
    ASSERT_TRUE(canonical.ok());
    Result<AgentState> s = AgentStateOf(
        vault_, *canonical,
        Time::Now().AddNanos(
            std::chrono::duration_cast<std::chrono::nanoseconds>(life)
                .count()));
    ASSERT_TRUE(s.ok()) << s.error().message();
    listener_.emplace(std::move(*l));
    state_.emplace(std::move(*s));
    ASSERT_EQ(::pipe(stop_), 0);
    server_ =
        std::thread([this] { ServeAgent(*listener_, *state_, stop_[0]); });
  }
  // Waits for the agent to end by itself (no stop byte is sent).
  void Join() {
    if (server_.joinable()) server_.join();
  }
  void Stop() {
    if (server_.joinable()) {
      ASSERT_EQ(::write(stop_[1], "x", 1), 1);
      server_.join();
    }
    for (int& fd : stop_) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }
  Result<std::optional<Vault>> OpenByAgent() {
    return OpenWithAgent(env_, path());
  }

  TempDir dir_;
  Vault vault_;
  std::string runtime_;
  GetEnv env_;
  std::optional<AgentListener> listener_;
  std::optional<AgentState> state_;
  int stop_[2] = {-1, -1};
  std::thread server_;
};

}  // namespace vault::testing
