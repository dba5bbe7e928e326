// The console: whether a descriptor is one, and reading a password from it
// without echo. POSIX uses termios, Windows the console mode; each has its
// own file (console_posix.cc, console_windows.cc).
#pragma once

#include "internal/base/error.h"
#include "internal/base/secret.h"

namespace vault {

// Whether fd is a console: a terminal, or on Windows a handle that has a
// console mode.
bool IsConsole(int fd);

// Whether standard output is a console.
bool StdoutIsTerminal();

// Turns echo off on the console fd for its lifetime, and back on when it
// dies, also when the user ends the program meanwhile (Ctrl+C, SIGTERM,
// closing the window): the program then ends as it would have. A console
// without a mode to change is left alone. One guard at a time: the saved
// mode is the process's.
class EchoOff {
 public:
  explicit EchoOff(int fd);
  ~EchoOff();
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int fd_;
  bool off_ = false;
};

// One line typed at the console fd without echo: up to Enter, which is not
// part of it, or to the end of the input; trailing CR/LF removed. In UTF-8
// (on Windows read as UTF-16 and converted), so a password typed with any
// characters derives the same key on every system. An error when reading
// fails.
Result<SecretString> ReadHiddenLine(int fd);

}  // namespace vault
