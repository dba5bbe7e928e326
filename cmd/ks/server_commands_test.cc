#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "cmd/ks/commands.h"
#include "internal/sync/fake_server.h"
#include "internal/vault/testutil.h"

namespace ks {
namespace {

using vault::testing::FakeServer;
using vault::testing::kFakeBase;

class ServerCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = vault::testing::MakeTempDir("ks-server-cmd");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  vault::Vault create(const std::string& server) {
    vaultPath_ = dir_ + "/vault.json";
    Result<vault::Vault> v =
        vault::Create(vaultPath_, "me@example.com", "master", server,
                      vault::testing::kCheapKdf);
    EXPECT_TRUE(v.ok());
    return std::move(*v);
  }

  // The vault path and master password of this test's own vault.
  const char* env(const char* name) const {
    if (std::string_view(name) == "KS_VAULT") return vaultPath_.c_str();
    if (std::string_view(name) == "KS_MASTER") return "master";
    return nullptr;
  }

  FakeServer fake;
  std::string dir_;
  std::string vaultPath_;
  std::ostringstream out, err;
  Io io{out, err, -1, [this](const char* name) { return env(name); }, &fake};
};

TEST_F(ServerCommands, AutosyncLeavesALocalVaultAlone) {
  vault::Vault v = create("");
  autosync(io, v);
  EXPECT_EQ(err.str(), "");
  EXPECT_TRUE(fake.requests.empty());
}

TEST_F(ServerCommands, AutosyncFailureIsOnlyAWarning) {
  vault::Vault v = create(std::string(kFakeBase));  // never registered
  autosync(io, v);
  EXPECT_EQ(err.str(),
            "warning: sync failed (changes kept locally): POST "
            "http://fake.test/v1/login: 401  (if the master password was "
            "changed on another device, run 'ks login' here)\n");
  EXPECT_EQ(out.str(), "");
}

TEST_F(ServerCommands, AutosyncSuccessPrintsNothing) {
  vault::Vault v = create(std::string(kFakeBase));
  ASSERT_FALSE(registerNewVault(io, v, v.path(), ""));
  autosync(io, v);
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(fake.requestsTo("GET", "/v1/versions").size(), 1u);
}

TEST_F(ServerCommands, RegistrationFailureNamesTheKeptFile) {
  vault::Vault v = create(std::string(kFakeBase));
  ASSERT_FALSE(registerNewVault(io, v, v.path(), "c"));
  Error e = registerNewVault(io, v, v.path(), "c");  // the account exists now
  EXPECT_EQ(e.message(),
            "vault created locally at " + v.path() +
                " but registration failed: POST "
                "http://fake.test/v1/register: 409 account exists");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_TRUE(std::filesystem::exists(v.path()));
}

TEST_F(ServerCommands, SyncPrintsBothCounts) {
  vault::Vault v = create(std::string(kFakeBase));
  ASSERT_FALSE(registerNewVault(io, v, v.path(), ""));
  vault::Item item;
  item.Name = "x";
  ASSERT_TRUE(v.Put("", item).ok());
  EXPECT_FALSE(cmdSync(io, {}));
  EXPECT_FALSE(cmdSync(io, {"ignored"}));
  EXPECT_EQ(out.str(), "pushed 1, pulled 0\npushed 0, pulled 0\n");
}

}  // namespace
}  // namespace ks
