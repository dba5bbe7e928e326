// attach: a vault made with --local moves onto a server as a new account,
// keeping its entries and their history.
#include <string>

#include "cmd/ks/commands.h"
#include "internal/sync/account.h"
#include "internal/sync/sync.h"

namespace ks {

using vault::Errorf;
using vault::Sprintf;

Error cmdAttach(Io& io, const Args& args) {
  FlagSet fs("attach");
  fs.Text("server", "", "server URL");
  fs.Text("register-code", getEnv(io, "KS_REGISTER_CODE"),
          "server registration code");
  Result<Args> words = parse(fs, args, io.err);
  if (!words.ok()) return words.error();
  const std::string& server = fs.text("server");
  if (!words->empty() || server.empty()) {
    return Errorf("usage: ks attach --server URL [--register-code CODE]");
  }
  if (offline(io)) return Errorf("not attaching: KS_OFFLINE is 1");
  if (Error err = vault::CheckServerURL(server)) return err;
  Result<vault::Vault> v = open(io);
  if (!v.ok()) return v.error();
  const bool wasLocal = v->Server().empty();
  const vault::SyncCounts done =
      vault::Attach(*v, serverContext(io), server, fs.text("register-code"));
  // Refused, or failed before the vault was tied to the server: nothing
  // changed here.
  if (done.err && (!wasLocal || v->Server().empty())) return done.err;
  if (done.err) {
    return Errorf(
        "attached to %s, but the first push failed ('ks sync' finishes it): "
        "%w",
        server, done.err);
  }
  io.out << Sprintf("attached %s to %s: pushed %d\n", vaultPath(io), server,
                    done.pushed)
         << Sprintf("other devices: ks login --email %s --server %s\n",
                    v->header().Email, server);
  return Error();
}

}  // namespace ks
