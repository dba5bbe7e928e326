// What the environment decides at the tool server's start.
#pragma once

#include <string>

#include "cmd/ks-mcp/tools.h"
#include "internal/base/error.h"
#include "internal/port/paths.h"

namespace ksmcp {

// Looks up an environment variable; nullptr when unset.
using EnvFn = vault::GetEnv;

struct Settings {
  // As ks finds it (vault::VaultPath).
  std::string vaultPath;
  // KS_MCP_READONLY: kReadOnly for "1", "true", "yes" or "on" in any
  // letter case.
  Access access = Access::kReadWrite;
  // Off exactly when KS_OFFLINE is "1"; no client yet.
  AutoSync sync;
  // KS_MCP_REVEAL "never": secrets are withheld from every tool result.
  Reveal reveal = Reveal::kAsk;
  // KS_MCP_CONFIRM_WRITES off ("0", "false", "no" or "off"): writes are
  // not put to the user even when the client could ask.
  ConfirmWrites confirmWrites = ConfirmWrites::kAsk;
};

// The settings, or an error naming the variable and the values it takes
// when one of the switches holds anything else: a setting meant to protect
// the vault must not fail open on a spelling it does not know.
vault::Result<Settings> settingsFrom(const EnvFn& env);

}  // namespace ksmcp
