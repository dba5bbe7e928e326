// The ssh-agent side of an unlock agent: the SSH keys of the vault's live
// entries, in locked memory, served with the ssh-agent protocol on a second
// socket in the agent's directory, so that ssh signs with keys that never
// leave the vault but for the agent: agent_ssh.cc on POSIX, and on
// Windows a named pipe of the user's in agent_ssh_windows.cc.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/port/paths.h"
#include "internal/vault/vault.h"

namespace vault {

class AgentListener;
struct AgentState;

// The ssh-agent socket of the agent that holds the vault at path, when one
// serves SSH keys there now; nullopt when none does. An error when the
// agent directory is not safely this user's own.
Result<std::optional<std::string>> SshAgentSocket(const GetEnv& env,
                                                  const std::string& path);

// The keys an agent serves to ssh. Each key that asks for it is confirmed
// per signature through the askpass program of the environment it starts
// in (SSH_ASKPASS); other signatures need no one.
class AgentSshKeys {
 public:
  // Binds the socket beside the agent's (replacing one an agent that died
  // left), loads the keys of the vault's live entries that hold one, and
  // serves them on a thread of its own. An entry whose key cannot be read
  // or locked in memory is left out. The vault file is read with options,
  // whose sink hears of the versions that do not decrypt, at the start and
  // at each Refresh.
  static Result<std::unique_ptr<AgentSshKeys>> Start(
      const AgentListener& listener, const AgentState& state, const GetEnv& env,
      const VaultOptions& options);
  ~AgentSshKeys();
  AgentSshKeys(const AgentSshKeys&) = delete;
  AgentSshKeys& operator=(const AgentSshKeys&) = delete;

  // Loads the keys again when the vault file has changed since they were
  // loaded (one stat when it has not); clients connected when the set of
  // keys changes are dropped. false when the file now holds another header
  // (a changed master password, another vault): the agent must end.
  bool Refresh();
  // Stops serving and removes the socket; before the agent's own socket
  // goes, so that a successor never finds this one in its place.
  void Stop();

  struct impl;

 private:
  explicit AgentSshKeys(std::unique_ptr<impl> impl);
  std::unique_ptr<impl> impl_;
};

}  // namespace vault
