// What the ssh-agent side of an agent does alike on every system: loading
// the keys of the vault it holds (agent_ssh_keys.cc). The serving is the
// platform's: a Unix socket in agent_ssh.cc, a named pipe in
// agent_ssh_windows.cc.
#pragma once

#include <vector>

#include "internal/agent/agent.h"
#include "internal/ssh/agent_protocol.h"
#include "internal/vault/vault.h"

namespace vault {

enum class loadedKeys { kKeys, kOtherHeader, kUnreadable };

// The keys of the live entries of the vault the agent holds, read afresh
// from its file (with options) with the agent's vault key, into out. An
// entry whose key cannot be read or locked in memory is left out.
loadedKeys loadSshKeys(const AgentState& s, const VaultOptions& options,
                       std::vector<ssh::AgentIdentity>& out);

// Whether two sets of keys serve the same: blobs, comments, confirmation.
bool sameSshKeys(const std::vector<ssh::AgentIdentity>& a,
                 const std::vector<ssh::AgentIdentity>& b);

}  // namespace vault
