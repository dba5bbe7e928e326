#include "internal/port/console.h"

#include <io.h>
#include <windows.h>

#include <cstdint>
#include <string>

namespace vault {
namespace {

// Lines longer than this still work; the UTF-16 buffer then grows and
// leaves an unwiped copy behind, which no real password reaches.
constexpr size_t kLineReserve = 4096;

HANDLE consoleOf(int fd) {
  return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

// What the control handler restores: set while an EchoOff is alive.
HANDLE gEchoConsole = nullptr;
DWORD gSavedMode = 0;

// Restores echo if the user ends the program at the prompt (Ctrl+C,
// Ctrl+Break, closing the window), then lets Windows end it as usual.
BOOL WINAPI restoreEchoOnCtrl(DWORD) {
  if (gEchoConsole != nullptr) SetConsoleMode(gEchoConsole, gSavedMode);
  return FALSE;
}

// The UTF-8 form of wide.
SecretString utf8Of(const std::wstring& wide) {
  SecretString line;
  if (wide.empty()) return line;
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(),
                                    static_cast<int>(wide.size()), nullptr, 0,
                                    nullptr, nullptr);
  line.resize(static_cast<size_t>(n));
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                      line.data(), n, nullptr, nullptr);
  return line;
}

}  // namespace

bool IsConsole(int fd) {
  DWORD mode;
  return GetConsoleMode(consoleOf(fd), &mode) != 0;
}

bool StdoutIsTerminal() { return IsConsole(1); }

EchoOff::EchoOff(int fd) : fd_(fd) {
  const HANDLE h = consoleOf(fd);
  if (!GetConsoleMode(h, &gSavedMode)) return;
  gEchoConsole = h;
  SetConsoleCtrlHandler(restoreEchoOnCtrl, TRUE);
  off_ = SetConsoleMode(h, gSavedMode & ~ENABLE_ECHO_INPUT) != 0;
}

EchoOff::~EchoOff() {
  if (off_) SetConsoleMode(consoleOf(fd_), gSavedMode);
  gEchoConsole = nullptr;
  SetConsoleCtrlHandler(restoreEchoOnCtrl, FALSE);
}

Result<SecretString> ReadHiddenLine(int fd) {
  EchoOff guard(fd);
  const HANDLE h = consoleOf(fd);
  // ReadConsoleW hands the line over in UTF-16, for which there is no
  // secret type: these buffers are wiped by hand.
  std::wstring wide;
  wide.reserve(kLineReserve);
  wchar_t buf[256];
  bool done = false;
  while (!done) {
    DWORD got = 0;
    if (!ReadConsoleW(h, buf, 256, &got, nullptr)) {
      const DWORD code = GetLastError();
      Wipe(buf, sizeof(buf));
      Wipe(wide.data(), wide.size() * sizeof(wchar_t));
      return Errorf("read console: Windows error %d",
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
  Wipe(buf, sizeof(buf));
  while (!wide.empty() && (wide.back() == L'\r' || wide.back() == L'\n')) {
    wide.pop_back();
  }
  SecretString line = utf8Of(wide);
  Wipe(wide.data(), wide.capacity() * sizeof(wchar_t));
  return line;
}

}  // namespace vault
