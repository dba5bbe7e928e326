// Where there are no SSH keys (Windows, so far), ks ssh says so, and get
// only notes that an entry holds one.
#include "cmd/ks/commands.h"

namespace ks {

Error cmdSsh(Io&, const Args&) {
  return vault::Errorf("SSH keys are not available on Windows");
}

std::string SshKeyLines(const vault::Item& item) {
  if (item.SSH.PrivateKey.empty()) return "";
  return "  ssh:  (an SSH key, not shown on Windows)\n";
}

Result<vault::SecretBytes> SshKeyField(const vault::Item&, std::string_view) {
  return vault::Errorf("SSH keys are not available on Windows");
}

}  // namespace ks
