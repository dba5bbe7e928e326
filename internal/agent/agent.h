// The agent: a background process that holds one vault's keys for a while,
// so that commands on that vault need no master password. Both programs use
// the client side (OpenWithAgent); ks starts agents and runs ServeAgent in
// them. Same-user processes can obtain the keys while an agent runs, as with
// ssh-agent; no one else can: the socket lives in a directory only the user
// may enter (on Windows it is a named pipe only the user may open), and each
// side checks the other's user id.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/port/paths.h"
#include "internal/base/secret.h"
#include "internal/base/timestamp.h"
#include "internal/vault/vault.h"

namespace vault {

class AgentSshKeys;    // agent_ssh.h
class BackgroundSync;  // background_sync.h
class UserPipeServer;  // internal/port/user_pipe.h, on Windows

// The longest an agent may hold a vault.
inline constexpr std::chrono::hours kMaxAgentLife{24};

// Where this user's agents may listen: the directories of the user's
// runtime directory (<runUser>/<uid>) and of the shared temporary one
// (<tmp>/kestrava-<uid>), besides $XDG_RUNTIME_DIR/kestrava. Hosts often
// start programs without XDG_RUNTIME_DIR or with another value than a
// terminal has, so clients look in every one of these that exists and is
// safely the user's own. Tests put the roots in a temporary directory.
struct AgentRoots {
  std::string runUser = "/run/user";
  std::string tmp = "/tmp";
};

// Opens the vault at path, with options, with the keys its agent holds: no
// key derivation. nullopt when no agent holds this vault: none runs for the
// path, the file cannot be read (the caller's ordinary open reports why), or
// the file's header is not the one the agent unlocked (another vault, or a
// changed master password), which also ends that agent. An error when the
// agent's directory or socket is not safely this user's own, or the agent
// answers nonsense; the caller may then open the vault the ordinary way.
Result<std::optional<Vault>> OpenWithAgent(
    const GetEnv& env, const std::string& path,
    const VaultOptions& options = {}, const AgentRoots& roots = AgentRoots());

// Asks the agent again, for a process that keeps a vault open for a long
// time (the browser host): its keys must serve only while the agent that
// gave them still holds the vault, so that `ks lock`, the agent's end of
// life or a changed master password stop the process too. Whether an agent
// holds v's vault now, for the header v has in memory (Refresh v first to
// follow the file) and with the vault key v holds: false when no agent runs
// for v's path, the agent refuses the header (which also ends it, as for
// OpenWithAgent) or holds another key. An error when the agent's directory
// or socket is not safely this user's own, or the agent answers nonsense.
// One round trip on the agent's socket; reads no file.
Result<bool> AgentStillHolds(const GetEnv& env, const Vault& v,
                             const AgentRoots& roots = AgentRoots());

// Ends the agent that holds the vault at path, and returns whether one did.
// When it returns, that agent's socket is gone.
Result<bool> StopAgent(const GetEnv& env, const std::string& path,
                       const AgentRoots& roots = AgentRoots());

// The listening socket of a new agent, bound under the name for one vault
// in the agent directory where it binds (see agentBindDir; made 0700 if
// missing). Removes its socket file
// when it dies, unless another agent has replaced it meanwhile. On Windows
// a named pipe (\\.\pipe\kestrava-<user SID>-<hash>), which goes when its
// last handle closes.
class AgentListener {
 public:
  // Binds the socket for the vault at path (its canonical form names it).
  // A stale socket file left by an agent that died is replaced; a live
  // agent for the same vault, in any of the places clients look, is an
  // error (StopAgent it first). On Windows it binds nothing: the agent
  // makes the pipe when it adopts the listener.
  static Result<AgentListener> ForVault(const GetEnv& env,
                                        const std::string& path,
                                        const AgentRoots& roots = AgentRoots());
  // Takes over a listening socket handed down by the process that bound it
  // (on Windows: makes the pipe, handle unused).
  static Result<AgentListener> Adopt(intptr_t handle, std::string socketPath,
                                     std::string vaultPath);

  AgentListener(AgentListener&& o) noexcept;
  AgentListener& operator=(AgentListener&&) = delete;
  AgentListener(const AgentListener&) = delete;
  ~AgentListener();

  // What a process handing the listener down passes (-1 on Windows).
  intptr_t handle() const { return handle_; }
  const std::string& socketPath() const { return socketPath_; }
  // The canonical path of the vault it serves.
  const std::string& vaultPath() const { return vaultPath_; }
  // Windows: the pipe it serves (null once closed).
  UserPipeServer* pipe() const { return pipe_.get(); }
  // Removes the socket file (if still ours) and stops listening, so a
  // client that is told the agent ended finds nothing there.
  void Close();
  // Closes this process's handle but leaves the socket file: for the
  // process that handed the socket down to the agent.
  void Detach();

  // One accepted connection from a process of this user: a handle, or -1
  // when the peer runs as another user and was turned away, or went away
  // first. An error when the listener itself fails.
  Result<intptr_t> acceptPeer();

 private:
  AgentListener() = default;
  intptr_t handle_ = -1;
  std::string socketPath_;
  std::string vaultPath_;
  uint64_t device_ = 0;  // of the socket file, to tell it from a successor
  uint64_t inode_ = 0;
  // Windows: the pipe, which must stay where it is while it waits (shared
  // only so that this header need know no more than its name).
  std::shared_ptr<UserPipeServer> pipe_;
};

// What an agent holds: the vault it serves, the header it unlocked (compact
// JSON), the vault key and the auth key, and when it ends.
struct AgentState {
  std::string vaultPath;
  std::string header;
  LockedBytes keys;  // the vault key, then the auth key: 32 bytes each
  Time until;
};

// The hand-over from the process that unlocked a vault to the agent process
// it starts: everything an agent holds, and the socket it listens on.
SecretString EncodeAgentState(const AgentState& s, std::string_view socketPath);
struct AgentHandover {
  AgentState state;
  std::string socketPath;
};
Result<AgentHandover> DecodeAgentState(std::string_view bytes);

// Builds the state for an unlocked vault; fails only when memory cannot be
// locked.
Result<AgentState> AgentStateOf(const Vault& v, const std::string& canonical,
                                Time until);

// Serves key requests from this user's processes until the agent's time is
// up, a stop request for its vault comes, a client shows a different header
// for its vault (the file was replaced or its master password changed), or
// stopHandle (-1 for none) becomes readable. Never hands keys to another
// vault path or to another user's process. With ssh, its SSH keys follow
// the vault file meanwhile (a new header there ends the agent too), and
// they stop being served before the agent's socket goes. With sync, the
// requests about its background synchronisation (agent_sync.h) are
// answered from it, under the same checks; without, as by an agent that
// does not sync. The caller wipes the state.
void ServeAgent(AgentListener& listener, const AgentState& state,
                intptr_t stopHandle, AgentSshKeys* ssh = nullptr,
                BackgroundSync* sync = nullptr);

}  // namespace vault
