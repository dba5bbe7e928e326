// What the programs ask of an agent that synchronises its vault in the
// background: how current it keeps the vault, what it has to tell (a
// conflict it kept, a failure), a saved change to send at once, and a sync
// on request. The agent's side is background_sync.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/agent.h"
#include "internal/base/error.h"
#include "internal/base/timestamp.h"
#include "internal/port/paths.h"
#include "internal/sync/sync.h"
#include "internal/vault/vault.h"

namespace vault {

// What a program says, once, after a read waited for a server that did not
// answer (IsTimeout): how not to wait.
inline constexpr std::string_view kNoWaitHint =
    "hint: the server did not answer; after 'ks unlock' reads no longer wait "
    "for it, and KS_OFFLINE=1 skips sync";

// A pull the agent made this recently keeps its vault current enough for a
// command to read the file without syncing itself.
inline constexpr std::chrono::seconds kAgentFreshness{60};

// An agent's synchronisation as it reports it.
struct AgentSyncStatus {
  // The server it syncs with; empty when it syncs nothing (a local-only
  // vault, or an agent that cannot sync).
  std::string server;
  Time until;  // when the agent ends
  // The last sync that went through, by the wall clock, and how long ago
  // by the agent's own clock; ages are -1 when there was none.
  Time lastSync;
  int64_t lastSyncAgeMs = -1;
  // The last pull merged into the file, also by a sync whose pushes failed.
  int64_t lastPullAgeMs = -1;
  int64_t pending = 0;    // versions the server has not acknowledged
  std::string lastError;  // of the last attempt; empty when it went through
  // For a command's request (AgentSyncNews): whether no command has been
  // told lastError yet.
  bool errorUntold = false;
  bool syncing = false;  // a sync is under way
  // For ks status, the latest the agent kept; for a command, those no
  // command has been told yet. At most kMaxAgentConflicts.
  std::vector<SyncConflict> conflicts;
};
inline constexpr size_t kMaxAgentConflicts = 16;

// The status of the agent that holds v's vault (for the header v read), or
// nullopt when none does; ks status asks this, and it changes nothing. An
// error when the agent cannot be asked (see OpenWithAgent). One round trip
// on the agent's socket.
Result<std::optional<AgentSyncStatus>> AgentStatus(
    const GetEnv& env, const Vault& v, const AgentRoots& roots = AgentRoots());

// What a command on v does about synchronisation while an agent may be
// syncing v's vault in the background.
struct AgentSyncNews {
  // The agent keeps the vault current: its last pull is less than
  // kAgentFreshness old, or it is failing (it tries again by itself, and
  // the command would only wait on the same server). The command reads the
  // file without syncing and, after a write, only tells the agent (Saved).
  bool covered = false;
  // What the agent's syncs found that no command has been told yet.
  std::vector<SyncConflict> conflicts;
  std::string failure;  // its failure, when untold; else empty
};
// Asks the agent that holds v's vault, taking what it had to tell: told to
// this caller, it is not told again. Without an agent, or when it cannot be
// asked, nothing is covered and there is nothing to tell. One round trip.
AgentSyncNews AgentNews(const GetEnv& env, const Vault& v,
                        const AgentRoots& roots = AgentRoots());

// Tells the agent that holds v's vault that a change was saved, so that it
// syncs at once; false when no agent took the message.
bool TellAgentSaved(const GetEnv& env, const Vault& v,
                    const AgentRoots& roots = AgentRoots());

// Has the agent that holds v's vault run a sync that starts after this
// call, and waits for its outcome however long it takes (the agent says
// every second that it is still at it): its counts, conflicts and error.
// nullopt when no agent holds the vault or it does not sync it; an error
// when the agent cannot be asked or ends meanwhile.
Result<std::optional<SyncCounts>> SyncThroughAgent(
    const GetEnv& env, const Vault& v, const AgentRoots& roots = AgentRoots());

}  // namespace vault
