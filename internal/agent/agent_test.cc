/*
 * Runs real agents on sockets in temporary directories and checks what clients get from them. A
 * client call can end in three ways, which the tests keep apart: a vault opened with the agent's
 * keys, an empty optional when no agent gives any, or an error when asking went wrong. The
 * AgentTest cases share the fixture's vault, environment and runtime directory and drive the agent
 * with Start, Stop and Join. The AgentPlaces test lays out its own directories and runs agents
 * through ThreadAgent, and the last two tests check decoding without a socket.
 */
#include "internal/agent/agent.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "internal/agent/agent_fixture.h"
#include "internal/agent/agent_internal.h"
#include "internal/sync/account.h"
#include "internal/vault/testutil.h"

namespace vault {
namespace {

using testing::AgentTest;
using testing::NewVault;
using testing::TempDir;

TEST_F(AgentTest, HandsOutTheKeysUntilStopped) {
  // With no agent running the call still succeeds and gives an empty optional, so ok() is checked
  // before the optional is looked at.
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
  // Reading an entry does not itself compare the auth key, so that half of the handed-out keys is
  // checked against the fixture's vault.
  EXPECT_EQ((*v)->Auth().Reveal(), vault_.Auth().Reveal());
  // The directory and the socket are the user's alone.
  struct stat st;
  ASSERT_EQ(::stat((runtime_ + "/kestrava").c_str(), &st), 0);
  // st_mode also holds the file type; masking with 0777 leaves the permission bits, which must
  // match exactly.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(listener_->socketPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Result<bool> stopped = StopAgent(env_, path());
  ASSERT_TRUE(stopped.ok()) << stopped.error().message();
  EXPECT_TRUE(*stopped);
  // Gone by the time StopAgent returns.
  EXPECT_NE(::access(listener_->socketPath().c_str(), F_OK), 0);
  // Joined only after the socket check, so that the check proves StopAgent itself waited for the
  // removal. The second StopAgent below finds no agent and answers false without an error.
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
  // An Error is true when something failed, so ASSERT_FALSE means the change worked. The running
  // agent is not told: it still holds the keys and header from before.
  ASSERT_FALSE(ChangeMaster(vault_, Context::Background(), "new master",
                            testing::kCheapKdf));
  Result<std::optional<Vault>> v = OpenByAgent();
  ASSERT_TRUE(v.ok()) << v.error().message();
  // A header the agent does not hold gives no vault rather than an error, so a caller can go on to
  // ask for the password. The Join that follows has no Stop before it and would hang if the agent
  // kept serving.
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
  // The open vault still carries the header it was opened with. Refresh takes in the file's new
  // one, so the next question is about a header the agent does not hold.
  ASSERT_FALSE((*v)->Refresh());
  held = AgentStillHolds(env_, **v);
  ASSERT_TRUE(held.ok()) << held.error().message();
  EXPECT_FALSE(*held);
  Join();  // the new header ended it
  // The same answer for another reason: the no above came while the agent was ending over the
  // header, this one comes when no agent is left.
  held = AgentStillHolds(env_, **v);
  ASSERT_TRUE(held.ok());
  EXPECT_FALSE(*held);
}

// A file that does not begin as the writer writes is read whole before
// the agent is asked, about the header that reading gives.
TEST_F(AgentTest, AFileInAnotherLayoutIsAskedAboutAsItReads) {
  Start();
  std::string text;
  {
    std::ifstream in(path(), std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Guards the premise of the test: if the writer stopped putting a newline after the brace, the
  // edit below would no longer turn its layout into a different one.
  ASSERT_EQ(text.substr(0, 2), "{\n");
  // Only the opening changes: "{\n" becomes "{ \n", which is the same JSON one byte longer. The
  // stream is a temporary, so it is flushed and closed at the end of this statement, before the
  // client reads the file.
  std::ofstream(path(), std::ios::binary | std::ios::trunc)
      << "{ " << text.substr(1);
  Result<std::optional<Vault>> v = OpenByAgent();
  ASSERT_TRUE(v.ok()) << v.error().message();
  ASSERT_TRUE(*v);
  Result<Entry> e = (*v)->find("github", false);
  ASSERT_TRUE(e.ok()) << e.error().message();
  EXPECT_EQ(e->Password, "pw");
}

TEST_F(AgentTest, EndsWhenItsTimeIsUp) {
  Start(std::chrono::milliseconds(200));
  // Nothing asks the agent to stop, so this returns only because the 200 ms ran out; an agent that
  // ignored its limit would hang the test here.
  Join();
  Result<std::optional<Vault>> v = OpenByAgent();
  ASSERT_TRUE(v.ok());
  EXPECT_FALSE(*v);
}

TEST_F(AgentTest, AnotherVaultAtThePathIsOpenedTheOrdinaryWay) {
  Start();
  TempDir other;
  NewVault(other);
  // The path stays the same and only the file behind it changes, so an agent that went by the path
  // alone would hand out keys for the wrong vault. rename needs both temporary directories on one
  // file system.
  ASSERT_EQ(::rename(other.file("vault.json").c_str(), path().c_str()), 0);
  Result<std::optional<Vault>> v = OpenByAgent();
  ASSERT_TRUE(v.ok());
  EXPECT_FALSE(*v);
}

TEST_F(AgentTest, ReplacesAStaleSocketButNotALiveAgent) {
  Start();
  // The listener is refused while the first agent lives. The same call succeeds twice further
  // down, once after Stop and once over a leftover socket file.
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
  // Closing a Unix socket does not remove its name, so the file must still be there; without it
  // the next ForVault would have nothing stale to replace.
  ASSERT_EQ(::access(socketPath.c_str(), F_OK), 0);
  Result<AgentListener> fresh = AgentListener::ForVault(env_, path());
  EXPECT_TRUE(fresh.ok()) << fresh.error().message();
}

TEST_F(AgentTest, RefusesADirectoryOthersMayEnter) {
  // The expected message names mode 0755, so the test needs a umask that leaves the read and enter
  // bits for group and others, such as 022.
  ASSERT_EQ(::mkdir((runtime_ + "/kestrava").c_str(), 0755), 0);
  Result<AgentListener> l = AgentListener::ForVault(env_, path());
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().message(), "agent directory " + runtime_ +
                                     "/kestrava is open to other users "
                                     "(mode 0755)");
  Result<std::optional<Vault>> v = OpenByAgent();
  ASSERT_FALSE(v.ok());
  // Client and listener must refuse the directory in the same words. The client gets an error
  // here, not the empty optional that stands for no agent.
  EXPECT_EQ(v.error().message(), l.error().message());
}

// Whatever a process posing as the agent answers, the client takes keys
// only from a reply of the one well-formed shape, and either way still
// reads the file the ordinary way or fails clearly.
TEST_F(AgentTest, TakesKeysOnlyFromAWellFormedReply) {
  struct Case {
    std::string reply;
    std::string wantErr;  // empty: no vault, and no error
  };
  // Keys are 64 bytes after the yes byte, so 63 and 65 miss by one on either side, and the last
  // case has the right length behind an unknown first byte. A plain no is the one reply here that
  // is not an error.
  const Case cases[] = {
      {std::string(1, kReplyNo), ""},
      {std::string(1, kReplyYes) + std::string(63, 'k'),
       "agent: unexpected reply"},
      {std::string(1, kReplyYes) + std::string(65, 'k'),
       "agent: unexpected reply"},
      {"?" + std::string(64, 'k'), "agent: unexpected reply"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.substr(0, 1) + " and " +
                 std::to_string(c.reply.size() - 1) + " bytes");
    Result<AgentListener> l = AgentListener::ForVault(env_, path());
    ASSERT_TRUE(l.ok()) << l.error().message();
    // Plays the agent for one connection: accept, read the request, send the prepared reply. The
    // ten-second limit lets the join below return even if the client never connects.
    std::thread impostor([&] {
      if (waitForEvent(*l, -1, std::chrono::seconds(10)) !=
          agentEvent::kConnection) {
        return;
      }
      Result<intptr_t> peer = l->acceptPeer();
      if (!peer.ok() || *peer < 0) return;
      agentConn conn(*peer);
      if (conn.receive().ok()) IgnoreError(conn.send(c.reply));
    });
    Result<std::optional<Vault>> v = OpenByAgent();
    // Joined before any ASSERT looks at the result: a failing ASSERT returns from the test, and
    // destroying a thread that is still joinable ends the whole program.
    impostor.join();
    if (c.wantErr.empty()) {
      ASSERT_TRUE(v.ok()) << v.error().message();
      EXPECT_FALSE(*v);
    } else {
      ASSERT_FALSE(v.ok());
      EXPECT_EQ(v.error().message(), c.wantErr);
    }
  }
}

// An agent serving one vault on a thread, bound where env and roots say.
class ThreadAgent {
 public:
  // ASSERT macros cannot be used in a constructor, so a failed bind is reported with EXPECT and
  // returns early. thread_ is then not joinable and stop_ still holds -1, which the destructor
  // allows for.
  ThreadAgent(const Vault& v, const std::string& path, const GetEnv& env,
              const AgentRoots& roots) {
    Result<AgentListener> l = AgentListener::ForVault(env, path, roots);
    EXPECT_TRUE(l.ok()) << l.error().message();
    if (!l.ok()) return;
    Result<AgentState> s = AgentStateOf(v, *canonicalPath(path),
                                        Time::Now().AddNanos(60000000000));
    EXPECT_TRUE(s.ok());
    // The listener, the state and the pipe must be in place before the thread starts, since it
    // reads them through this. The state's end time is 60 seconds away, far longer than a case
    // needs.
    listener_.emplace(std::move(*l));
    state_.emplace(std::move(*s));
    EXPECT_EQ(::pipe(stop_), 0);
    thread_ =
        std::thread([this] { ServeAgent(*listener_, *state_, stop_[0]); });
  }
  // A byte on the pipe ends ServeAgent. If StopAgent ended it earlier the write still succeeds,
  // because the read end stays open until after the join.
  ~ThreadAgent() {
    if (thread_.joinable()) {
      EXPECT_EQ(::write(stop_[1], "x", 1), 1);
      thread_.join();
    }
    for (int fd : stop_) {
      if (fd >= 0) ::close(fd);
    }
  }
  // Cuts the path at its last slash: "/a/b/c.sock" gives "/a/b".
  std::string socketDir() const {
    const std::string& p = listener_->socketPath();
    return p.substr(0, p.rfind('/'));
  }

 private:
  std::optional<AgentListener> listener_;
  std::optional<AgentState> state_;
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

// Hosts start programs without XDG_RUNTIME_DIR, or with another value than
// the terminal that ran ks unlock: wherever the agent bound, a client finds
// it in the user's runtime directory or the shared temporary one.
TEST(AgentPlaces, ClientsFindTheAgentWhateverTheirRuntimeDirectory) {
  TempDir dir;
  Vault v = NewVault(dir);
  const std::string path = dir.file("vault.json");
  const std::string uid = std::to_string(::geteuid());
  const AgentRoots roots{dir.file("run-user"), dir.file("tmp")};
  ASSERT_EQ(::mkdir(roots.runUser.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(roots.tmp.c_str(), 0777), 0);
  const std::string userRuntime = roots.runUser + "/" + uid;
  const std::string elsewhere = dir.file("elsewhere");
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
  // Each GetEnv owns its copy of runtime, so the pointer it returns is valid as long as that
  // GetEnv lives. An empty string means the variable is unset.
  auto envWith = [](std::string runtime) -> GetEnv {
    return [runtime](const char* name) -> const char* {
      return std::string_view(name) == "XDG_RUNTIME_DIR" && !runtime.empty()
                 ? runtime.c_str()
                 : nullptr;
    };
  };
  const GetEnv none = envWith("");
  // The variable names the very directory that the roots and uid lead to, and the list must hold
  // that place once. It does not exist yet, so candidates are listed whether or not they are
  // there.
  EXPECT_EQ(agentDirCandidates(envWith(userRuntime), roots),
            (std::vector<std::string>{userRuntime + "/kestrava",
                                      roots.tmp + "/kestrava-" + uid}));
  struct Case {
    std::string agentRuntime;  // XDG_RUNTIME_DIR of ks unlock; "" unset
    bool userRuntimeExists;
    std::string boundIn;
  };
  const Case cases[] = {
      {userRuntime, true, userRuntime + "/kestrava"},
      {"", true, userRuntime + "/kestrava"},
      {"", false, roots.tmp + "/kestrava-" + uid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.agentRuntime +
                 (c.userRuntimeExists ? " with " : " without ") + userRuntime);
    std::filesystem::remove_all(userRuntime);
    std::filesystem::remove_all(roots.tmp + "/kestrava-" + uid);
    if (c.userRuntimeExists) {
      ASSERT_EQ(::mkdir(userRuntime.c_str(), 0700), 0);
    }
    // Lives for one pass of the loop, so its destructor has ended the agent before the next case
    // clears the directories and binds again.
    ThreadAgent agent(v, path, envWith(c.agentRuntime), roots);
    EXPECT_EQ(agent.socketDir(), c.boundIn);
    // The third client's runtime directory is one that no agent here binds in, so it can succeed
    // only by looking in the other places too.
    for (const std::string& client : {std::string(), userRuntime, elsewhere}) {
      SCOPED_TRACE("client with " + client);
      Result<std::optional<Vault>> got =
          OpenWithAgent(envWith(client), path, {}, roots);
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_TRUE(*got);
    }
    // One agent per vault, wherever a second would bind.
    Result<AgentListener> second =
        AgentListener::ForVault(envWith(elsewhere), path, roots);
    // The refusal must also leave no directory behind: the mkdir after the loop expects to create
    // kestrava under elsewhere itself.
    EXPECT_FALSE(second.ok());
  }
  // A place others may enter is passed over while the agent is found in
  // another; alone, it is an error.
  ASSERT_EQ(::mkdir((elsewhere + "/kestrava").c_str(), 0755), 0);
  {
    // The last case of the loop left no user runtime directory, so this agent binds in the
    // temporary root, while the client meets the 0755 directory in its own.
    ThreadAgent agent(v, path, none, roots);
    Result<std::optional<Vault>> got =
        OpenWithAgent(envWith(elsewhere), path, {}, roots);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_TRUE(*got);
    Result<bool> stopped = StopAgent(envWith(elsewhere), path, roots);
    ASSERT_TRUE(stopped.ok());
    EXPECT_TRUE(*stopped);
  }
  // With both other places gone, the open directory is the only one left to the client, and its
  // error is no longer passed over.
  std::filesystem::remove_all(userRuntime);
  std::filesystem::remove_all(roots.tmp + "/kestrava-" + uid);
  Result<std::optional<Vault>> alone =
      OpenWithAgent(envWith(elsewhere), path, {}, roots);
  ASSERT_FALSE(alone.ok());
  EXPECT_EQ(alone.error().message(), "agent directory " + elsewhere +
                                         "/kestrava is open to other users "
                                         "(mode 0755)");
}

TEST(AgentRequest, DecodesOnlyWellFormedRequests) {
  const std::string good = encodeRequest({kOpKeys, "/v.json", "{}"});
  Result<agentRequest> r = decodeRequest(good);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->path, "/v.json");
  EXPECT_EQ(r->header, "{}");
  std::string unknownOp = good;
  unknownOp[0] = 'Z';
  // In order: nothing, an op alone, one byte missing, one byte too many, an unknown op, and an op
  // followed by four 0xff bytes, which a decoder taking them for a length must not follow past the
  // end.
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
  // Every byte differs from the others, so swapped halves or a shift would show, and the leading
  // zero byte would cut the keys short if they were handled as a C string.
  for (size_t i = 0; i < 64; ++i)
    keys->data()[i] = static_cast<unsigned char>(i);
  AgentState s{"/v.json", "{\"email\":\"e\"}", std::move(*keys),
               Time::FromUnix(1700000000, 0)};
  const SecretString bytes = EncodeAgentState(s, "/run/a.sock");
  Result<AgentHandover> back = DecodeAgentState(bytes.Reveal());
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->state.vaultPath, "/v.json");
  EXPECT_EQ(back->state.header, s.header);
  EXPECT_EQ(back->state.keys.Reveal(), s.keys.Reveal());
  EXPECT_TRUE(back->state.until.Equal(s.until));
  EXPECT_EQ(back->socketPath, "/run/a.sock");
  const std::string_view text = bytes.Reveal();
  // The decoder must use up its input exactly: one byte less and one byte more are both refused.
  EXPECT_FALSE(DecodeAgentState(text.substr(0, text.size() - 1)).ok());
  EXPECT_FALSE(DecodeAgentState(std::string(text) + "x").ok());
}

}  // namespace
}  // namespace vault
