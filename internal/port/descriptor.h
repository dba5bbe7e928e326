// Reads and writes on a descriptor, as the programs use their standard
// streams and pipes; POSIX and Windows bodies in descriptor_posix.cc and
// descriptor_windows.cc.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "internal/base/error.h"

namespace vault {

// Reads up to n bytes from fd into buf: the count, 0 at the end of the
// input, -1 on an error. An interrupted read is retried, and a
// non-blocking descriptor inherited from the host is waited on.
ssize_t ReadFd(int fd, char* buf, size_t n);

// Writes up to n bytes of buf to fd: the count written, or -1 on an error.
// Retries as ReadFd does.
ssize_t WriteFd(int fd, const char* buf, size_t n);

// A new pipe: fds[0] is its reading end, fds[1] its writing end, both in
// binary mode. The caller closes both.
Error MakePipe(int fds[2]);

// A write to a pipe whose reader has gone then fails with an error instead
// of ending the process (Windows has no such signal to ignore).
void IgnoreBrokenPipe();

}  // namespace vault
