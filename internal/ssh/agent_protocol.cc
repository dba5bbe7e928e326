#include "internal/ssh/agent_protocol.h"

#include <algorithm>
#include <utility>

#include "internal/ssh/signature.h"
#include "internal/ssh/wire_internal.h"

namespace vault::ssh {
namespace {

std::string failure() {
  return std::string(1, static_cast<char>(kAgentFailure));
}

}  // namespace

Result<AgentIdentity> AgentIdentityOf(const KeyPair& key,
                                      Confirmation confirm) {
  Result<LockedBytes> locked = LockedBytes::Make(key.Private.size());
  if (!locked.ok()) return locked.error();
  std::copy_n(key.Private.data(), key.Private.size(), locked->data());
  return AgentIdentity{key.Public, key.Comment, std::move(*locked), confirm};
}

std::string ConfirmPrompt(const AgentIdentity& key) {
  return Sprintf(
      "Allow use of key %s?\nKey fingerprint %s.",
      key.Comment.empty() ? std::string("(no comment)") : key.Comment,
      Fingerprint(key.Public));
}

AgentHandler::AgentHandler(std::span<const AgentIdentity> keys,
                           ConfirmFn confirm)
    : keys_(keys), confirm_(std::move(confirm)) {}

std::string AgentHandler::Handle(std::string_view request) const {
  wireReader r(request);
  const std::optional<uint8_t> type = r.byte();
  if (!type) return failure();
  switch (*type) {
    case kAgentcRequestIdentities:
      return r.empty() ? identities() : failure();
    case kAgentcSignRequest:
      return sign(r.rest());
    default:
      // Adding, removing, locking, smartcards, extensions, and the old
      // protocol's requests alike.
      return failure();
  }
}

std::string AgentHandler::identities() const {
  return writeWire([&](wireWriter& w) {
    w.byte(kAgentIdentitiesAnswer);
    w.u32(static_cast<uint32_t>(keys_.size()));
    for (const AgentIdentity& k : keys_) {
      w.string(k.Public.Blob);
      w.string(k.Comment);
    }
  });
}

std::string AgentHandler::sign(std::string_view body) const {
  wireReader r(body);
  auto blob = r.string();
  auto data = r.string();
  auto flags = r.u32();
  if (!blob || !data || !flags || !r.empty()) return failure();
  const auto key = std::find_if(
      keys_.begin(), keys_.end(),
      [&](const AgentIdentity& k) { return k.Public.Blob == *blob; });
  if (key == keys_.end()) return failure();
  if (key->Confirm == Confirmation::kEachUse && !(confirm_ && confirm_(*key))) {
    return failure();
  }
  Result<std::string> sig = Sign(key->Private.Reveal(), *data, *flags);
  if (!sig.ok()) return failure();
  return writeWire([&](wireWriter& w) {
    w.byte(kAgentSignResponse);
    w.string(*sig);
  });
}

std::string FrameMessage(std::string_view body) {
  return writeWire([&](wireWriter& w) { w.string(body); });
}

FrameScan ScanFrame(std::string_view buffered) {
  wireReader r(buffered);
  const std::optional<uint32_t> n = r.u32();
  if (!n) return {};
  if (*n == 0 || *n > kMaxAgentMessage) return {FrameState::kRefused, 0};
  if (r.rest().size() < *n) return {FrameState::kIncomplete, *n};
  return {FrameState::kComplete, *n};
}

}  // namespace vault::ssh
