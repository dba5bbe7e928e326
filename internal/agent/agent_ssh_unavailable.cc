// Where there are no SSH keys (Windows, so far) the agent serves none.
#include "internal/agent/agent_ssh.h"

namespace vault {

struct AgentSshKeys::impl {};

Result<std::optional<std::string>> SshAgentSocket(const GetEnv&,
                                                  const std::string&) {
  return std::optional<std::string>();
}

Result<std::unique_ptr<AgentSshKeys>> AgentSshKeys::Start(const AgentListener&,
                                                          const AgentState&,
                                                          const GetEnv&,
                                                          const VaultOptions&) {
  return Errorf("SSH keys are not available on Windows");
}

AgentSshKeys::AgentSshKeys(std::unique_ptr<impl> impl)
    : impl_(std::move(impl)) {}
AgentSshKeys::~AgentSshKeys() = default;
bool AgentSshKeys::Refresh() { return true; }
void AgentSshKeys::Stop() {}

}  // namespace vault
