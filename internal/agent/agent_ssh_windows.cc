// The ssh-agent side of an agent on Windows: the vault's keys served on a
// named pipe of the user's own (\\.\pipe\kestrava-ssh-<SID>-<hash>, made
// as the agent's pipe is), which Windows's OpenSSH takes as SSH_AUTH_SOCK.
// Each client has a thread of its own; requests are answered one at a
// time, so that while a confirmation waits for the user the other clients
// wait too, as on POSIX.
#include "internal/agent/agent_ssh.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <list>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "internal/agent/agent.h"
#include "internal/agent/agent_internal.h"
#include "internal/agent/agent_ssh_internal.h"
#include "internal/port/disk_file.h"
#include "internal/port/user_pipe.h"
#include "internal/ssh/askpass.h"

namespace vault {
namespace {

using std::chrono::steady_clock;

// The limits the POSIX server keeps (ssh::ServeLimits): clients at once,
// and the time one message may take from its first byte to its last.
constexpr size_t kMaxClients = 64;
constexpr std::chrono::milliseconds kMessageTime{10000};
// A client that reads no reply for this long is dropped.
constexpr std::chrono::seconds kSendTimeout{5};
// The accept loop wakes this often even when nothing happens.
constexpr std::chrono::milliseconds kAcceptWait{60000};

std::string sshPipeFor(const GetEnv& env, std::string_view canonical) {
  const std::vector<std::string> dirs = agentDirCandidates(env, AgentRoots());
  return dirs.empty() ? std::string()
                      : sshAgentSocketPath(dirs.front(), canonical);
}

// One client's messages until it closes, breaks the protocol, is too slow
// or stop is set.
void serveClient(PipeConnection& conn, const ssh::AgentHandler& handler,
                 std::mutex& oneAtATime, intptr_t stop) {
  std::string buffered;
  steady_clock::time_point started;
  char chunk[16 * 1024];
  for (;;) {
    std::chrono::milliseconds wait = kNoTimeout;
    if (!buffered.empty()) {
      wait = std::max(std::chrono::milliseconds(0),
                      std::chrono::duration_cast<std::chrono::milliseconds>(
                          started + kMessageTime - steady_clock::now()));
    }
    Result<size_t> n = conn.Read(chunk, sizeof(chunk), wait, stop);
    if (!n.ok() || *n == 0) return;
    if (buffered.empty()) started = steady_clock::now();
    buffered.append(chunk, *n);
    for (;;) {
      const ssh::FrameScan scan = ssh::ScanFrame(buffered);
      if (scan.state == ssh::FrameState::kRefused) return;
      if (scan.state == ssh::FrameState::kIncomplete) break;
      std::string reply;
      {
        std::lock_guard<std::mutex> lock(oneAtATime);
        reply =
            handler.Handle(std::string_view(buffered).substr(4, scan.bodySize));
      }
      if (conn.Write(ssh::FrameMessage(reply), kSendTimeout, stop)) return;
      buffered.erase(0, 4 + scan.bodySize);
      if (!buffered.empty()) started = steady_clock::now();
    }
  }
}

}  // namespace

struct AgentSshKeys::impl {
  impl(std::unique_ptr<UserPipeServer> p, const AgentState& st, VaultOptions o,
       ssh::ConfirmFn c)
      : pipe(std::move(p)),
        state(st),
        options(std::move(o)),
        confirm(std::move(c)),
        stopEvent(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~impl() {
    if (stopEvent != nullptr) ::CloseHandle(stopEvent);
  }

  void start() {
    ::ResetEvent(stopEvent);
    server = std::thread([this] { serve(); });
  }
  void halt() {
    if (!server.joinable()) return;
    ::SetEvent(stopEvent);
    server.join();
  }

  // Takes clients until stopped, each served on a thread that the loop
  // joins once it has ended, and all of them before it returns.
  void serve() {
    const ssh::AgentHandler handler(keys, confirm);
    std::mutex oneAtATime;
    struct client {
      std::thread thread;
      std::shared_ptr<std::atomic<bool>> done;
    };
    std::list<client> clients;
    const intptr_t stop = reinterpret_cast<intptr_t>(stopEvent);
    for (;;) {
      clients.remove_if([](client& c) {
        if (!c.done->load()) return false;
        c.thread.join();
        return true;
      });
      const UserPipeServer::Woken woke = pipe->Wait(stop, kAcceptWait);
      if (woke == UserPipeServer::Woken::kTimeout) continue;
      if (woke != UserPipeServer::Woken::kClient) break;
      Result<std::optional<PipeConnection>> conn = pipe->Accept();
      // A pipe that can take no more leaves the agent without SSH keys;
      // there is no one to tell, and the vault's own pipe serves on.
      if (!conn.ok()) break;
      if (!*conn || clients.size() >= kMaxClients) continue;
      auto done = std::make_shared<std::atomic<bool>>(false);
      clients.push_back({std::thread([&handler, &oneAtATime, stop, done,
                                      c = std::move(**conn)]() mutable {
                           serveClient(c, handler, oneAtATime, stop);
                           done->store(true);
                         }),
                         done});
    }
    ::SetEvent(stopEvent);
    for (client& c : clients) c.thread.join();
  }

  std::unique_ptr<UserPipeServer> pipe;
  const AgentState& state;
  VaultOptions options;
  ssh::ConfirmFn confirm;
  std::vector<ssh::AgentIdentity> keys;  // read by the threads while they run
  std::optional<FileIdentity> seen;      // of the file the keys came from
  HANDLE stopEvent;
  std::thread server;
};

Result<std::optional<std::string>> SshAgentSocket(const GetEnv& env,
                                                  const std::string& path) {
  Result<std::string> canonical = canonicalPath(path);
  if (!canonical.ok()) return std::optional<std::string>();
  const std::string pipe = sshPipeFor(env, *canonical);
  if (pipe.empty()) return std::optional<std::string>();
  Result<std::optional<PipeConnection>> conn = DialUserPipe(pipe);
  if (!conn.ok()) return conn.error();
  if (!*conn) return std::optional<std::string>();
  return std::optional<std::string>(pipe);
}

Result<std::unique_ptr<AgentSshKeys>> AgentSshKeys::Start(
    const AgentListener& listener, const AgentState& state, const GetEnv& env,
    const VaultOptions& options) {
  const std::string path = sshPipeFor(env, listener.vaultPath());
  if (path.empty()) return Errorf("ssh agent: cannot tell who this user is");
  // A pipe is there only while its server runs: another agent's.
  Result<std::optional<PipeConnection>> live = DialUserPipe(path);
  if (!live.ok()) return live.error();
  if (*live) return Errorf("another agent serves SSH keys on %s", path);
  Result<std::unique_ptr<UserPipeServer>> pipe = UserPipeServer::Listen(path);
  if (!pipe.ok()) return pipe.error();
  auto keys =
      std::make_unique<impl>(std::move(*pipe), state, options,
                             ssh::AskpassConfirm(ssh::AskpassProgram(env)));
  if (keys->stopEvent == nullptr) return Errorf("ssh agent: no event");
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
  impl_->pipe.reset();
}

}  // namespace vault
