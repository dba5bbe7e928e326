// pipe_relay PIPE: carries standard input to the named pipe PIPE and what
// comes back to standard output, until either ends. The end-to-end tests
// put Linux's OpenSSH tools in front of the Windows agent's ssh-agent pipe
// with it, behind a Unix socket of their own. For tests only.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <thread>

namespace {

// One overlapped transfer on h, waited for.
bool transfer(HANDLE h, bool write, char* buf, DWORD n, DWORD* done) {
  OVERLAPPED ov{};
  ov.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  const BOOL started = write ? ::WriteFile(h, buf, n, nullptr, &ov)
                             : ::ReadFile(h, buf, n, nullptr, &ov);
  bool ok = started || ::GetLastError() == ERROR_IO_PENDING;
  ok = ok && ::GetOverlappedResult(h, &ov, done, TRUE);
  ::CloseHandle(ov.hEvent);
  return ok && *done > 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 2;
  HANDLE pipe = ::CreateFileW(argv[1], GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return 1;
  ::_setmode(0, _O_BINARY);
  ::_setmode(1, _O_BINARY);
  std::thread toPipe([pipe] {
    char buf[16384];
    for (;;) {
      const int n = ::_read(0, buf, sizeof(buf));
      DWORD done = 0;
      if (n <= 0 || !transfer(pipe, true, buf, static_cast<DWORD>(n), &done)) {
        ::ExitProcess(0);
      }
    }
  });
  char buf[16384];
  DWORD done = 0;
  while (transfer(pipe, false, buf, sizeof(buf), &done)) {
    for (DWORD at = 0; at < done;) {
      const int put = ::_write(1, buf + at, done - at);
      if (put <= 0) ::ExitProcess(0);
      at += static_cast<DWORD>(put);
    }
  }
  ::ExitProcess(0);
}
