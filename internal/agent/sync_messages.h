// The agent's messages about its background synchronisation, beside the key
// and stop requests of agent_internal.h. Requests keep that form (the
// operation, the vault's canonical path and the header the client read),
// so the agent checks them alike; the replies' bodies are length-prefixed
// fields, as everything on the socket, inside the same bounded frames.
// Library-internal.
#pragma once

#include <string>
#include <string_view>

#include "internal/agent/agent_sync.h"
#include "internal/base/error.h"
#include "internal/sync/sync.h"

namespace vault {

inline constexpr char kOpStatus = 'Q';     // the status, for ks status
inline constexpr char kOpNews = 'W';       // the status, taking what is untold
inline constexpr char kOpSaved = 'N';      // a change was saved: sync now
inline constexpr char kOpSyncNow = 'Y';    // sync now, answer with the outcome
inline constexpr char kReplyWait = '~';    // still syncing: read on
inline constexpr char kReplyFailed = '!';  // the sync failed: its error follows

bool isSyncOp(char op);

// The status after the reply's '+'. decodeStatus refuses a body that is
// not exactly one: a missing or extra field, a number or time not written
// as encodeStatus writes it, more than kMaxAgentConflicts conflicts.
std::string encodeStatus(const AgentSyncStatus& s);
Result<AgentSyncStatus> decodeStatus(std::string_view body);

// The final reply to a sync request: '+' with the counts and conflicts, or
// kReplyFailed with the error's text (and the counts, which a failure keeps
// too). decodeOutcome gives back the same record, its error one made of
// that text; it refuses anything else, kReplyWait included.
std::string encodeOutcome(const SyncCounts& c);
Result<SyncCounts> decodeOutcome(std::string_view reply);

}  // namespace vault
