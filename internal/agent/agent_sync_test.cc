#include "internal/agent/agent_sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "internal/agent/agent_fixture.h"
#include "internal/agent/background_sync.h"
#include "internal/agent/sync_messages.h"
#include "internal/sync/account.h"
#include "internal/sync/fake_server.h"
#include "internal/vault/vault_access_internal.h"

namespace vault {
namespace {

using testing::AgentTest;
using testing::FakeServer;
using testing::kFakeBase;
using testing::TempDir;

TEST(AgentSyncMessages, RoundTripAndRefuseWhatTheyDoNotWrite) {
  AgentSyncStatus s;
  s.server = "https://sync.example.com";
  s.until = Time::FromUnix(1'800'000'000, 0, 3600);
  s.lastSync = Time::FromUnix(1'799'999'000, 250'000'000);
  s.lastSyncAgeMs = 1200;
  s.lastPullAgeMs = 0;
  s.pending = 3;
  s.lastError = "GET https://sync.example.com/v1/versions: 503 busy";
  s.errorUntold = true;
  s.conflicts = {{"0123456789abcdef01234567", "bank"}, {"ff", ""}};
  const std::string body = encodeStatus(s);
  Result<AgentSyncStatus> back = decodeStatus(body);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(encodeStatus(*back), body);
  EXPECT_EQ(back->lastError, s.lastError);
  ASSERT_EQ(back->conflicts.size(), 2u);
  EXPECT_EQ(back->conflicts[0].name, "bank");
  EXPECT_EQ(decodeStatus(encodeStatus(AgentSyncStatus()))->server, "");

  // The fields' texts, as a status is made of them: one changed at a time.
  const auto field = [](std::string_view f) {
    std::string out(4, '\0');
    out[3] = static_cast<char>(f.size());
    return out + std::string(f);
  };
  const auto statusWith = [&field](int at, std::string_view text) {
    const char* texts[] = {"", "", "", "-1", "-1", "0", "", "0", "0", "0"};
    std::string out;
    for (int i = 0; i < 10; ++i) out += field(i == at ? text : texts[i]);
    return out;
  };
  ASSERT_TRUE(decodeStatus(statusWith(-1, "")).ok());
  for (const auto& [at, text] : std::vector<std::pair<int, std::string>>{
           {1, "2027-01-03T10:00:00.000Z"},  // not as Format writes it
           {1, "0001-01-01T00:00:00Z"},      // the zero time is written ""
           {3, "012"},
           {3, "+5"},
           {3, " 5"},
           {5, "1e3"},
           {7, "yes"},
           {8, "2"},
           {9, "17"},
           {9, "-1"},
           {9, "1"}}) {
    SCOPED_TRACE(std::to_string(at) + " " + text);
    EXPECT_FALSE(decodeStatus(statusWith(at, text)).ok());
  }
  EXPECT_FALSE(decodeStatus(statusWith(-1, "") + "x").ok());
  EXPECT_FALSE(decodeStatus(body.substr(0, body.size() - 1)).ok());

  SyncCounts c;
  c.pushed = 2;
  c.pulled = 1;
  c.pullMerged = true;
  c.conflicts = {{"ab", "mail"}};
  for (const Error& err : {Error(), Errorf("push x v2: 409 taken")}) {
    c.err = err;
    const std::string reply = encodeOutcome(c);
    Result<SyncCounts> got = decodeOutcome(reply);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(encodeOutcome(*got), reply);
    EXPECT_EQ(got->err.message(), err.message());
    EXPECT_EQ(got->conflicts[0].name, "mail");
  }
  for (std::string_view bad : {"", "~", "-", "+", "!"}) {
    EXPECT_FALSE(decodeOutcome(bad).ok()) << bad;
  }
}

bool eventually(const std::function<bool()>& holds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    if (holds()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return holds();
}

// The fixture's vault on the fake server, and an agent that syncs it but
// never by itself: only at its start and when it is told to.
class AgentSyncTest : public testing::AgentTest {
 protected:
  AgentSyncTest() {
    VaultInternal::doc(vault_).Server = std::string(kFakeBase);
    EXPECT_FALSE(vault_.Save());
    EXPECT_FALSE(Register(vault_, ctx_, ""));
    syncing_.http = &fake_;
    syncing_.interval = std::chrono::hours(1);
  }
  ~AgentSyncTest() override { Stop(); }

  void StartSyncing() {
    Start(std::chrono::minutes(1), &syncing_);
    ASSERT_TRUE(eventually([this] { return status().lastSyncAgeMs >= 0; }));
  }
  AgentSyncStatus status() {
    Result<std::optional<AgentSyncStatus>> s = AgentStatus(env_, vault_);
    return s.ok() && *s ? **s : AgentSyncStatus();
  }
  // Device B of the same account, with its own file.
  Vault joinB() {
    VaultAndError j = vault::Join(ctx_, dirB_.file("vault.json"), kFakeBase,
                                  vault_.doc().Header.Email, "master",
                                  testing::kFakeKdfFloor);
    EXPECT_FALSE(j.err) << j.err.message();
    return std::move(*j.vault);
  }
  std::vector<std::string> namesOnDisk() {
    std::vector<std::string> out;
    Result<Vault> v = Open(path(), "master");
    if (!v.ok()) return out;
    Result<std::vector<Entry>> live = v->latest(false);
    if (!live.ok()) return out;
    for (const Entry& e : *live) out.push_back(e.Name);
    return out;
  }

  FakeServer fake_;
  Context ctx_ = fake_.context();
  BackgroundSync::Options syncing_;
  TempDir dirB_;
};

TEST_F(AgentSyncTest, SyncsAtStartAndAtOnceWhenToldOfAChange) {
  StartSyncing();
  EXPECT_EQ(status().server, kFakeBase);
  EXPECT_EQ(status().pending, 0);  // the entry made before went up
  EXPECT_EQ(fake_.stored.size(), 1u);
  AgentSyncNews news = AgentNews(env_, vault_);
  EXPECT_TRUE(news.covered);
  EXPECT_TRUE(news.conflicts.empty() && news.failure.empty());

  Vault b = joinB();
  ASSERT_TRUE(b.Put("", Item{"from-b", "", SecretString("pw")}).ok());
  ASSERT_FALSE(Sync(b, ctx_).err);
  ASSERT_TRUE(TellAgentSaved(env_, vault_));
  EXPECT_TRUE(eventually([this] {
    return namesOnDisk() == std::vector<std::string>{"from-b", "github"};
  }));

  ASSERT_TRUE(b.Put("", Item{"second", "", SecretString("pw")}).ok());
  ASSERT_FALSE(Sync(b, ctx_).err);
  Result<std::optional<SyncCounts>> asked = SyncThroughAgent(env_, vault_);
  ASSERT_TRUE(asked.ok()) << asked.error().message();
  ASSERT_TRUE(*asked);
  EXPECT_FALSE((*asked)->err);
  EXPECT_EQ((*asked)->pulled, 1);
}

// Writers take turns with the agent through the lock file, but never wait
// for the server: the agent holds the lock only to merge and write.
TEST_F(AgentSyncTest, TheLockIsFreeWhileTheServerIsWaitedOn) {
  StartSyncing();
  std::atomic<bool> pulling{false}, answer{false};
  fake_.hook =
      [&](const HttpRequest& r) -> std::optional<Result<HttpResponse>> {
    if (r.method == "GET" && FakeServer::pathOf(r.url) == "/v1/versions") {
      pulling = true;
      // Bounded, so that a failed test still ends.
      eventually([&] { return answer.load(); });
    }
    return std::nullopt;
  };
  ASSERT_TRUE(TellAgentSaved(env_, vault_));
  ASSERT_TRUE(eventually([&] { return pulling.load(); }));
  VaultOptions impatient;
  impatient.lockWait = std::chrono::milliseconds(100);
  Result<Vault> other = Open(path(), "master", impatient);
  ASSERT_TRUE(other.ok());
  EXPECT_TRUE(other->Put("", Item{"meanwhile", "", SecretString("pw")}).ok());
  answer = true;
  // Merged under the lock on what the file held then, and pushed.
  EXPECT_TRUE(eventually([this] { return fake_.stored.size() == 2; }));
  EXPECT_TRUE(eventually([this] { return status().pending == 0; }));
}

TEST_F(AgentSyncTest, ConflictsAndFailuresAreToldOnce) {
  StartSyncing();
  Vault b = joinB();
  Result<Entry> github = b.find("github", false);
  ASSERT_TRUE(github.ok());
  // Both devices edit the entry; B's reaches the server first.
  Result<Vault> here = Open(path(), "master");
  ASSERT_TRUE(here.ok());
  ASSERT_TRUE(
      here->Put(github->ID, Item{"github", "ada", SecretString("from-a")})
          .ok());
  ASSERT_TRUE(
      b.Put(github->ID, Item{"github", "ada", SecretString("from-b")}).ok());
  ASSERT_FALSE(Sync(b, ctx_).err);
  ASSERT_TRUE(TellAgentSaved(env_, vault_));
  ASSERT_TRUE(eventually([this] { return !status().conflicts.empty(); }));

  AgentSyncNews news = AgentNews(env_, vault_);
  ASSERT_EQ(news.conflicts.size(), 1u);
  EXPECT_EQ(news.conflicts[0].name, "github");
  EXPECT_TRUE(AgentNews(env_, vault_).conflicts.empty());
  EXPECT_EQ(status().conflicts.size(), 1u);  // ks status keeps showing it

  fake_.hook = [](const HttpRequest& r) -> std::optional<Result<HttpResponse>> {
    if (FakeServer::pathOf(r.url) != "/v1/versions") return std::nullopt;
    return Result<HttpResponse>(HttpResponse{503, "down"});
  };
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(TellAgentSaved(env_, vault_));
    ASSERT_TRUE(eventually([this] { return !status().lastError.empty(); }));
  }
  news = AgentNews(env_, vault_);
  EXPECT_TRUE(news.covered);  // failing: it tries again by itself
  EXPECT_TRUE(news.failure.starts_with("GET http://fake.test/v1/versions"));
  EXPECT_TRUE(news.failure.ends_with(": 503 down"));
  news = AgentNews(env_, vault_);
  EXPECT_TRUE(news.covered);
  EXPECT_EQ(news.failure, "");
}

// A vault the agent does not sync is left to the command.
TEST_F(AgentTest, AnAgentOfALocalVaultCoversNothing) {
  Start();
  EXPECT_FALSE(AgentNews(env_, vault_).covered);
  Result<std::optional<AgentSyncStatus>> s = AgentStatus(env_, vault_);
  ASSERT_TRUE(s.ok()) << s.error().message();
  ASSERT_TRUE(*s);
  EXPECT_EQ((*s)->server, "");
  EXPECT_FALSE(TellAgentSaved(env_, vault_));
  Result<std::optional<SyncCounts>> asked = SyncThroughAgent(env_, vault_);
  ASSERT_TRUE(asked.ok());
  EXPECT_FALSE(*asked);
}

}  // namespace
}  // namespace vault
