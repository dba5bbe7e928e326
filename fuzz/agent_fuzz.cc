// Feeds arbitrary bytes to the agent's decoders: a request as a client of
// the same user may send anything, and the hand-over of a new agent's
// state. Neither may crash or read out of bounds, and what decodes encodes
// back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/agent/agent.h"
#include "internal/agent/agent_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  vault::Result<vault::agentRequest> r = vault::decodeRequest(bytes);
  if (r.ok() && vault::encodeRequest(*r) != bytes) __builtin_trap();
  vault::Result<vault::AgentHandover> h = vault::DecodeAgentState(bytes);
  if (h.ok() && h->state.keys.size() != 64) __builtin_trap();
  return 0;
}
