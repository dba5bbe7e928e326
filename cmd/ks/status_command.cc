// ks status: whether an agent holds the vault, and how its background
// synchronisation stands. It needs no master password: the file is read
// without its keys, and the agent is asked only for its status.
#include <cstdint>
#include <optional>
#include <string>

#include "cmd/ks/commands.h"
#include "internal/agent/agent_sync.h"
#include "internal/port/local_time.h"

namespace ks {
namespace {

using vault::Errorf;
using vault::Sprintf;

// An age as "12s", "3m4s" or "2h5m": seconds are left out past an hour.
std::string age(int64_t ms) {
  const int64_t s = ms / 1000;
  if (s < 60) return Sprintf("%ds", s);
  if (s < 3600) return Sprintf("%dm%ds", s / 60, s % 60);
  return Sprintf("%dh%dm", s / 3600, s / 60 % 60);
}

int64_t unpushed(const vault::Vault& v) {
  int64_t n = 0;
  if (!v.doc().Versions) return n;
  for (const vault::Version& ver : *v.doc().Versions) {
    if (ver.ServerTime.IsZero()) ++n;
  }
  return n;
}

std::string lastSyncLine(const vault::AgentSyncStatus& s) {
  if (s.lastSyncAgeMs < 0) return s.syncing ? "none yet (syncing)" : "none yet";
  return vault::InLocalZone(s.lastSync).FormatSeconds() + " (" +
         age(s.lastSyncAgeMs) + " ago)";
}

// The lines for an agent that holds the vault.
void printHeld(Io& io, const vault::Vault& v, const vault::AgentSyncStatus& s) {
  io.out << "state: unlocked until "
         << vault::InLocalZone(s.until).FormatSeconds() << "\n";
  if (v.Server().empty()) {
    io.out << "server: none (local-only vault)\n";
    return;
  }
  io.out << "server: " << v.Server() << "\n"
         << "last sync: " << lastSyncLine(s) << "\n"
         << "pending pushes: " << s.pending << "\n"
         << "last error: "
         << (s.lastError.empty() ? "none" : shown(io, s.lastError)) << "\n";
  for (const vault::SyncConflict& c : s.conflicts) {
    io.out << "conflict: " << shown(io, vault::ConflictWarning(c)) << "\n";
  }
}

// The lines without one: what the file says, and that nothing syncs it.
void printLocked(Io& io, const vault::Vault& v) {
  io.out << "state: locked\n";
  if (v.Server().empty()) {
    io.out << "server: none (local-only vault)\n";
    return;
  }
  io.out << "server: " << v.Server() << "\n"
         << "last sync: unknown (no agent; commands sync as they run)\n"
         << "pending pushes: " << unpushed(v) << "\n"
         << "last error: unknown (no agent)\n";
}

}  // namespace

Error cmdStatus(Io& io, const Args& args) {
  if (!args.empty()) return Errorf("usage: ks status");
  const std::string path = vaultPath(io);
  Result<vault::Vault> v = vault::read(path, vaultOptions(io));
  if (!v.ok()) return v.error();
  io.out << "vault: " << path << "\n";
  Result<std::optional<vault::AgentSyncStatus>> held =
      vault::AgentStatus(io.env, *v);
  if (!held.ok()) {
    io.err << "warning: not using the agent: " << held.error().message()
           << "\n";
  }
  if (held.ok() && *held) {
    printHeld(io, *v, **held);
  } else {
    printLocked(io, *v);
  }
  return Error();
}

}  // namespace ks
