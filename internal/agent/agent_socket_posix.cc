// The platform's side of the agent on POSIX systems: its private directory,
// Unix sockets with the peer's user id checked on both ends, and waiting for
// a connection.
#include "internal/agent/agent.h"
#include "internal/agent/agent_internal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vault {
namespace {

// Long enough for a loaded machine, short enough that a stuck peer does not
// leave a command hanging.
constexpr int kIoTimeoutSeconds = 5;

Error sysError(std::string_view op, std::string_view path, int errnum) {
  return Errorf("%s %s: %s", op, path, ErrnoText(errnum));
}

// The directory must be this user's alone: another user who could create
// or replace a socket in it could pose as the agent and hand out keys of
// their own, under which new entries would be sealed.
Error checkPrivateDir(const std::string& dir) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return sysError("stat", dir, errno);
  if (!S_ISDIR(st.st_mode)) {
    return Errorf("agent directory %s is not a directory", dir);
  }
  if (st.st_uid != ::geteuid()) {
    return Errorf("agent directory %s belongs to uid %d, not to this user", dir,
                  static_cast<int64_t>(st.st_uid));
  }
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof(mode), "%04o",
                  static_cast<unsigned>(st.st_mode & 07777));
    return Errorf("agent directory %s is open to other users (mode %s)", dir,
                  mode);
  }
  return Error();
}

bool fillAddress(const std::string& path, struct sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

Error tooLong(const std::string& path) {
  return Errorf("agent socket path %s is too long for a Unix socket", path);
}

// The user id of the process at the other end of a Unix socket.
Result<uid_t> peerUid(int fd) {
#ifdef SO_PEERCRED
  struct ucred cred;
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return Errorf("agent peer: %s", ErrnoText(errno));
  }
  return cred.uid;
#else
  uid_t uid;
  gid_t gid;
  if (::getpeereid(fd, &uid, &gid) != 0) {
    return Errorf("agent peer: %s", ErrnoText(errno));
  }
  return uid;
#endif
}

void setTimeouts(int fd) {
  struct timeval tv = {kIoTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

Error writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return Errorf("agent: write: %s", ErrnoText(errno));
    p += w;
    n -= static_cast<size_t>(w);
  }
  return Error();
}

Error readAll(int fd, char* p, size_t n) {
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) return Errorf("agent: connection closed");
    if (r < 0) return Errorf("agent: read: %s", ErrnoText(errno));
    p += r;
    n -= static_cast<size_t>(r);
  }
  return Error();
}

}  // namespace

std::vector<std::string> agentDirCandidates(const GetEnv& env,
                                            const AgentRoots& roots) {
  const int64_t uid = static_cast<int64_t>(::geteuid());
  std::vector<std::string> dirs;
  const char* runtime = env("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') {
    dirs.push_back(std::string(runtime) + "/kestrava");
  }
  for (std::string dir : {Sprintf("%s/%d/kestrava", roots.runUser, uid),
                          Sprintf("%s/kestrava-%d", roots.tmp, uid)}) {
    if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) {
      dirs.push_back(std::move(dir));
    }
  }
  return dirs;
}

Result<bool> usableAgentDir(const std::string& dir) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0 && errno == ENOENT) return false;
  Error err = checkPrivateDir(dir);
  if (err) return err;
  return true;
}

Result<std::string> agentBindDir(const GetEnv& env, const AgentRoots& roots) {
  const std::vector<std::string> dirs = agentDirCandidates(env, roots);
  const char* runtime = env("XDG_RUNTIME_DIR");
  std::string dir = dirs.back();
  if (runtime != nullptr && runtime[0] == '/') {
    dir = dirs.front();
  } else {
    // The user's runtime directory, where a terminal's XDG_RUNTIME_DIR
    // points, when the system made one.
    const std::string userRuntime =
        Sprintf("%s/%d", roots.runUser, static_cast<int64_t>(::geteuid()));
    if (!checkPrivateDir(userRuntime)) dir = userRuntime + "/kestrava";
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return sysError("mkdir", dir, errno);
  }
  Error err = checkPrivateDir(dir);
  if (err) return err;
  return dir;
}

std::string agentSocketPath(const std::string& dir,
                            std::string_view canonical) {
  return dir + "/agent-" + agentNameHash(canonical) + ".sock";
}

std::string sshAgentSocketPath(const std::string& dir,
                               std::string_view canonical) {
  return dir + "/ssh-" + agentNameHash(canonical) + ".sock";
}

Result<std::string> canonicalPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return sysError("realpath", path, errno);
  std::string out(resolved);
  std::free(resolved);
  return out;
}

agentConn& agentConn::operator=(agentConn&& o) noexcept {
  if (this != &o) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = o.handle_;
    o.handle_ = -1;
  }
  return *this;
}

agentConn::~agentConn() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

Error agentConn::send(std::string_view body) { return send(body, {}); }

Error agentConn::send(std::string_view head, std::string_view secret) {
  const size_t size = head.size() + secret.size();
  if (size > kMaxAgentFrame) return Errorf("agent: message too long");
  const uint32_t n = static_cast<uint32_t>(size);
  const char length[4] = {static_cast<char>(n >> 24),
                          static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                          static_cast<char>(n)};
  const int fd = static_cast<int>(handle_);
  Error err = writeAll(fd, length, sizeof(length));
  if (!err) err = writeAll(fd, head.data(), head.size());
  if (!err) err = writeAll(fd, secret.data(), secret.size());
  return err;
}

Result<SecretString> agentConn::receive() {
  const int fd = static_cast<int>(handle_);
  return receiveFrame([fd](char* p, size_t n) { return readAll(fd, p, n); });
}

Result<std::optional<agentConn>> dialAgent(const std::string& socketPath) {
  struct sockaddr_un addr;
  if (!fillAddress(socketPath, addr)) return tooLong(socketPath);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errorf("agent: socket: %s", ErrnoText(errno));
  agentConn conn(fd);
  if (::connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) !=
      0) {
    if (errno == ENOENT || errno == ECONNREFUSED) {
      return std::optional<agentConn>();
    }
    return sysError("connect", socketPath, errno);
  }
  Result<uid_t> uid = peerUid(fd);
  if (!uid.ok()) return uid.error();
  if (*uid != ::geteuid()) {
    return Errorf("agent socket %s is served by uid %d, not by this user",
                  socketPath, static_cast<int64_t>(*uid));
  }
  setTimeouts(fd);
  return std::optional<agentConn>(std::move(conn));
}

Result<AgentListener> AgentListener::ForVault(const GetEnv& env,
                                              const std::string& path,
                                              const AgentRoots& roots) {
  Result<std::string> canonical = canonicalPath(path);
  if (!canonical.ok()) return canonical.error();
  // One agent per vault wherever its clients look, or two would hand out
  // keys that might differ after a change of master password.
  for (const std::string& other : agentDirCandidates(env, roots)) {
    Result<bool> usable = usableAgentDir(other);
    if (!usable.ok() || !*usable) continue;
    Result<std::optional<agentConn>> live =
        dialAgent(agentSocketPath(other, *canonical));
    if (!live.ok()) return live.error();
    if (*live) return Errorf("an agent already holds %s", *canonical);
  }
  Result<std::string> dir = agentBindDir(env, roots);
  if (!dir.ok()) return dir.error();
  const std::string socketPath = agentSocketPath(*dir, *canonical);
  struct sockaddr_un addr;
  if (!fillAddress(socketPath, addr)) return tooLong(socketPath);
  // Nothing answers there: a socket left by an agent that died.
  if (::unlink(socketPath.c_str()) != 0 && errno != ENOENT) {
    return sysError("remove", socketPath, errno);
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errorf("agent: socket: %s", ErrnoText(errno));
  AgentListener l;
  l.handle_ = fd;
  l.vaultPath_ = *canonical;
  if (::bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) !=
      0) {
    return sysError("bind", socketPath, errno);
  }
  l.socketPath_ = socketPath;
  struct stat st;
  if (::chmod(socketPath.c_str(), 0600) != 0 ||
      ::stat(socketPath.c_str(), &st) != 0) {
    return sysError("chmod", socketPath, errno);
  }
  l.device_ = st.st_dev;
  l.inode_ = st.st_ino;
  if (::listen(fd, 16) != 0) return sysError("listen", socketPath, errno);
  return l;
}

Result<AgentListener> AgentListener::Adopt(intptr_t handle,
                                           std::string socketPath,
                                           std::string vaultPath) {
  struct stat st;
  if (::stat(socketPath.c_str(), &st) != 0) {
    return sysError("stat", socketPath, errno);
  }
  ::fcntl(static_cast<int>(handle), F_SETFD, FD_CLOEXEC);
  // Listening again makes this process the one its clients see as their
  // peer (the credentials are taken at listen time), not the one that
  // bound the socket and has ended.
  if (::listen(static_cast<int>(handle), 16) != 0) {
    return sysError("listen", socketPath, errno);
  }
  AgentListener l;
  l.handle_ = handle;
  l.socketPath_ = std::move(socketPath);
  l.vaultPath_ = std::move(vaultPath);
  l.device_ = st.st_dev;
  l.inode_ = st.st_ino;
  return l;
}

AgentListener::~AgentListener() { Close(); }

void AgentListener::Close() {
  if (handle_ < 0) return;
  struct stat st;
  // A later agent may have bound a fresh socket under the same name.
  if (!socketPath_.empty() && ::stat(socketPath_.c_str(), &st) == 0 &&
      st.st_dev == device_ && st.st_ino == inode_) {
    ::unlink(socketPath_.c_str());
  }
  ::close(static_cast<int>(handle_));
  handle_ = -1;
}

void AgentListener::Detach() {
  if (handle_ < 0) return;
  ::close(static_cast<int>(handle_));
  handle_ = -1;
}

Result<intptr_t> AgentListener::acceptPeer() {
  const int fd =
      ::accept4(static_cast<int>(handle_), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return Errorf("agent: accept: %s", ErrnoText(errno));
  Result<uid_t> uid = peerUid(fd);
  if (!uid.ok() || *uid != ::geteuid()) {
    ::close(fd);
    return intptr_t{-1};
  }
  setTimeouts(fd);
  return intptr_t{fd};
}

agentEvent waitForEvent(const AgentListener& listener, intptr_t stopHandle,
                        std::chrono::milliseconds timeout) {
  struct pollfd fds[2] = {
      {static_cast<int>(listener.handle()), POLLIN, 0},
      {static_cast<int>(stopHandle), POLLIN, 0},
  };
  const nfds_t n = stopHandle >= 0 ? 2 : 1;
  const int ms = static_cast<int>(std::min<int64_t>(timeout.count(), INT_MAX));
  const int ready = ::poll(fds, n, ms);
  if (ready <= 0) return agentEvent::kTimeout;  // EINTR: look at the clock
  if (n == 2 && fds[1].revents != 0) return agentEvent::kStop;
  if (fds[0].revents & POLLIN) return agentEvent::kConnection;
  // The listener failed: there is nothing left to serve.
  return agentEvent::kStop;
}

}  // namespace vault
