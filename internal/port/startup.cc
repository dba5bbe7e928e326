#include "internal/port/startup.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// Needs windows.h before it.
#include <shellapi.h>
#endif

#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <mutex>

#include "internal/base/secret.h"
#include "internal/port/descriptor.h"
#include "internal/port/memory.h"

#ifndef _WIN32
extern char** environ;
#endif

namespace vault {

#ifdef _WIN32

namespace {

std::string narrow(const wchar_t* w, size_t n) {
  if (n == 0) return std::string();
  const int len = ::WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(n),
                                        nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(len), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(n), out.data(), len,
                        nullptr, nullptr);
  return out;
}

std::wstring widen(const char* s) {
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s, -1, nullptr, 0);
  std::wstring w(static_cast<size_t>(n > 0 ? n : 1), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s, -1, w.data(), n);
  w.resize(wcslen(w.c_str()));
  return w;
}

// Each value handed out, kept until the process ends: callers hold on to
// the pointers as they would to getenv's.
std::mutex seenMu;
std::map<std::string, std::list<std::string>>& seenValues() {
  static std::map<std::string, std::list<std::string>> seen;
  return seen;
}

// Values are looked up afresh each time, since the process may change its
// environment. The wide copy is wiped: the value may be a password.
const char* lookUp(const char* name) {
  const std::wstring wname = widen(name);
  const DWORD n = ::GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return nullptr;
  std::wstring value(n, L'\0');
  const DWORD got = ::GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  std::string utf8 = narrow(value.data(), got < n ? got : 0);
  Wipe(value.data(), value.size() * sizeof(wchar_t));
  if (got >= n) return nullptr;
  std::lock_guard<std::mutex> lock(seenMu);
  std::list<std::string>& values = seenValues()[name];
  if (values.empty() || values.back() != utf8)
    values.push_back(std::move(utf8));
  return values.back().c_str();
}

bool isConsole(DWORD which) {
  DWORD mode;
  return ::GetConsoleMode(::GetStdHandle(which), &mode) != 0;
}

}  // namespace

void SetUpProcess(const StartupOptions&) {
  // A crash ends the process without a dialog that a script would wait on
  // forever; Windows has no SIGPIPE, and a failed write is just an error.
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX |
                 SEM_NOOPENFILEERRORBOX);
  for (int fd : {0, 1, 2}) _setmode(fd, _O_BINARY);
  if (isConsole(STD_OUTPUT_HANDLE) || isConsole(STD_ERROR_HANDLE)) {
    ::SetConsoleOutputCP(CP_UTF8);
  }
}

std::vector<std::string> CommandLineWords(int, char**) {
  int n = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  std::vector<std::string> words;
  for (int i = 1; wide != nullptr && i < n; ++i) {
    words.push_back(narrow(wide[i], wcslen(wide[i])));
  }
  ::LocalFree(wide);
  return words;
}

const GetEnv& ProcessEnv() {
  static const GetEnv get = lookUp;
  return get;
}

void ForgetEnv(const char* name) {
  {
    std::lock_guard<std::mutex> lock(seenMu);
    for (std::string& v : seenValues()[name]) Wipe(v.data(), v.size());
  }
  // The C runtime's copies, made at start, hold the value too.
  const size_t n = std::strlen(name);
  for (char** e = _environ; e != nullptr && *e != nullptr; ++e) {
    if (_strnicmp(*e, name, n) == 0 && (*e)[n] == '=') {
      Wipe(*e + n + 1, std::strlen(*e + n + 1));
    }
  }
  const std::wstring wname = widen(name);
  for (wchar_t** e = _wenviron; e != nullptr && *e != nullptr; ++e) {
    if (_wcsnicmp(*e, wname.c_str(), wname.size()) == 0 &&
        (*e)[wname.size()] == L'=') {
      Wipe(*e + wname.size() + 1,
           wcslen(*e + wname.size() + 1) * sizeof(wchar_t));
    }
  }
  // The system's own block is not ours to write in place; removing the
  // variable is what is left.
  ::SetEnvironmentVariableW(wname.c_str(), nullptr);
}

#else

void SetUpProcess(const StartupOptions& options) {
  // Decrypted entries and keys live in this process's memory.
  KeepMemoryPrivate();
  if (options.ignoreBrokenPipe) IgnoreBrokenPipe();
}

std::vector<std::string> CommandLineWords(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

const GetEnv& ProcessEnv() {
  static const GetEnv get = [](const char* name) { return std::getenv(name); };
  return get;
}

void ForgetEnv(const char* name) {
  const size_t n = std::strlen(name);
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (std::strncmp(*e, name, n) == 0 && (*e)[n] == '=') {
      Wipe(*e + n + 1, std::strlen(*e + n + 1));
    }
  }
  ::unsetenv(name);
}

#endif

}  // namespace vault
