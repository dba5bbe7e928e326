#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>

#include "cmd/ks/commands.h"
#include "internal/sync/client.h"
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
  autosync(io, v, SyncPoint::kBeforeRead);
  EXPECT_EQ(err.str(), "");
  EXPECT_TRUE(fake.requests.empty());
}

TEST_F(ServerCommands, AutosyncFailureIsOnlyAWarning) {
  vault::Vault v = create(std::string(kFakeBase));  // never registered
  autosync(io, v, SyncPoint::kAfterWrite);
  EXPECT_EQ(err.str(),
            "warning: sync failed (changes kept locally): POST "
            "http://fake.test/v1/login: 401  (if the master password was "
            "changed on another device, run 'ks login' here)\n");
  EXPECT_EQ(out.str(), "");
}

// Only a read that waited is told how not to wait, and only once.
TEST_F(ServerCommands, ReadThatTimedOutHintsOnce) {
  vault::Vault v = create(std::string(kFakeBase));
  ASSERT_FALSE(registerNewVault(io, v, v.path(), ""));
  vault::Error why = vault::kDeadlineExceeded;
  fake.hook = [&why](const vault::HttpRequest& r)
      -> std::optional<Result<vault::HttpResponse>> {
    return Result<vault::HttpResponse>(
        vault::TransportError(r.method, r.url, why));
  };
  const std::string warning =
      "warning: sync failed (changes kept locally): Post "
      "\"http://fake.test/v1/login\": ";
  const std::string hint =
      "hint: the server did not answer; after 'ks unlock' reads no longer "
      "wait for it, and KS_OFFLINE=1 skips sync\n";
  autosync(io, v, SyncPoint::kAfterWrite);
  EXPECT_EQ(err.str(), warning + "context deadline exceeded\n");
  err.str("");
  why = vault::kExchangeTimedOut;
  autosync(io, v, SyncPoint::kBeforeRead);
  autosync(io, v, SyncPoint::kBeforeRead);
  EXPECT_EQ(err.str(), warning + "Timeout was reached\n" + hint + warning +
                           "Timeout was reached\n");
}

TEST_F(ServerCommands, AutosyncSuccessPrintsNothing) {
  vault::Vault v = create(std::string(kFakeBase));
  ASSERT_FALSE(registerNewVault(io, v, v.path(), ""));
  autosync(io, v, SyncPoint::kBeforeRead);
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(fake.requestsTo("GET", "/v1/versions").size(), 1u);
}

// A failed registration says how to retry and leaves its mark, so that a
// sync meanwhile says the same; one that goes through takes the mark away.
TEST_F(ServerCommands, RegistrationFailureNamesTheKeptFile) {
  vault::Vault v = create(std::string(kFakeBase));
  const std::string mark = v.path() + ".unregistered";
  ASSERT_FALSE(registerNewVault(io, v, v.path(), "c"));
  EXPECT_FALSE(std::filesystem::exists(mark));
  Error e = registerNewVault(io, v, v.path(), "c");  // the account exists now
  EXPECT_EQ(e.message(),
            "vault created locally at " + v.path() +
                " but registration failed: POST "
                "http://fake.test/v1/register: 409 account exists (run the "
                "same ks init again to retry)");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_TRUE(std::filesystem::exists(v.path()));
  EXPECT_TRUE(std::filesystem::exists(mark));
  fake.accounts.clear();
  autosync(io, v, SyncPoint::kAfterWrite);
  EXPECT_EQ(err.str(),
            "warning: sync failed (changes kept locally): this vault was "
            "never registered on http://fake.test: run the same ks init "
            "again to retry\n");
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
