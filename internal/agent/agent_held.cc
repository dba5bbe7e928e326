#include "internal/agent/agent_held.h"

#include <optional>
#include <string>

#include "internal/agent/agent_internal.h"
#include "internal/crypto/crypto.h"
#include "internal/vault/records.h"

namespace vault {

Result<bool> AgentStillHolds(const GetEnv& env, const Vault& v) {
  Result<std::string> dir = agentDir(env, DirUse::kExisting);
  if (!dir.ok()) return dir.error();
  if (dir->empty()) return false;
  Result<std::string> canonical = canonicalPath(v.path());
  if (!canonical.ok()) return false;
  Result<std::optional<agentConn>> conn =
      dialAgent(agentSocketPath(*dir, *canonical));
  if (!conn.ok()) return conn.error();
  if (!*conn) return false;
  Error err = (*conn)->send(
      encodeRequest(agentRequest{kOpKeys, *canonical, ToJson(v.header())}));
  if (err) return err;
  Result<std::string> got = (*conn)->receive();
  if (!got.ok()) return got.error();
  std::string& keys = *got;
  if (!keys.empty() && keys[0] == kReplyNo) return false;
  if (keys.size() != 1 + 2 * kKeySize || keys[0] != kReplyYes) {
    WipeString(keys);
    return Errorf("agent: unexpected reply");
  }
  const bool same = ConstantTimeEqual(
      std::string_view(keys).substr(1, kKeySize), v.VaultKey().Reveal());
  WipeString(keys);
  return same;
}

}  // namespace vault
