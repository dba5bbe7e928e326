#include "internal/agent/open_vault.h"

#include <optional>
#include <string_view>
#include <utility>

#include "internal/agent/agent.h"

namespace vault {

Result<Vault> OpenVault(const std::string& path, const GetEnv& env,
                        const PasswordSource& password,
                        const AgentProblem& onAgentProblem,
                        const VaultOptions& options) {
  // A password in the environment is the caller's choice: it is used, and
  // a wrong one reported, even while an agent holds the vault.
  if (const char* given = env("KS_MASTER"); given != nullptr && *given) {
    const SecretBytes master{std::string_view(given)};
    return Open(path, master.Reveal(), options);
  }
  Result<std::optional<Vault>> held = OpenWithAgent(env, path, options);
  if (!held.ok()) {
    if (onAgentProblem) onAgentProblem(held.error());
  } else if (*held) {
    return std::move(**held);
  }
  Result<SecretString> master = password();
  if (!master.ok()) return master.error();
  return Open(path, master->Reveal(), options);
}

}  // namespace vault
