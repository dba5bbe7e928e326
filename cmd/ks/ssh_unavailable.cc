// Where there are no SSH keys (Windows, so far), ks ssh says so, after
// listing its flags for -h like elsewhere, and get only notes that an
// entry holds one.
#include "cmd/ks/commands.h"

namespace ks {

Error cmdSsh(Io& io, const Args& args) {
  FlagSet fs("ssh");
  fs.Bool("generate", false, "make a new Ed25519 key pair");
  fs.Text("import", "",
          "read the key pair of an OpenSSH or PEM private key file");
  fs.Bool("confirm", false,
          "ask through SSH_ASKPASS before each signature with the key");
  Result<Args> rest = fs.Parse(args, io.err);
  if (!rest.ok()) return rest.error();
  return vault::Errorf("SSH keys are not available on Windows");
}

std::string SshKeyLines(const vault::Item& item) {
  if (item.SSH.PrivateKey.empty()) return "";
  return "  ssh:  (an SSH key, not shown on Windows)\n";
}

Result<vault::SecretString> SshKeyField(const vault::Item&, std::string_view) {
  return vault::Errorf("SSH keys are not available on Windows");
}

}  // namespace ks
