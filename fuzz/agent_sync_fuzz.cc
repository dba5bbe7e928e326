// Feeds arbitrary bytes to the decoders of what an agent says about its
// background sync: the status and the outcome of a sync asked for. Neither
// may crash or read out of bounds, and what decodes encodes back to the
// same bytes, so that no two texts mean one reply.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/agent/sync_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  vault::Result<vault::AgentSyncStatus> s = vault::decodeStatus(bytes);
  if (s.ok()) {
    if (vault::encodeStatus(*s) != bytes) __builtin_trap();
    if (s->conflicts.size() > vault::kMaxAgentConflicts) __builtin_trap();
  }
  vault::Result<vault::SyncCounts> c = vault::decodeOutcome(bytes);
  if (c.ok() && vault::encodeOutcome(*c) != bytes) __builtin_trap();
  return 0;
}
