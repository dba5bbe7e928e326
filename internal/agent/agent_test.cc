#include "internal/agent/agent.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/agent/agent_fixture.h"
#include "internal/agent/agent_held.h"
#include "internal/agent/agent_internal.h"
#include "internal/sync/account.h"
#include "internal/vault/testutil.h"

namespace vault {
namespace {

using testing::AgentTest;
using testing::NewVault;
using testing::TempDir;

TEST_F(AgentTest, HandsOutTheKeysUntilStopped) {
  Result<std::optional<Vault>> none = OpenByAgent();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);

  Start();
  Result<std::optional<Vault>> v = OpenByAgent();
  ASSERT_TRUE(v.ok()) << v.error().message();
  ASSERT_TRUE(*v);
  Result<Entry> e = (*v)->find("github", false);
  ASSERT_TRUE(e.ok()) << e.error().message();
  EXPECT_EQ(e->Password, "pw");
  EXPECT_EQ((*v)->Auth().Reveal(), vault_.Auth().Reveal());
  // The directory and the socket are the user's alone.
  struct stat st;
  ASSERT_EQ(::stat((runtime_ + "/kestrava").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(listener_->socketPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Result<bool> stopped = StopAgent(env_, path());
  ASSERT_TRUE(stopped.ok()) << stopped.error().message();
  EXPECT_TRUE(*stopped);
  // Gone by the time StopAgent returns.
  EXPECT_NE(::access(listener_->socketPath().c_str(), F_OK), 0);
  Join();
  none = OpenByAgent();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
  stopped = StopAgent(env_, path());
  ASSERT_TRUE(stopped.ok());
  EXPECT_FALSE(*stopped);
}

TEST_F(AgentTest, AChangedHeaderEndsTheAgent) {
  Start();
  ASSERT_FALSE(ChangeMaster(vault_, Context::Background(), "new master",
                            testing::kCheapKdf));
  Result<std::optional<Vault>> v = OpenByAgent();
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_FALSE(*v);
  Join();  // it ended by itself
  EXPECT_NE(::access(listener_->socketPath().c_str(), F_OK), 0);
}

// A process that keeps the vault open asks again before each use: yes while
// the agent serves, no once it stopped or the file's header changed.
TEST_F(AgentTest, StillHoldsOnlyWhileServingTheSameHeader) {
  Result<bool> held = AgentStillHolds(env_, vault_);
  ASSERT_TRUE(held.ok());
  EXPECT_FALSE(*held);

  Start();
  Result<std::optional<Vault>> v = OpenByAgent();
  ASSERT_TRUE(v.ok() && *v);
  held = AgentStillHolds(env_, **v);
  ASSERT_TRUE(held.ok()) << held.error().message();
  EXPECT_TRUE(*held);

  ASSERT_FALSE(ChangeMaster(vault_, Context::Background(), "new master",
                            testing::kCheapKdf));
  ASSERT_FALSE((*v)->Refresh());
  held = AgentStillHolds(env_, **v);
  ASSERT_TRUE(held.ok()) << held.error().message();
  EXPECT_FALSE(*held);
  Join();  // the new header ended it
  held = AgentStillHolds(env_, **v);
  ASSERT_TRUE(held.ok());
  EXPECT_FALSE(*held);
}

TEST_F(AgentTest, EndsWhenItsTimeIsUp) {
  Start(std::chrono::milliseconds(200));
  Join();
  Result<std::optional<Vault>> v = OpenByAgent();
  ASSERT_TRUE(v.ok());
  EXPECT_FALSE(*v);
}

TEST_F(AgentTest, AnotherVaultAtThePathIsOpenedTheOrdinaryWay) {
  Start();
  TempDir other;
  NewVault(other);
  ASSERT_EQ(::rename(other.file("vault.json").c_str(), path().c_str()), 0);
  Result<std::optional<Vault>> v = OpenByAgent();
  ASSERT_TRUE(v.ok());
  EXPECT_FALSE(*v);
}

TEST_F(AgentTest, ReplacesAStaleSocketButNotALiveAgent) {
  Start();
  Result<AgentListener> second = AgentListener::ForVault(env_, path());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(),
            "an agent already holds " + *canonicalPath(path()));
  Stop();
  // A socket file nobody listens on, as a killed agent leaves it.
  Result<AgentListener> dead = AgentListener::ForVault(env_, path());
  ASSERT_TRUE(dead.ok());
  const std::string socketPath = dead->socketPath();
  ::close(static_cast<int>(dead->handle()));
  ASSERT_EQ(::access(socketPath.c_str(), F_OK), 0);
  Result<AgentListener> fresh = AgentListener::ForVault(env_, path());
  EXPECT_TRUE(fresh.ok()) << fresh.error().message();
}

TEST_F(AgentTest, RefusesADirectoryOthersMayEnter) {
  ASSERT_EQ(::mkdir((runtime_ + "/kestrava").c_str(), 0755), 0);
  Result<AgentListener> l = AgentListener::ForVault(env_, path());
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().message(), "agent directory " + runtime_ +
                                     "/kestrava is open to other users "
                                     "(mode 0755)");
  Result<std::optional<Vault>> v = OpenByAgent();
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message(), l.error().message());
}

TEST(AgentRequest, DecodesOnlyWellFormedRequests) {
  const std::string good = encodeRequest({kOpKeys, "/v.json", "{}"});
  Result<agentRequest> r = decodeRequest(good);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->path, "/v.json");
  EXPECT_EQ(r->header, "{}");
  std::string unknownOp = good;
  unknownOp[0] = 'Z';
  const std::string bad[] = {
      "",         "K",       good.substr(0, good.size() - 1),
      good + "x", unknownOp, std::string("K\xff\xff\xff\xff", 5)};
  for (const std::string& b : bad) {
    SCOPED_TRACE(b);
    EXPECT_FALSE(decodeRequest(b).ok());
  }
}

TEST(AgentState, RoundTripsTheHandover) {
  Result<LockedBytes> keys = LockedBytes::Make(64);
  ASSERT_TRUE(keys.ok()) << keys.error().message();
  for (size_t i = 0; i < 64; ++i)
    keys->data()[i] = static_cast<unsigned char>(i);
  AgentState s{"/v.json", "{\"email\":\"e\"}", std::move(*keys),
               Time::FromUnix(1700000000, 0)};
  const std::string bytes = EncodeAgentState(s, "/run/a.sock");
  Result<AgentHandover> back = DecodeAgentState(bytes);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->state.vaultPath, "/v.json");
  EXPECT_EQ(back->state.header, s.header);
  EXPECT_EQ(back->state.keys.Reveal(), s.keys.Reveal());
  EXPECT_TRUE(back->state.until.Equal(s.until));
  EXPECT_EQ(back->socketPath, "/run/a.sock");
  EXPECT_FALSE(DecodeAgentState(bytes.substr(0, bytes.size() - 1)).ok());
  EXPECT_FALSE(DecodeAgentState(bytes + "x").ok());
}

}  // namespace
}  // namespace vault
