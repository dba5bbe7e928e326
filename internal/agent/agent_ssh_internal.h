// What the ssh-agent side of an agent does alike on every system: loading
// the keys of the vault it holds (agent_ssh_keys.cc). The serving is the
// platform's: a Unix socket in agent_ssh.cc, a named pipe in
// agent_ssh_windows.cc.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "internal/agent/agent.h"
#include "internal/port/disk_file.h"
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

// The platforms' serving states (Impl) share these members: state,
// options, keys, seen (the vault file's identity when its keys were
// loaded), and start() / halt() of the serving threads.

// Loads the first keys before serving starts; an error when the file holds
// another vault by now.
template <typename Impl>
Error startSshKeys(Impl& impl) {
  Result<std::optional<FileIdentity>> seen = StatFile(impl.state.vaultPath);
  if (seen.ok()) impl.seen = *seen;
  if (loadSshKeys(impl.state, impl.options, impl.keys) ==
      loadedKeys::kOtherHeader) {
    return Errorf("%s holds another vault now", impl.state.vaultPath);
  }
  impl.start();
  return Error();
}

// AgentSshKeys::Refresh on every platform.
template <typename Impl>
bool refreshSshKeys(Impl& impl) {
  Result<std::optional<FileIdentity>> now = StatFile(impl.state.vaultPath);
  // A file gone for a moment, or one that cannot be looked at: the keys
  // loaded serve on until it can be read.
  if (!now.ok() || !*now) return true;
  if (impl.seen && **now == *impl.seen) return true;
  std::vector<ssh::AgentIdentity> fresh;
  const loadedKeys got = loadSshKeys(impl.state, impl.options, fresh);
  if (got == loadedKeys::kOtherHeader) return false;
  if (got == loadedKeys::kUnreadable) return true;  // tried again next time
  impl.seen = **now;
  if (sameSshKeys(fresh, impl.keys)) return true;
  impl.halt();
  impl.keys = std::move(fresh);
  impl.start();
  return true;
}

}  // namespace vault
