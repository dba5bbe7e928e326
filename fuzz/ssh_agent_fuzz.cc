// Feeds arbitrary bytes to the ssh-agent side as one client's stream, cut
// into messages as the server cuts it, each answered over three keys (one
// asking for confirmation), and the whole input once more as one message.
// Nothing may crash, hang or read out of bounds; every reply must be one
// the protocol has, and only a message of the allowed size is taken.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ssh/agent_protocol.h"
#include "internal/ssh/key_file.h"

namespace {

using namespace vault::ssh;

std::string fixture(const char* name) {
  std::ifstream in(std::string(KS_SSH_TESTDATA) + "/" + name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

const std::vector<AgentIdentity>& identities() {
  static const std::vector<AgentIdentity> ids = [] {
    std::vector<AgentIdentity> v;
    for (const char* name : {"ed25519.key", "ecdsa.key", "rsa.key"}) {
      vault::Result<KeyPair> key = DecodeKeyPair(fixture(name));
      if (!key.ok()) __builtin_trap();
      vault::Result<AgentIdentity> id = AgentIdentityOf(
          *key, v.size() == 2 ? Confirmation::kEachUse : Confirmation::kNone);
      if (!id.ok()) __builtin_trap();
      v.push_back(std::move(*id));
    }
    return v;
  }();
  return ids;
}

void checkReply(const std::string& reply) {
  if (reply.empty()) __builtin_trap();
  const auto type = static_cast<uint8_t>(reply[0]);
  if (type == kAgentFailure && reply.size() != 1) __builtin_trap();
  if (type != kAgentFailure && type != kAgentIdentitiesAnswer &&
      type != kAgentSignResponse) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  bool answer = false;
  const AgentHandler handler(identities(), [&](const AgentIdentity&) {
    answer = !answer;
    return answer;
  });
  std::string_view rest = bytes;
  for (;;) {
    const FrameScan scan = ScanFrame(rest);
    if (scan.state != FrameState::kComplete) break;
    if (scan.bodySize == 0 || scan.bodySize > kMaxAgentMessage)
      __builtin_trap();
    checkReply(handler.Handle(rest.substr(4, scan.bodySize)));
    rest.remove_prefix(4 + scan.bodySize);
  }
  checkReply(handler.Handle(bytes));
  return 0;
}
