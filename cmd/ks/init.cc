#include <optional>
#include <string>
#include <string_view>

#include "cmd/ks/commands.h"
#include "internal/sync/account.h"

namespace ks {

FlagSet accountFlagSet(const Io& io, const std::string& command) {
  FlagSet fs(command);
  fs.Text("email", "", "account email");
  fs.Text("server", "", "server URL");
  fs.Text("register-code", getEnv(io, "KS_REGISTER_CODE"),
          "server registration code");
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
  if (!fs.text("server").empty()) return vault::CheckServerURL(fs.text("server"));
  return Error();
}

namespace {

// The vault at path when it is one whose registration failed: made for this
// email and server and never in touch with it since (no pull has set the
// cursor, no push was acknowledged). Anything else is nullopt, and init
// goes on to report that the path is taken.
std::optional<vault::Vault> unregistered(const Io& io, const std::string& path,
                                         std::string_view email,
                                         std::string_view server) {
  Result<vault::Vault> v = vault::read(path, vaultOptions(io));
  if (!v.ok()) return std::nullopt;
  const vault::file& f = v->doc();
  if (f.Server.empty() || !vault::BelongsTo(*v, server, email) ||
      !f.Cursor.IsZero()) {
    return std::nullopt;
  }
  if (f.Versions) {
    for (const vault::Version& ver : *f.Versions) {
      if (!ver.ServerTime.IsZero()) return std::nullopt;
    }
  }
  return std::move(*v);
}

// init --server again on a vault whose registration failed: the same
// password opens it, and the registration is tried once more.
Error retryRegistration(Io& io, vault::Vault& v, std::string_view master,
                        const std::string& path, const std::string& code) {
  Error err = v.unlock(master);
  if (err) return err;
  err = registerNewVault(io, v, path, code);
  if (err) return err;
  io.out << "registered " << path << "\n";
  return Error();
}

}  // namespace

Error cmdInit(Io& io, const Args& args) {
  FlagSet fs = accountFlagSet(io, "init");
  Error flagErr = parseAccountFlags(fs, args, io.err);
  if (flagErr) return flagErr;
  const std::string& email = fs.text("email");
  const std::string& server = fs.text("server");
  const std::string path = vaultPath(io);
  Result<vault::SecretString> master =
      askMaster(io, "KS_MASTER", "Master password: ", true);
  if (!master.ok()) return master.error();
  if (!server.empty()) {
    if (std::optional<vault::Vault> old =
            unregistered(io, path, email, server)) {
      return retryRegistration(io, *old, master->Reveal(), path,
                               fs.text("register-code"));
    }
  }
  Result<vault::Vault> v =
      vault::Create(path, email, master->Reveal(), server, vaultOptions(io));
  if (!v.ok()) return v.error();
  if (!server.empty()) {
    Error err = registerNewVault(io, *v, path, fs.text("register-code"));
    if (err) return err;
  }
  io.out << "created " << vaultPath(io) << "\n";
  return Error();
}

}  // namespace ks
