// unlock and lock, and the agent process that unlock starts.
//
// The agent is this program started again with an internal command word
// (a fresh process image), not a fork of the unlocking command: a fork
// would carry on, for hours, copies of everything the command's heap ever
// held, and the master password in its environment. The new image holds
// only what it is handed: the keys, on a pipe.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/ks/commands.h"
#include "cmd/ks/duration.h"
#include "internal/agent/agent.h"
#include "internal/agent/agent_ssh.h"
#include "internal/agent/background_sync.h"
#include "internal/base/context.h"
#include "internal/port/local_time.h"
#include "internal/port/process.h"

namespace ks {
namespace {

using vault::Errorf;
using vault::Time;

// The instant d from now, shown in the local time zone.
Time localTimeAfter(const Io& io, std::chrono::nanoseconds d) {
  return vault::InLocalZone(io.now().AddNanos(d.count()));
}

Result<std::chrono::nanoseconds> lifeFrom(const std::string& text) {
  Result<std::chrono::nanoseconds> d = ParseDuration(text);
  if (!d.ok()) return d.error();
  if (d->count() <= 0) return Errorf("--for must be a positive duration");
  if (*d > vault::kMaxAgentLife) return Errorf("--for may be at most 24h");
  return d;
}

// After the agent has started: where ssh finds its keys.
Error printSshAuthSock(Io& io, const std::string& path) {
  Result<std::optional<std::string>> socket =
      vault::SshAgentSocket(io.env, path);
  if (!socket.ok()) return socket.error();
  if (!*socket) return Errorf("the agent serves no SSH keys");
  io.out << SshAuthSockLine(**socket);
  return Error();
}

}  // namespace

Error cmdUnlock(Io& io, const Args& args) {
  FlagSet fs("unlock");
  fs.Text("for", "15m", "how long the vault stays unlocked (at most 24h)");
  fs.Bool("ssh", false,
          "print SSH_AUTH_SOCK for a shell to set, for the entries' SSH keys");
  Result<Args> rest = fs.Parse(args, io.err);
  if (!rest.ok()) return rest.error();
  if (!rest->empty())
    return Errorf("usage: ks unlock [--for DURATION] [--ssh]");
  const bool ssh = fs.on("ssh");
  Result<std::chrono::nanoseconds> life = lifeFrom(fs.text("for"));
  if (!life.ok()) return life.error();

  Result<vault::Vault> v = openWithMaster(io);
  if (!v.ok()) return v.error();
  const std::string path = vaultPath(io);
  // A second unlock replaces the agent, with the new time.
  Result<bool> stopped = vault::StopAgent(io.env, path);
  if (!stopped.ok()) return stopped.error();
  Result<vault::AgentListener> listener =
      vault::AgentListener::ForVault(io.env, path);
  if (!listener.ok()) return listener.error();
  const Time until = localTimeAfter(io, *life);
  Result<vault::AgentState> state =
      vault::AgentStateOf(*v, listener->vaultPath(), until);
  if (!state.ok()) return state.error();
  const vault::SecretString handover =
      vault::EncodeAgentState(*state, listener->socketPath());
  // The agent serves the SSH keys either way; with --ssh, failing to is
  // the unlock's failure.
  const std::vector<std::string> agentArgs =
      ssh ? std::vector<std::string>{"__agent", "--ssh"}
          : std::vector<std::string>{"__agent"};
  Error err = vault::StartHelper(
      {agentArgs, handover.Reveal(), listener->handle(), true});
  if (err) return Errorf("cannot start the agent: %w", err);
  // The agent listens on the socket now and removes it when it ends.
  listener->Detach();
  const std::string unlocked =
      "unlocked " + path + " until " + until.FormatSeconds() + "\n";
  if (!ssh) {
    io.out << unlocked;
    return Error();
  }
  // Standard output is for eval then; the note goes beside it.
  io.err << unlocked << std::flush;
  return printSshAuthSock(io, path);
}

Error cmdLock(Io& io, const Args&) {
  const std::string path = vaultPath(io);
  Result<bool> stopped = vault::StopAgent(io.env, path);
  if (!stopped.ok()) return stopped.error();
  if (*stopped) {
    io.out << "locked " << path << "\n";
  } else {
    io.out << "no agent holds " << path << "\n";
  }
  return Error();
}

Error cmdAgent(Io& io, const Args& args) {
  const bool sshWanted = !args.empty() && args[0] == "--ssh";
  vault::HardenHelper();
  Result<vault::SecretString> input = readAllInput(io.inFd);
  if (!input.ok()) return input.error();
  Result<vault::AgentHandover> handover =
      vault::DecodeAgentState(input->Reveal());
  input = vault::SecretString();
  if (!handover.ok()) {
    vault::ReportReady(handover.error().message());
    return handover.error();
  }
  Result<vault::AgentListener> listener = vault::AgentListener::Adopt(
      vault::HandedDownHandle(), handover->socketPath,
      handover->state.vaultPath);
  if (!listener.ok()) {
    vault::ReportReady(listener.error().message());
    return listener.error();
  }
  Result<intptr_t> stop = vault::StopHandleOnSignals();
  if (!stop.ok()) {
    vault::ReportReady(stop.error().message());
    return stop.error();
  }
  Result<std::unique_ptr<vault::AgentSshKeys>> ssh = vault::AgentSshKeys::Start(
      *listener, handover->state, io.env, vaultOptions(io));
  if (!ssh.ok() && sshWanted) {
    vault::ReportReady(ssh.error().message());
    return ssh.error();
  }
  vault::BackgroundSync::Options syncing;
  syncing.http = io.http;
  syncing.vault = vaultOptions(io);
  syncing.interval = io.agentSyncInterval;
  syncing.limit = vault::ScaledLimit(vault::kAgentSyncLimit, io.limitScale);
  vault::BackgroundSync sync(handover->state, std::move(syncing));
  vault::ReportReady("");
  vault::ServeAgent(*listener, handover->state, *stop,
                    ssh.ok() ? ssh->get() : nullptr, &sync);
  // handover's destructor wipes and unlocks the keys.
  return Error();
}

}  // namespace ks
