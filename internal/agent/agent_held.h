// Asking an agent again, for a process that keeps a vault open for a long
// time (the browser host): its keys must serve only while the agent that
// gave them still holds the vault, so that `ks lock`, the agent's end of
// life or a changed master password stop the process too.
#pragma once

#include "internal/base/error.h"
#include "internal/port/paths.h"
#include "internal/vault/vault.h"

namespace vault {

// Whether an agent holds v's vault now, for the header v has in memory
// (Refresh v first to follow the file) and with the vault key v holds.
// false when no agent runs for v's path, the agent refuses the header
// (which also ends it, as for OpenWithAgent) or holds another key. An error
// when the agent's directory or socket is not safely this user's own, or
// the agent answers nonsense. One round trip on the agent's socket; reads
// no file.
Result<bool> AgentStillHolds(const GetEnv& env, const Vault& v);

}  // namespace vault
