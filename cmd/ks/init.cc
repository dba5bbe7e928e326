#include <string>

#include "cmd/ks/commands.h"

namespace ks {

FlagSet accountFlagSet(const std::string& command) {
  FlagSet fs(command);
  fs.Text("email", "", "account email");
  fs.Text("server", "", "server URL");
  fs.Text("register-code", getEnv("KS_REGISTER_CODE"), "server registration code");
  fs.Bool("local", false, "local-only, never talk to a server");
  return fs;
}

Error parseAccountFlags(FlagSet& fs, const Args& args, std::ostream& err) {
  Result<Args> rest = fs.Parse(args, err);
  if (!rest.ok()) return rest.error();
  // An empty --server counts as absent.
  if (fs.text("email").empty() || fs.on("local") == !fs.text("server").empty()) {
    return vault::Errorf("need --email and exactly one of --server / --local");
  }
  return Error();
}

Error cmdInit(Io& io, const Args& args) {
  FlagSet fs = accountFlagSet("init");
  Error flagErr = parseAccountFlags(fs, args, io.err);
  if (flagErr) return flagErr;
  const std::string& email = fs.text("email");
  const std::string& server = fs.text("server");
  const std::string path = vaultPath();
  Result<vault::SecretBytes> master =
      askMaster(io, "KS_MASTER", "Master password: ", true);
  if (!master.ok()) return master.error();
  Result<vault::Vault> v = vault::Create(path, email, master->Reveal(), server);
  if (!v.ok()) return v.error();
  if (!server.empty()) {
    Error err = registerNewVault(io, *v, path, fs.text("register-code"));
    if (err) return err;
  }
  io.out << "created " << vaultPath() << "\n";
  return Error();
}

}  // namespace ks
