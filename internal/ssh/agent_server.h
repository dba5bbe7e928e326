// Serving the ssh-agent protocol on a Unix stream socket: the loop the
// unlock agent runs on its second socket, beside its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <span>
#include <string>

#include "internal/base/error.h"
#include "internal/ssh/agent_protocol.h"

namespace vault::ssh {

// A listening Unix stream socket at a path, made 0600 (the directory that
// holds it should be the user's alone). Closes the socket and removes the
// file when it dies.
class AgentSocket {
 public:
  // Binds and listens at path; an error when something is already there
  // or the path is too long for a socket address.
  static Result<AgentSocket> Listen(const std::string& path);

  AgentSocket(AgentSocket&& o) noexcept;
  AgentSocket& operator=(AgentSocket&&) = delete;
  AgentSocket(const AgentSocket&) = delete;
  ~AgentSocket();

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  AgentSocket(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

// Limits on each client. A client whose message is longer than
// kMaxAgentMessage, or arrives more slowly than messageTime from its first
// byte to its last, is dropped; beyond maxClients at once, new ones are
// turned away. Connections without a message under way may stay open as
// long as their clients like, as ssh keeps its agent connection.
struct ServeLimits {
  size_t maxClients = 64;
  std::chrono::milliseconds messageTime{10000};
};

// Serves clients accepted on listenFd (a listening Unix stream socket the
// caller owns) with the keys, until stopFd becomes readable or its other
// end closes (stopFd -1: never), or the listener fails, which is the error
// returned. Clients running as another user are closed unanswered. keys
// and confirm are used on this thread only; while confirm waits for the
// user, other clients wait too, as with ssh-agent -c.
Error ServeSshAgent(int listenFd, std::span<const AgentIdentity> keys,
                    const ConfirmFn& confirm, int stopFd,
                    const ServeLimits& limits = {});

}  // namespace vault::ssh
