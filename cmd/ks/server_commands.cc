// The commands that talk to the server: the synchronisation hook around the
// entry commands, the registration step of init, login, passwd and sync.
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/ks/commands.h"
#include "internal/agent/agent.h"
#include "internal/agent/agent_sync.h"
#include "internal/port/disk_file.h"
#include "internal/sync/account.h"
#include "internal/sync/client.h"
#include "internal/sync/sync.h"

namespace ks {
namespace {

using vault::Context;
using vault::Errorf;
using vault::Sprintf;

constexpr std::chrono::seconds kAutosyncLimit{20};
constexpr std::chrono::seconds kPasswdLimit{30};

// Join when nothing is at the path, Relogin for anything else (including a
// path that cannot be examined for another reason: Relogin then reports
// why it cannot read it).
bool vaultFileMissing(const std::string& path) {
  vault::Result<std::optional<vault::FileIdentity>> st = vault::StatFile(path);
  return st.ok() && !*st;
}

}  // namespace

void warnConflicts(Io& io, const std::vector<vault::SyncConflict>& conflicts) {
  for (const vault::SyncConflict& c : conflicts) {
    io.err << "warning: " << vault::ConflictWarning(c) << "\n";
  }
  io.err << std::flush;
}

Context serverContext(const Io& io, std::chrono::seconds limit) {
  Context ctx =
      limit.count() > 0
          ? Context::WithTimeout(vault::ScaledLimit(limit, io.limitScale))
          : Context::Background();
  ctx.http = io.http;
  ctx.sessions = io.sessions;
  return ctx;
}

namespace {

// An agent that syncs the vault in the background spares the command its
// own sync: what the agent found since the last command is told instead,
// and a change is only announced to it. Whether it did.
bool leftToAgent(Io& io, const vault::Vault& v, SyncPoint point) {
  vault::AgentSyncNews news = vault::AgentNews(io.env, v);
  warnConflicts(io, news.conflicts);
  if (!news.covered) return false;
  if (!news.failure.empty()) {
    io.err << "warning: background sync failed (changes kept locally): "
           << news.failure << "\n"
           << std::flush;
  }
  // An agent that has gone meanwhile leaves the change to this command.
  return point != SyncPoint::kAfterWrite || vault::TellAgentSaved(io.env, v);
}

}  // namespace

void autosync(Io& io, vault::Vault& v, SyncPoint point) {
  if (v.Server().empty() || offline(io)) return;
  if (leftToAgent(io, v, point)) return;
  const Context ctx = serverContext(io, kAutosyncLimit);
  vault::SyncCounts synced = vault::Sync(v, ctx);
  warnConflicts(io, synced.conflicts);
  if (!synced.err) return;
  io.err << "warning: sync failed (changes kept locally): "
         << synced.err.message() << "\n";
  if (point == SyncPoint::kBeforeRead && vault::IsTimeout(synced.err) &&
      !io.waitHintShown) {
    io.waitHintShown = true;
    io.err << vault::kNoWaitHint << "\n";
  }
  io.err << std::flush;
}

Error registerNewVault(Io& io, vault::Vault& v, const std::string& path,
                       const std::string& code) {
  // Without the mark a refused sync would only suggest 'ks login'; that
  // is the worst a mark that cannot be written or removed costs.
  vault::IgnoreError(vault::MarkUnregistered(path));
  Error err = vault::Register(v, serverContext(io), code);
  if (!err) vault::IgnoreError(vault::ClearUnregistered(path));
  if (err) {
    return Errorf(
        "vault created locally at %s but registration failed: %w (run the "
        "same ks init again to retry)",
        path, err);
  }
  return Error();
}

Error cmdLogin(Io& io, const Args& args) {
  FlagSet fs = accountFlagSet(io, "login");
  Error flagErr = parseAccountFlags(fs, args, io.err);
  if (flagErr) return flagErr;
  const std::string& email = fs.text("email");
  const std::string& server = fs.text("server");
  const std::string path = vaultPath(io);
  const bool join = vaultFileMissing(path);
  Result<vault::SecretString> master =
      askMaster(io, "KS_MASTER", "Master password: ", false);
  if (!master.ok()) return master.error();
  const Context ctx = serverContext(io);
  vault::VaultAndError got =
      join ? vault::Join(ctx, path, server, email, master->Reveal(),
                         vaultOptions(io))
           : vault::Relogin(ctx, path, server, email, master->Reveal(),
                            vaultOptions(io));
  warnConflicts(io, got.conflicts);
  if (got.err) return got.err;
  io.out << "vault synced to " << path << "\n";
  return Error();
}

Error cmdPasswd(Io& io, const Args&) {
  // Changing the password proves the current one; an agent's keys do not.
  Result<vault::Vault> v = openWithMaster(io);
  if (!v.ok()) return v.error();
  autosync(io, *v, SyncPoint::kBeforeWrite);
  // Counted from before the prompt: typing the new password uses it up.
  const Context ctx = serverContext(io, kPasswdLimit);
  Result<vault::SecretString> next =
      askMaster(io, "KS_NEW_MASTER", "New master password: ", true);
  if (!next.ok()) return next.error();
  Error err = vault::ChangeMaster(*v, ctx, next->Reveal());
  if (err) return err;
  // An agent would end at its next request anyway, seeing the new header;
  // ending it now leaves no keys of the old password behind.
  Result<bool> stopped = vault::StopAgent(io.env, vaultPath(io));
  if (!stopped.ok()) {
    io.err << "warning: the agent did not end: " << stopped.error().message()
           << "\n";
  }
  io.out << "master password changed; run 'ks login' on your other devices\n";
  return Error();
}

Error cmdSync(Io& io, const Args&) {
  if (offline(io)) return Errorf("not synchronising: KS_OFFLINE is 1");
  Result<vault::Vault> v = open(io);
  if (!v.ok()) return v.error();
  // Through the agent when one syncs this vault: it holds the session, and
  // two syncs of one vault at once would only push the same versions.
  Result<std::optional<vault::SyncCounts>> viaAgent =
      v->Server().empty() ? std::optional<vault::SyncCounts>()
                          : vault::SyncThroughAgent(io.env, *v);
  if (!viaAgent.ok()) {
    io.err << "warning: not using the agent: " << viaAgent.error().message()
           << "\n";
  }
  vault::SyncCounts synced = viaAgent.ok() && *viaAgent
                                 ? std::move(**viaAgent)
                                 : vault::Sync(*v, serverContext(io));
  warnConflicts(io, synced.conflicts);
  if (synced.err) return synced.err;
  io.out << Sprintf("pushed %d, pulled %d\n", synced.pushed, synced.pulled);
  return Error();
}

}  // namespace ks
