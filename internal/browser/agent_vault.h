// The vault as the host reaches it in the programs: through the agent of
// `ks unlock`, asked again before every request.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "internal/browser/host.h"
#include "internal/port/paths.h"
#include "internal/vault/vault.h"

namespace vault::browser {

class AgentVault : public VaultAccess {
 public:
  // The vault at path, through env's agent directory, opened with options;
  // changed runs after each saved change (ks synchronises there).
  AgentVault(GetEnv env, std::string path, VaultOptions options,
             std::function<void(Vault&)> changed)
      : env_(std::move(env)),
        path_(std::move(path)),
        options_(std::move(options)),
        changed_(std::move(changed)) {}

  // Keeps the vault open between requests, so that what it decrypted stays
  // decrypted, but follows its file (Refresh) and uses it only after the
  // agent confirms it still holds it; otherwise opens it anew through an
  // agent, or drops it and answers null. Never prompts or derives a key.
  Result<Vault*> Unlocked() override;
  void Changed() override;

 private:
  GetEnv env_;
  std::string path_;
  VaultOptions options_;
  std::function<void(Vault&)> changed_;
  std::optional<Vault> held_;
};

}  // namespace vault::browser
