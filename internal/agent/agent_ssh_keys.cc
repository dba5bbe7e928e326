#include "internal/agent/agent_ssh_internal.h"

#include <string_view>
#include <utility>

#include "internal/crypto/crypto.h"
#include "internal/ssh/key_file.h"
#include "internal/vault/records.h"

namespace vault {

loadedKeys loadSshKeys(const AgentState& s, const VaultOptions& options,
                       std::vector<ssh::AgentIdentity>& out) {
  Result<Vault> v = read(s.vaultPath, options);
  if (!v.ok()) return loadedKeys::kUnreadable;
  if (ToJson(v->header()) != s.header) return loadedKeys::kOtherHeader;
  const std::string_view keys = s.keys.Reveal();
  if (v->UnlockWith(keys.substr(0, kKeySize), keys.substr(kKeySize))) {
    return loadedKeys::kUnreadable;
  }
  Result<std::vector<Entry>> live = v->latest(false);
  if (!live.ok()) return loadedKeys::kUnreadable;
  for (Entry& e : *live) {
    if (e.SSH.PrivateKey.empty()) continue;
    Result<ssh::KeyPair> pair = ssh::DecodeKeyPair(e.SSH.PrivateKey.Reveal());
    if (!pair.ok()) continue;
    // What ssh-add -l shows: the key's own comment, else the entry's name.
    if (pair->Comment.empty()) pair->Comment = e.Name;
    Result<ssh::AgentIdentity> id =
        ssh::AgentIdentityOf(*pair, e.SSH.Confirm ? ssh::Confirmation::kEachUse
                                                  : ssh::Confirmation::kNone);
    if (id.ok()) out.push_back(std::move(*id));
  }
  return loadedKeys::kKeys;
}

bool sameSshKeys(const std::vector<ssh::AgentIdentity>& a,
                 const std::vector<ssh::AgentIdentity>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].Public.Blob != b[i].Public.Blob || a[i].Comment != b[i].Comment ||
        a[i].Confirm != b[i].Confirm) {
      return false;
    }
  }
  return true;
}

}  // namespace vault
