#include "internal/browser/agent_vault.h"

#include <utility>

#include "internal/agent/agent.h"

namespace vault::browser {

Result<Vault*> AgentVault::Unlocked() {
  if (held_) {
    // A file that cannot be followed (gone, another vault) is opened anew
    // below, which tells locked from broken.
    Error err = held_->Refresh();
    if (!err) {
      Result<bool> still = AgentStillHolds(env_, *held_);
      if (!still.ok()) return still.error();
      if (*still) return &*held_;
    }
    // The keys must not outlive the agent's word.
    held_.reset();
  }
  Result<std::optional<Vault>> opened = OpenWithAgent(env_, path_, options_);
  if (!opened.ok()) return opened.error();
  if (!*opened) return nullptr;
  held_.emplace(std::move(**opened));
  return &*held_;
}

void AgentVault::Changed() {
  if (held_ && changed_) changed_(*held_);
}

}  // namespace vault::browser
