/*
 * Wraps read, write and pipe so that callers see neither EINTR nor, while poll works, EAGAIN.
 * Short counts are passed on, so a caller with more to write must loop.
 */
#include "internal/port/descriptor.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace vault {
namespace {

// Blocks until fd is ready; false when waiting itself fails.
bool waitFor(int fd, short events) {
  struct pollfd p = {fd, events, 0};
  for (;;) {
    // A hang-up or error also counts as ready; the retried call then reports it.
    if (::poll(&p, 1, -1) >= 0) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace

ssize_t ReadFd(int fd, char* buf, size_t n) {
  for (;;) {
    const ssize_t got = ::read(fd, buf, n);
    if (got >= 0) return got;
    if (errno == EINTR) continue;
    if (errno == EAGAIN && waitFor(fd, POLLIN)) continue;
    return -1;
  }
}

ssize_t WriteFd(int fd, const char* buf, size_t n) {
  for (;;) {
    const ssize_t put = ::write(fd, buf, n);
    if (put >= 0) return put;
    if (errno == EINTR) continue;
    if (errno == EAGAIN && waitFor(fd, POLLOUT)) continue;
    return -1;
  }
}

Error MakePipe(int fds[2]) {
  if (::pipe(fds) != 0) return Errorf("pipe: %s", ErrnoText(errno));
  return Error();
}

// Process-wide: writes to a broken pipe then return -1 with EPIPE.
void IgnoreBrokenPipe() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace vault
