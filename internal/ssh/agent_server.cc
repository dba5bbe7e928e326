#include "internal/ssh/agent_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace vault::ssh {
namespace {

using steadyClock = std::chrono::steady_clock;

// Long enough for a loaded machine; a client that reads no reply for this
// long is dropped rather than holding up the others.
constexpr int kSendTimeoutSeconds = 5;

struct client {
  int fd = -1;
  std::string buffered;             // the start of the message under way
  steadyClock::time_point started;  // when its first byte came
};

bool sameUser(int fd) {
  struct ucred cred;
  socklen_t len = sizeof(cred);
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 &&
         cred.uid == ::geteuid();
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t w = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(w));
  }
  return true;
}

// Reads what the client has sent and answers each whole message in it;
// false when the client is to be dropped (it closed, failed, or sent a
// length the agent refuses).
bool serveClient(client& c, const AgentHandler& handler) {
  char chunk[16 * 1024];
  const ssize_t n = ::recv(c.fd, chunk, sizeof(chunk), MSG_DONTWAIT);
  if (n < 0) return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK;
  if (n == 0) return false;
  if (c.buffered.empty()) c.started = steadyClock::now();
  // At most one refused length plus one chunk is ever held: a length over
  // the limit is refused as soon as its four bytes are in.
  c.buffered.append(chunk, static_cast<size_t>(n));
  for (;;) {
    const FrameScan scan = ScanFrame(c.buffered);
    if (scan.state == FrameState::kRefused) return false;
    if (scan.state == FrameState::kIncomplete) return true;
    const std::string reply =
        handler.Handle(std::string_view(c.buffered).substr(4, scan.bodySize));
    if (!sendAll(c.fd, FrameMessage(reply))) return false;
    c.buffered.erase(0, 4 + scan.bodySize);
    if (!c.buffered.empty()) c.started = steadyClock::now();
  }
}

// A new client, or nullopt when there is none to take after all, it runs
// as another user, or there are enough already. An error when the
// listener fails.
Result<std::optional<client>> acceptClient(int listenFd, size_t clients,
                                           const ServeLimits& limits) {
  const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    switch (errno) {
      case EINTR:
      case EAGAIN:
      case ECONNABORTED:
      case EMFILE:
      case ENFILE:
      case ENOBUFS:
      case ENOMEM:
        return std::optional<client>();
      default:
        return Errorf("ssh agent: accept: %s", ErrnoText(errno));
    }
  }
  if (!sameUser(fd) || clients >= limits.maxClients) {
    ::close(fd);
    return std::optional<client>();
  }
  struct timeval tv = {kSendTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  return std::optional<client>(client{fd, {}, {}});
}

// How long poll may wait: until the first deadline of a message under way.
int pollTimeout(const std::vector<client>& clients, const ServeLimits& limits) {
  std::optional<steadyClock::time_point> first;
  for (const client& c : clients) {
    if (c.buffered.empty()) continue;
    const auto deadline = c.started + limits.messageTime;
    if (!first || deadline < *first) first = deadline;
  }
  if (!first) return -1;
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(*first - steadyClock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT_MAX));
}

}  // namespace

Result<AgentSocket> AgentSocket::Listen(const std::string& path) {
  struct sockaddr_un addr;
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) {
    return Errorf("ssh agent socket path %s is too long for a Unix socket",
                  path);
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errorf("ssh agent: socket: %s", ErrnoText(errno));
  if (::bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) !=
      0) {
    const int err = errno;
    ::close(fd);
    return Errorf("bind %s: %s", path, ErrnoText(err));
  }
  AgentSocket s(fd, path);
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 16) != 0) {
    return Errorf("listen %s: %s", path, ErrnoText(errno));
  }
  return s;
}

AgentSocket::AgentSocket(AgentSocket&& o) noexcept
    : fd_(o.fd_), path_(std::move(o.path_)) {
  o.fd_ = -1;
}

AgentSocket::~AgentSocket() {
  if (fd_ < 0) return;
  ::unlink(path_.c_str());
  ::close(fd_);
}

Error ServeSshAgent(int listenFd, std::span<const AgentIdentity> keys,
                    const ConfirmFn& confirm, int stopFd,
                    const ServeLimits& limits) {
  const AgentHandler handler(keys, confirm);
  std::vector<client> clients;
  Error result;
  std::vector<struct pollfd> fds;
  for (;;) {
    fds.assign({{listenFd, POLLIN, 0}, {stopFd, POLLIN, 0}});
    for (const client& c : clients) fds.push_back({c.fd, POLLIN, 0});
    const int ready =
        ::poll(fds.data(), fds.size(), pollTimeout(clients, limits));
    if (ready < 0 && errno != EINTR) {
      result = Errorf("ssh agent: poll: %s", ErrnoText(errno));
      break;
    }
    if (ready < 0) continue;
    if (stopFd >= 0 && fds[1].revents != 0) break;
    for (size_t i = 0; i < clients.size(); ++i) {
      if (fds[2 + i].revents != 0 && !serveClient(clients[i], handler)) {
        ::close(clients[i].fd);
        clients[i].fd = -1;
      }
    }
    const auto now = steadyClock::now();
    for (client& c : clients) {
      if (c.fd >= 0 && !c.buffered.empty() &&
          now - c.started >= limits.messageTime) {
        ::close(c.fd);
        c.fd = -1;
      }
    }
    std::erase_if(clients, [](const client& c) { return c.fd < 0; });
    if (fds[0].revents & (POLLERR | POLLNVAL | POLLHUP)) {
      result = Errorf("ssh agent: the listening socket failed");
      break;
    }
    if (fds[0].revents & POLLIN) {
      Result<std::optional<client>> c =
          acceptClient(listenFd, clients.size(), limits);
      if (!c.ok()) {
        result = c.error();
        break;
      }
      if (*c) clients.push_back(std::move(**c));
    }
  }
  for (const client& c : clients) ::close(c.fd);
  return result;
}

}  // namespace vault::ssh
