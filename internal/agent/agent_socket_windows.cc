// The platform's side of the agent on Windows: an agent there would be a
// named pipe restricted to the user, and until that is written every call
// says the agent is unavailable.
#include "internal/agent/agent.h"
#include "internal/agent/agent_internal.h"

#include <string>
#include <utility>
#include <vector>

namespace vault {
namespace {
Error unavailable() { return Errorf("the agent is not available on Windows"); }
}  // namespace

std::vector<std::string> agentDirCandidates(const GetEnv&, const AgentRoots&) {
  return {};
}
Result<std::string> agentBindDir(const GetEnv&, const AgentRoots&) {
  return unavailable();
}
Result<bool> usableAgentDir(const std::string&) { return false; }
Result<std::string> canonicalPath(const std::string&) { return unavailable(); }
agentConn& agentConn::operator=(agentConn&& o) noexcept {
  std::swap(handle_, o.handle_);
  return *this;
}
agentConn::~agentConn() = default;
Error agentConn::send(std::string_view) { return unavailable(); }
Error agentConn::send(std::string_view, std::string_view) {
  return unavailable();
}
Result<SecretString> agentConn::receive() { return unavailable(); }
Result<std::optional<agentConn>> dialAgent(const std::string&) {
  return std::optional<agentConn>();
}
Result<AgentListener> AgentListener::ForVault(const GetEnv&, const std::string&,
                                              const AgentRoots&) {
  return unavailable();
}
Result<AgentListener> AgentListener::Adopt(intptr_t, std::string, std::string) {
  return unavailable();
}
AgentListener::~AgentListener() = default;
void AgentListener::Close() {}
void AgentListener::Detach() {}
Result<intptr_t> AgentListener::acceptPeer() { return unavailable(); }
agentEvent waitForEvent(const AgentListener&, intptr_t,
                        std::chrono::milliseconds) {
  return agentEvent::kStop;
}

}  // namespace vault
