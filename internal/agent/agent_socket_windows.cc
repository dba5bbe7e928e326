// The platform's side of the agent on Windows: named pipes that only this
// user's processes may open (internal/port/user_pipe.h), in place of Unix
// sockets in a private directory. The pipe namespace has no directories:
// each user's pipes share one prefix with the user's SID in it, and a
// vault's pipe adds the hash of its canonical path, so that one agent
// serves one vault.
#include "internal/agent/agent.h"
#include "internal/agent/agent_internal.h"

#include <string>
#include <utility>
#include <vector>

#include "internal/port/disk_file.h"
#include "internal/port/user_pipe.h"

namespace vault {
namespace {

constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\kestrava-";

// Long enough for a loaded machine, short enough that a stuck peer does not
// leave a command hanging.
constexpr std::chrono::seconds kIoTimeout{5};

Error readAll(intptr_t h, char* p, size_t n) {
  while (n > 0) {
    Result<size_t> got = ReadPipe(h, p, n, kIoTimeout);
    if (!got.ok()) return Errorf("agent: %w", got.error());
    if (*got == 0) return Errorf("agent: connection closed");
    p += *got;
    n -= *got;
  }
  return Error();
}

}  // namespace

std::vector<std::string> agentDirCandidates(const GetEnv&, const AgentRoots&) {
  Result<std::string> sid = CurrentUserSid();
  if (!sid.ok()) return {};
  return {std::string(kPipePrefix) + *sid};
}

Result<bool> usableAgentDir(const std::string&) { return true; }

Result<std::string> agentBindDir(const GetEnv& env, const AgentRoots& roots) {
  const std::vector<std::string> dirs = agentDirCandidates(env, roots);
  if (dirs.empty()) return Errorf("agent: cannot tell who this user is");
  return dirs.front();
}

Result<std::string> canonicalPath(const std::string& path) {
  return CanonicalPath(path);
}

std::string agentSocketPath(const std::string& dir,
                            std::string_view canonical) {
  return dir + "-" + agentNameHash(canonical);
}

std::string sshAgentSocketPath(const std::string& dir,
                               std::string_view canonical) {
  // \\.\pipe\kestrava-ssh-<SID>-<hash>, a name of the same user's own.
  std::string sid = dir.substr(std::min(dir.size(), kPipePrefix.size()));
  return std::string(kPipePrefix) + "ssh-" + sid + "-" +
         agentNameHash(canonical);
}

agentConn& agentConn::operator=(agentConn&& o) noexcept {
  if (this != &o) {
    PipeConnection closed(handle_);
    handle_ = o.handle_;
    o.handle_ = -1;
  }
  return *this;
}

agentConn::~agentConn() { PipeConnection closed(handle_); }

Error agentConn::send(std::string_view body) { return send(body, {}); }

// The pipe is a byte stream, so the secret part goes out from where it lies
// (the agent's locked pages), never copied into a frame of its own.
Error agentConn::send(std::string_view head, std::string_view secret) {
  const size_t size = head.size() + secret.size();
  if (size > kMaxAgentFrame) return Errorf("agent: message too long");
  const uint32_t n = static_cast<uint32_t>(size);
  const char length[4] = {static_cast<char>(n >> 24),
                          static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                          static_cast<char>(n)};
  Error err = WritePipe(handle_, std::string_view(length, 4), kIoTimeout);
  if (!err && !head.empty()) err = WritePipe(handle_, head, kIoTimeout);
  if (!err && !secret.empty()) err = WritePipe(handle_, secret, kIoTimeout);
  if (err) return Errorf("agent: %w", err);
  return Error();
}

Result<SecretString> agentConn::receive() {
  return receiveFrame(
      [this](char* p, size_t n) { return readAll(handle_, p, n); });
}

Result<std::optional<agentConn>> dialAgent(const std::string& socketPath) {
  Result<std::optional<PipeConnection>> conn = DialUserPipe(socketPath);
  if (!conn.ok()) return conn.error();
  if (!*conn) return std::optional<agentConn>();
  return std::optional<agentConn>(agentConn((*conn)->Release()));
}

// A pipe's instances report the process that made them as their server,
// which clients check: so the agent makes them all itself, in Adopt, and
// this only names the pipe and makes sure no agent serves it.
Result<AgentListener> AgentListener::ForVault(const GetEnv& env,
                                              const std::string& path,
                                              const AgentRoots& roots) {
  Result<std::string> canonical = canonicalPath(path);
  if (!canonical.ok()) return canonical.error();
  Result<std::string> dir = agentBindDir(env, roots);
  if (!dir.ok()) return dir.error();
  const std::string pipePath = agentSocketPath(*dir, *canonical);
  Result<std::optional<agentConn>> live = dialAgent(pipePath);
  if (!live.ok()) return live.error();
  if (*live) return Errorf("an agent already holds %s", *canonical);
  AgentListener l;
  l.socketPath_ = pipePath;
  l.vaultPath_ = *canonical;
  return l;
}

// Windows refuses a second first instance of a pipe (Wine does not), so a
// pipe that another agent took meanwhile is an error here, which the agent
// reports to the unlock that started it.
Result<AgentListener> AgentListener::Adopt(intptr_t, std::string socketPath,
                                           std::string vaultPath) {
  Result<std::optional<agentConn>> live = dialAgent(socketPath);
  if (!live.ok()) return live.error();
  if (*live) return Errorf("an agent already holds %s", vaultPath);
  Result<std::unique_ptr<UserPipeServer>> pipe =
      UserPipeServer::Listen(socketPath);
  if (!pipe.ok()) return pipe.error();
  AgentListener l;
  l.pipe_ = std::move(*pipe);
  l.socketPath_ = std::move(socketPath);
  l.vaultPath_ = std::move(vaultPath);
  return l;
}

AgentListener::~AgentListener() { Close(); }

// The pipe's name goes with its last instance: closing the waiting one is
// all that is left to do once the connections have closed.
void AgentListener::Close() {
  pipe_.reset();
  handle_ = -1;
}

void AgentListener::Detach() { Close(); }

Result<intptr_t> AgentListener::acceptPeer() {
  if (!pipe_) return Errorf("agent: the pipe is closed");
  Result<std::optional<PipeConnection>> conn = pipe_->Accept();
  if (!conn.ok()) return Errorf("agent: %w", conn.error());
  if (!*conn) return intptr_t{-1};
  return (*conn)->Release();
}

agentEvent waitForEvent(const AgentListener& listener, intptr_t stopHandle,
                        std::chrono::milliseconds timeout) {
  if (listener.pipe() == nullptr) return agentEvent::kStop;
  switch (listener.pipe()->Wait(stopHandle, timeout)) {
    case UserPipeServer::Woken::kClient:
      return agentEvent::kConnection;
    case UserPipeServer::Woken::kTimeout:
      return agentEvent::kTimeout;
    case UserPipeServer::Woken::kStop:
    case UserPipeServer::Woken::kFailed:
      break;
  }
  return agentEvent::kStop;
}

}  // namespace vault
