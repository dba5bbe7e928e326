// Opening a vault as both programs do: with the keys of an agent that holds
// it, else with the master password from KS_MASTER or from the caller.
#pragma once

#include <functional>
#include <string>

#include "internal/base/error.h"
#include "internal/base/secret.h"
#include "internal/port/paths.h"
#include "internal/vault/vault.h"

namespace vault {

// The master password when neither KS_MASTER nor an agent gives the keys:
// ks prompts for it, ks-mcp never does and answers with the empty one.
using PasswordSource = std::function<Result<SecretString>()>;

// Told why the agent could not be asked; see OpenWithAgent.
using AgentProblem = std::function<void(const Error&)>;

// Opens the vault at path with options. When KS_MASTER in env is set and not
// empty, with that password, and no agent is asked. Otherwise with the keys
// of an agent that holds the vault (no key derivation); when none does, with
// the password that password() gives. An agent that cannot be asked is told to
// onAgentProblem (when given) before password() is called, and the vault
// is then opened as if no agent ran. Errors from password() and from Open
// come back unchanged. Reads the vault file; may talk to the agent.
Result<Vault> OpenVault(const std::string& path, const GetEnv& env,
                        const PasswordSource& password,
                        const AgentProblem& onAgentProblem = nullptr,
                        const VaultOptions& options = {});

}  // namespace vault
