#include "internal/agent/agent_ssh.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "internal/agent/agent.h"
#include "internal/agent/agent_internal.h"
#include "internal/agent/agent_ssh_internal.h"
#include "internal/port/disk_file.h"
#include "internal/ssh/agent_server.h"
#include "internal/ssh/askpass.h"

namespace vault {
namespace {

std::string directoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

bool listening(const std::string& path) {
  struct sockaddr_un addr;
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = ::connect(fd, reinterpret_cast<struct sockaddr*>(&addr),
                            sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

struct AgentSshKeys::impl {
  impl(ssh::AgentSocket s, const AgentState& st, VaultOptions o,
       ssh::ConfirmFn c)
      : socket(std::move(s)),
        state(st),
        options(std::move(o)),
        confirm(std::move(c)) {}

  void start() {
    if (::pipe2(stop, O_CLOEXEC) != 0) return;
    server = std::thread([this] {
      // A listener that fails leaves the agent without SSH keys; there is
      // no one to tell, and the vault's own socket serves on.
      IgnoreError(ssh::ServeSshAgent(socket->fd(), keys, confirm, stop[0]));
    });
  }
  void halt() {
    if (!server.joinable()) return;
    ::close(stop[1]);
    server.join();
    ::close(stop[0]);
  }

  std::optional<ssh::AgentSocket> socket;
  const AgentState& state;
  VaultOptions options;
  ssh::ConfirmFn confirm;
  std::vector<ssh::AgentIdentity> keys;  // read by the thread while it runs
  std::optional<FileIdentity> seen;      // of the file the keys came from
  int stop[2] = {-1, -1};
  std::thread server;
};

Result<std::optional<std::string>> SshAgentSocket(const GetEnv& env,
                                                  const std::string& path) {
  Result<std::string> canonical = canonicalPath(path);
  if (!canonical.ok()) return std::optional<std::string>();
  // Beside the agent's own socket, in whichever directory clients trust
  // that agent bound in.
  Error unsafe;
  bool anyUsable = false;
  for (const std::string& dir : agentDirCandidates(env, AgentRoots())) {
    Result<bool> usable = usableAgentDir(dir);
    if (!usable.ok()) {
      if (!unsafe) unsafe = usable.error();
      continue;
    }
    if (!*usable) continue;
    anyUsable = true;
    const std::string socket = sshAgentSocketPath(dir, *canonical);
    if (listening(socket)) return std::optional<std::string>(socket);
  }
  if (!anyUsable && unsafe) return unsafe;
  return std::optional<std::string>();
}

Result<std::unique_ptr<AgentSshKeys>> AgentSshKeys::Start(
    const AgentListener& listener, const AgentState& state, const GetEnv& env,
    const VaultOptions& options) {
  const std::string path = sshAgentSocketPath(
      directoryOf(listener.socketPath()), listener.vaultPath());
  // This agent holds the vault now, so a socket there is a dead one's.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Errorf("remove %s: %s", path, ErrnoText(errno));
  }
  Result<ssh::AgentSocket> socket = ssh::AgentSocket::Listen(path);
  if (!socket.ok()) return socket.error();
  auto keys =
      std::make_unique<impl>(std::move(*socket), state, options,
                             ssh::AskpassConfirm(ssh::AskpassProgram(env)));
  if (Error err = startSshKeys(*keys)) return err;
  return std::unique_ptr<AgentSshKeys>(new AgentSshKeys(std::move(keys)));
}

AgentSshKeys::AgentSshKeys(std::unique_ptr<impl> impl)
    : impl_(std::move(impl)) {}

AgentSshKeys::~AgentSshKeys() { Stop(); }

bool AgentSshKeys::Refresh() { return refreshSshKeys(*impl_); }

void AgentSshKeys::Stop() {
  if (!impl_) return;
  impl_->halt();
  impl_->socket.reset();
}

}  // namespace vault
