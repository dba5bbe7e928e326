#include "internal/agent/open_vault.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/agent/agent_fixture.h"
#include "internal/crypto/crypto.h"

namespace vault {
namespace {

class OpenVaultTest : public testing::AgentTest {
 protected:
  // The fixture's environment, with KS_MASTER set to master unless nullopt.
  GetEnv withMaster(std::optional<std::string> master) {
    master_ = std::move(master);
    return [this](const char* name) -> const char* {
      if (std::string_view(name) == "KS_MASTER") {
        return master_ ? master_->c_str() : nullptr;
      }
      return env_(name);
    };
  }

  // A password source that answers with given (or fails with an error of
  // that text when failing) and records that it was asked.
  PasswordSource answering(std::string given, bool failing = false) {
    return [this, given, failing]() -> Result<SecretString> {
      events_.push_back("password");
      if (failing) return Errorf("%s", given);
      return SecretString(given);
    };
  }

  std::optional<std::string> master_;
  std::vector<std::string> events_;
};

TEST_F(OpenVaultTest, EnvironmentThenPasswordSourceWithoutAnAgent) {
  struct Case {
    std::optional<std::string> envMaster;
    std::string answer;
    bool failing;
    std::string wantErr;  // "" when the vault opens
    bool wantAsked;
  };
  const std::string wrong(kDecryptionFailed.message());
  const Case cases[] = {
      Case{"master", "wrong", false, "", false},
      Case{"wrong", "master", false, wrong, false},
      Case{" master", "master", false, wrong, false},
      Case{"", "master", false, "", true},
      Case{std::nullopt, "master", false, "", true},
      Case{std::nullopt, "wrong", false, wrong, true},
      Case{std::nullopt, "empty master password", true, "empty master password",
           true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    // The index only: the cases hold passwords.
    SCOPED_TRACE(i);
    const Case& c = cases[i];
    events_.clear();
    Result<Vault> v = OpenVault(path(), withMaster(c.envMaster),
                                answering(c.answer, c.failing));
    EXPECT_EQ(events_.size(), c.wantAsked ? 1u : 0u);
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(v.ok());
      EXPECT_EQ(v.error().message(), c.wantErr);
      continue;
    }
    ASSERT_TRUE(v.ok()) << v.error().message();
    EXPECT_TRUE(v->find("github", false).ok());
  }
}

TEST_F(OpenVaultTest, AnAgentGivesTheKeysUnlessKsMasterIsSet) {
  Start();
  Result<Vault> v = OpenVault(path(), withMaster(std::nullopt), answering("x"));
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_TRUE(events_.empty());
  Result<Entry> e = v->find("github", false);
  ASSERT_TRUE(e.ok()) << e.error().message();
  EXPECT_EQ(e->Password, "pw");
  // A password in the environment is tried even so, and its failure shown.
  Result<Vault> byEnv = OpenVault(path(), withMaster("wrong"), answering("x"));
  ASSERT_FALSE(byEnv.ok());
  EXPECT_TRUE(Is(byEnv.error(), kDecryptionFailed));
  EXPECT_TRUE(events_.empty());
}

TEST_F(OpenVaultTest, AnAgentThatCannotBeAskedIsReportedBeforeThePrompt) {
  ASSERT_EQ(::mkdir((runtime_ + "/kestrava").c_str(), 0755), 0);
  Result<Vault> v =
      OpenVault(path(), withMaster(std::nullopt), answering("master"),
                [this](const Error& err) { events_.push_back(err.message()); });
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(events_, (std::vector<std::string>{
                         "agent directory " + runtime_ +
                             "/kestrava is open to other users (mode 0755)",
                         "password"}));
  // Told to no one, it is passed over all the same.
  events_.clear();
  EXPECT_TRUE(
      OpenVault(path(), withMaster(std::nullopt), answering("master")).ok());
  EXPECT_EQ(events_, std::vector<std::string>{"password"});
}

}  // namespace
}  // namespace vault
