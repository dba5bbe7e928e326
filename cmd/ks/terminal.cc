// Terminal input and the vault path. The console layer is the one place
// that differs per platform: POSIX uses termios, Windows the console mode.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <termios.h>
#include <unistd.h>
#endif

#include "cmd/ks/commands.h"
#include "internal/base/unicode.h"
#include "internal/agent/agent.h"
#include "internal/port/disk_file.h"
#include "internal/port/paths.h"
#include "internal/port/startup.h"

namespace ks {
namespace {

using vault::SecretBytes;

// Lines longer than this still work; the buffer then grows and leaves an
// unwiped copy behind, which no real password reaches.
constexpr size_t kLineReserve = 4096;

// One byte from fd: 1 when read, 0 at the end of the input, -1 on error.
int readByte(int fd, char* c) {
  for (;;) {
#ifdef _WIN32
    int n = _read(fd, c, 1);
#else
    ssize_t n = ::read(fd, c, 1);
    if (n < 0 && errno == EINTR) continue;
#endif
    return n < 0 ? -1 : static_cast<int>(n);
  }
}

// Reads up to and including the first line feed, one byte at a time, so
// nothing beyond this line is taken from a pipe: a later prompt of the same
// run reads the next line. A read error counts as the end of the input.
std::string readLineRaw(int fd) {
  std::string line;
  line.reserve(kLineReserve);
  char c;
  while (readByte(fd, &c) == 1) {
    line.push_back(c);
    if (c == '\n') break;
  }
  return line;
}

void trimLineEnd(std::string& s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
}

#ifdef _WIN32
HANDLE consoleOf(int fd) {
  return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

bool isConsole(int fd) {
  DWORD mode;
  return GetConsoleMode(consoleOf(fd), &mode) != 0;
}

// Restores echo if the user ends the program at the prompt (Ctrl+C,
// Ctrl+Break, closing the window), then lets Windows end it as usual.
HANDLE gEchoConsole = nullptr;
DWORD gSavedMode = 0;
BOOL WINAPI restoreEchoOnCtrl(DWORD) {
  if (gEchoConsole != nullptr) SetConsoleMode(gEchoConsole, gSavedMode);
  return FALSE;
}

class EchoOff {
 public:
  explicit EchoOff(int fd) : h_(consoleOf(fd)) {
    if (!GetConsoleMode(h_, &gSavedMode)) return;
    gEchoConsole = h_;
    SetConsoleCtrlHandler(restoreEchoOnCtrl, TRUE);
    ok_ = SetConsoleMode(h_, gSavedMode & ~ENABLE_ECHO_INPUT) != 0;
  }
  ~EchoOff() {
    if (ok_) SetConsoleMode(h_, gSavedMode);
    gEchoConsole = nullptr;
    SetConsoleCtrlHandler(restoreEchoOnCtrl, FALSE);
  }

 private:
  HANDLE h_;
  bool ok_ = false;
};

// One line from the console without echo, read as UTF-16 and returned in
// UTF-8, so that a password typed with any characters derives the same key
// as on other systems. Enter ends the line and is not part of it.
Result<std::string> readConsoleLine(int fd) {
  EchoOff guard(fd);
  const HANDLE h = consoleOf(fd);
  std::wstring wide;
  wide.reserve(kLineReserve);
  wchar_t buf[256];
  bool done = false;
  while (!done) {
    DWORD got = 0;
    if (!ReadConsoleW(h, buf, 256, &got, nullptr)) {
      const DWORD code = GetLastError();
      vault::Wipe(buf, sizeof(buf));
      vault::Wipe(wide.data(), wide.size() * sizeof(wchar_t));
      return vault::Errorf("read console: Windows error %d",
                           static_cast<int64_t>(code));
    }
    if (got == 0) break;
    for (DWORD i = 0; i < got && !done; ++i) {
      if (buf[i] == L'\n') {
        done = true;
      } else {
        wide.push_back(buf[i]);
      }
    }
  }
  vault::Wipe(buf, sizeof(buf));
  while (!wide.empty() && (wide.back() == L'\r' || wide.back() == L'\n')) {
    wide.pop_back();
  }
  std::string line;
  line.reserve(kLineReserve);
  if (!wide.empty()) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(),
                                      static_cast<int>(wide.size()), nullptr, 0,
                                      nullptr, nullptr);
    line.resize(static_cast<size_t>(n));
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                        line.data(), n, nullptr, nullptr);
  }
  vault::Wipe(wide.data(), wide.capacity() * sizeof(wchar_t));
  return line;
}
#else
bool isConsole(int fd) { return ::isatty(fd) == 1; }

// Restores echo if the user interrupts the prompt, then dies of the signal
// as usual.
struct termios gSavedTermios;
volatile sig_atomic_t gEchoFd = -1;
void restoreEchoAndReraise(int sig) {
  if (gEchoFd >= 0) ::tcsetattr(gEchoFd, TCSANOW, &gSavedTermios);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (::tcgetattr(fd, &gSavedTermios) != 0) return;
    struct termios t = gSavedTermios;
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    gEchoFd = fd;
    oldInt_ = std::signal(SIGINT, restoreEchoAndReraise);
    oldTerm_ = std::signal(SIGTERM, restoreEchoAndReraise);
    ok_ = ::tcsetattr(fd, TCSANOW, &t) == 0;
  }
  ~EchoOff() {
    if (ok_) ::tcsetattr(fd_, TCSANOW, &gSavedTermios);
    gEchoFd = -1;
    std::signal(SIGINT, oldInt_);
    std::signal(SIGTERM, oldTerm_);
  }

 private:
  int fd_;
  bool ok_ = false;
  void (*oldInt_)(int) = SIG_DFL;
  void (*oldTerm_)(int) = SIG_DFL;
};

// One line from the console without echo. Enter ends the line and is not
// part of it.
Result<std::string> readConsoleLine(int fd) {
  EchoOff guard(fd);
  std::string line;
  line.reserve(kLineReserve);
  char c;
  for (;;) {
    const int n = readByte(fd, &c);
    if (n < 0) {
      vault::WipeString(line);
      return vault::Errorf("read /dev/stdin: %s", vault::ErrnoText(errno));
    }
    if (n == 0 || c == '\n') break;
    line.push_back(c);
  }
  trimLineEnd(line);
  return line;
}
#endif

}  // namespace

bool StdoutIsTerminal() { return isConsole(1); }

std::string shown(const Io& io, std::string_view value) {
  return io.terminal ? vault::EscapeControls(value) : std::string(value);
}

std::string getEnv(const char* name) {
  const char* v = vault::ProcessEnv()(name);
  return v == nullptr ? "" : v;
}

std::string vaultPath() { return vault::VaultPath(vault::ProcessEnv()); }

Result<SecretBytes> prompt(Io& io, std::string_view text) {
  io.err << text << std::flush;
  std::string line;
  if (!isConsole(io.inFd)) {
    line = readLineRaw(io.inFd);
    trimLineEnd(line);
  } else {
    Result<std::string> r = readConsoleLine(io.inFd);
    io.err << "\n" << std::flush;
    if (!r.ok()) return r.error();
    line = std::move(*r);
  }
  SecretBytes out(line);
  vault::WipeString(line);
  return out;
}

Result<SecretBytes> askMaster(Io& io, const char* env,
                              std::string_view promptText, bool confirm) {
  std::string fromEnv = getEnv(env);
  if (!fromEnv.empty()) {
    SecretBytes s(fromEnv);
    vault::WipeString(fromEnv);
    return s;
  }
  Result<SecretBytes> pw = prompt(io, promptText);
  if (!pw.ok()) return pw.error();
  if (confirm) {
    Result<SecretBytes> again = prompt(io, "Repeat: ");
    if (!again.ok()) return again.error();
    if (pw->Reveal() != again->Reveal())
      return vault::Errorf("passwords differ");
  }
  if (pw->empty()) return vault::Errorf("empty master password");
  return pw;
}

const vault::GetEnv& processEnv() { return vault::ProcessEnv(); }

bool offline() { return getEnv("KS_OFFLINE") == "1"; }

namespace {

// Said before any password is asked for: typing one for a file that is not
// there helps no one.
Error missingVault(const std::string& path) {
  Result<std::optional<vault::FileIdentity>> st = vault::StatFile(path);
  if (st.ok() && !*st) {
    return vault::Errorf("no vault at %s; create one with 'ks init'", path);
  }
  return Error();
}

Result<vault::Vault> openAt(Io& io, const std::string& path) {
  Result<SecretBytes> master =
      askMaster(io, "KS_MASTER", "Master password: ", false);
  if (!master.ok()) return master.error();
  return vault::Open(path, master->Reveal());
}

}  // namespace

Result<vault::Vault> open(Io& io) {
  const std::string path = vaultPath();
  Error missing = missingVault(path);
  if (missing) return missing;
  if (getEnv("KS_MASTER").empty()) {
    Result<std::optional<vault::Vault>> held =
        vault::OpenWithAgent(processEnv(), path);
    if (!held.ok()) {
      io.err << "warning: not using the agent: " << held.error().message()
             << "\n";
    } else if (*held) {
      return std::move(**held);
    }
  }
  return openAt(io, path);
}

Result<vault::Vault> openWithMaster(Io& io) {
  const std::string path = vaultPath();
  Error missing = missingVault(path);
  if (missing) return missing;
  return openAt(io, path);
}

Result<SecretBytes> readAllInput(int fd) {
  // Far more than any key hand-over or password; reserved up front so no
  // unwiped copy is left behind by growth.
  constexpr size_t kLimit = 1 << 16;
  std::string data;
  data.reserve(kLimit);
  char c;
  while (data.size() < kLimit && readByte(fd, &c) == 1) data.push_back(c);
  SecretBytes out(data);
  vault::WipeString(data);
  return out;
}

}  // namespace ks
