// The ssh-agent protocol (draft-miller-ssh-agent) as the unlock agent
// serves it: clients may list the keys and ask for signatures. The keys
// come from the vault, so a client may not add, remove or lock any, and no
// extension is offered: every such request gets SSH_AGENT_FAILURE.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/secret.h"
#include "internal/ssh/key.h"

namespace vault::ssh {

// A message is a 4-byte big-endian length, then that many bytes, the first
// of which is its number. OpenSSH's agent refuses longer messages too; no
// request of the protocol comes near it.
inline constexpr size_t kMaxAgentMessage = 256 * 1024;

inline constexpr uint8_t kAgentFailure = 5;
inline constexpr uint8_t kAgentSuccess = 6;
inline constexpr uint8_t kAgentcRequestIdentities = 11;
inline constexpr uint8_t kAgentIdentitiesAnswer = 12;
inline constexpr uint8_t kAgentcSignRequest = 13;
inline constexpr uint8_t kAgentSignResponse = 14;

// Whether the agent asks the user before each signature with a key, as
// ssh-agent does for keys added with ssh-add -c.
enum class Confirmation { kNone, kEachUse };

// One key the agent serves. Move-only: the private key lives in locked
// memory.
struct AgentIdentity {
  PublicKey Public;
  std::string Comment;
  LockedBytes Private;  // a key pair's Private bytes
  Confirmation Confirm = Confirmation::kNone;
};

// The identity of a key pair, its private key copied into locked memory;
// an error when the system refuses to lock more memory.
Result<AgentIdentity> AgentIdentityOf(const KeyPair& key, Confirmation confirm);

// Asks the user whether key may sign now; true means yes. Called only for
// keys whose Confirm is kEachUse.
using ConfirmFn = std::function<bool(const AgentIdentity& key)>;

// What to ask: the key's comment and fingerprint.
std::string ConfirmPrompt(const AgentIdentity& key);

// Answers requests with a set of keys. Holds no state of its own between
// requests, so one handler may serve every connection.
class AgentHandler {
 public:
  // keys must outlive the handler. With an empty confirm, a key that asks
  // for confirmation never signs.
  AgentHandler(std::span<const AgentIdentity> keys, ConfirmFn confirm);

  // The reply to one request (a message without its length). Never fails:
  // whatever is malformed, unknown, refused or cannot be signed gets
  // SSH_AGENT_FAILURE, as the protocol asks.
  std::string Handle(std::string_view request) const;

 private:
  std::string identities() const;
  std::string sign(std::string_view request) const;
  std::span<const AgentIdentity> keys_;
  ConfirmFn confirm_;
};

// A message with its length in front.
std::string FrameMessage(std::string_view body);

// What the bytes buffered from a stream hold at their front: a whole
// message (its body follows the 4-byte length and is bodySize long), the
// start of one, or a length the agent refuses (zero, or over
// kMaxAgentMessage), after which the stream cannot be read on.
enum class FrameState { kIncomplete, kComplete, kRefused };
struct FrameScan {
  FrameState state = FrameState::kIncomplete;
  size_t bodySize = 0;
};
FrameScan ScanFrame(std::string_view buffered);

}  // namespace vault::ssh
