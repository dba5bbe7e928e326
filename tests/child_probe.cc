// child_probe EXIT [ARG...]: what the end-to-end tests of `ks run` start on
// Windows, where there is no sh. Prints each ARG as its C runtime parsed
// it ("arg <ARG>"), the TOKEN and KS_MASTER it was given, then TOKEN again
// in two writes with a pause between (which a mask must still catch) and
// TOKEN on standard error, and exits with status EXIT. For tests only.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdlib>
#include <string>

namespace {

std::string narrow(const wchar_t* w) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr,
                                      nullptr);
  std::string s(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

std::string variable(const wchar_t* name, const char* unset) {
  wchar_t value[32768];
  const DWORD n = ::GetEnvironmentVariableW(name, value, 32768);
  if (n == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return unset;
  return narrow(value);
}

void put(int fd, const std::string& s) {
  if (::_write(fd, s.data(), static_cast<unsigned>(s.size())) < 0) std::exit(9);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  ::_setmode(1, _O_BINARY);
  ::_setmode(2, _O_BINARY);
  if (argc < 2) {
    put(2, "usage: child_probe EXIT [ARG...]\n");
    return 2;
  }
  for (int i = 2; i < argc; ++i) put(1, "arg " + narrow(argv[i]) + "\n");
  const std::string token = variable(L"TOKEN", "");
  put(1, "TOKEN=" + token + "\n");
  put(1, "MASTER=" + variable(L"KS_MASTER", "unset") + "\n");
  put(1, token.substr(0, token.size() / 2));
  ::Sleep(50);
  put(1, token.substr(token.size() / 2) + "\n");
  put(2, "to stderr: " + token + "\n");
  return std::wcstol(argv[1], nullptr, 10);
}
