#include "internal/port/console.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

#include "internal/port/descriptor.h"

namespace vault {
namespace {

// Room for any password typed, so the line is read without a copy; a longer
// one grows the buffer, which wipes what it outgrows.
constexpr size_t kLineReserve = 4096;

// What the signal handler restores: set while an EchoOff is alive.
struct termios gSavedTermios;
volatile sig_atomic_t gEchoFd = -1;
void (*gOldInt)(int) = SIG_DFL;
void (*gOldTerm)(int) = SIG_DFL;

// Restores echo if the user interrupts the prompt, then dies of the signal
// as usual.
void restoreEchoAndReraise(int sig) {
  if (gEchoFd >= 0) ::tcsetattr(gEchoFd, TCSANOW, &gSavedTermios);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

}  // namespace

bool IsConsole(int fd) { return ::isatty(fd) == 1; }

bool StdoutIsTerminal() { return IsConsole(1); }

EchoOff::EchoOff(int fd) : fd_(fd) {
  gOldInt = SIG_DFL;
  gOldTerm = SIG_DFL;
  if (::tcgetattr(fd, &gSavedTermios) != 0) return;
  struct termios t = gSavedTermios;
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  gEchoFd = fd;
  gOldInt = std::signal(SIGINT, restoreEchoAndReraise);
  gOldTerm = std::signal(SIGTERM, restoreEchoAndReraise);
  off_ = ::tcsetattr(fd, TCSANOW, &t) == 0;
}

EchoOff::~EchoOff() {
  if (off_) ::tcsetattr(fd_, TCSANOW, &gSavedTermios);
  gEchoFd = -1;
  std::signal(SIGINT, gOldInt);
  std::signal(SIGTERM, gOldTerm);
}

Result<SecretString> ReadHiddenLine(int fd) {
  EchoOff guard(fd);
  SecretString line = SecretString::WithCapacity(kLineReserve);
  char c;
  for (;;) {
    const ssize_t n = ReadFd(fd, &c, 1);
    if (n < 0) return Errorf("read /dev/stdin: %s", ErrnoText(errno));
    if (n == 0 || c == '\n') break;
    line.push_back(c);
  }
  while (!line.empty() &&
         (line.Reveal().back() == '\n' || line.Reveal().back() == '\r')) {
    line.pop_back();
  }
  return line;
}

}  // namespace vault
