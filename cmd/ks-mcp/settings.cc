#include "cmd/ks-mcp/settings.h"

#include <optional>
#include <string_view>

#include "internal/base/unicode.h"

namespace ksmcp {
namespace {

// A yes-or-no switch: true for "1", "true", "yes" and "on", false for "",
// "0", "false", "no" and "off", in any letter case; nullopt otherwise.
std::optional<bool> parseSwitch(std::string_view value) {
  const std::string v = vault::Lower(value);
  for (std::string_view yes : {"1", "true", "yes", "on"}) {
    if (v == yes) return true;
  }
  for (std::string_view no : {"", "0", "false", "no", "off"}) {
    if (v == no) return false;
  }
  return std::nullopt;
}

// The switch named name: fallback when unset, an error for a value it does
// not know.
vault::Result<bool> readSwitch(const EnvFn& env, const char* name,
                               bool fallback) {
  const char* value = env(name);
  if (value == nullptr) return fallback;
  std::optional<bool> on = parseSwitch(value);
  if (!on) {
    return vault::Errorf(
        "%s is %q: use 1, true, yes or on, or 0, false, no, off or nothing",
        name, value);
  }
  return *on;
}

}  // namespace

vault::Result<Settings> settingsFrom(const EnvFn& env) {
  Settings s;
  s.vaultPath = vault::VaultPath(env);
  vault::Result<bool> readOnly = readSwitch(env, "KS_MCP_READONLY", false);
  if (!readOnly.ok()) return readOnly.error();
  if (*readOnly) s.access = Access::kReadOnly;
  vault::Result<bool> confirm = readSwitch(env, "KS_MCP_CONFIRM_WRITES", true);
  if (!confirm.ok()) return confirm.error();
  if (!*confirm) s.confirmWrites = ConfirmWrites::kNever;
  if (const char* reveal = env("KS_MCP_REVEAL"); reveal != nullptr) {
    const std::string v = vault::Lower(reveal);
    if (v == "never") {
      s.reveal = Reveal::kNever;
    } else if (v != "" && v != "ask") {
      return vault::Errorf("KS_MCP_REVEAL is %q: use never, ask or nothing",
                           reveal);
    }
  }
  const char* offline = env("KS_OFFLINE");
  if (offline != nullptr && std::string_view(offline) == "1") {
    s.sync.on = false;
  }
  return s;
}

}  // namespace ksmcp
