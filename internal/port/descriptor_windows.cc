#include "internal/port/descriptor.h"

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <climits>

namespace vault {
namespace {

// The C runtime counts in unsigned int; a longer request is cut short, as
// a short read or write may be anyway.
unsigned countOf(size_t n) {
  return n > INT_MAX ? INT_MAX : static_cast<unsigned>(n);
}

}  // namespace

// Windows hands a console program no non-blocking standard streams, so
// there is nothing to wait on.
ssize_t ReadFd(int fd, char* buf, size_t n) {
  for (;;) {
    const int got = ::_read(fd, buf, countOf(n));
    if (got < 0 && errno == EINTR) continue;
    return got;
  }
}

ssize_t WriteFd(int fd, const char* buf, size_t n) {
  for (;;) {
    const int put = ::_write(fd, buf, countOf(n));
    if (put < 0 && errno == EINTR) continue;
    return put;
  }
}

Error MakePipe(int fds[2]) {
  if (::_pipe(fds, 4096, _O_BINARY) != 0) {
    return Errorf("pipe: %s", ErrnoText(errno));
  }
  return Error();
}

void IgnoreBrokenPipe() {}

}  // namespace vault
