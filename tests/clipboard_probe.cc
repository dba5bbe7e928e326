// clipboard_probe get | set TEXT | formats | hold: the Windows clipboard as
// the end-to-end tests of `ks copy` see it from outside, through the
// system's calls alone. get prints the text there (status 1 when there is
// none), set puts TEXT there as any program would, and formats prints each
// of the formats that keep a secret out of the clipboard's history that is
// there, with its DWORD value. hold keeps the desktop, and the clipboard
// with it, until its standard input ends: Wine without a display drops
// them when their last process ends, where Windows has the user's session.
// For tests only.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <string>

namespace {

void put(const std::string& s) {
  if (::_write(1, s.data(), static_cast<unsigned>(s.size())) < 0) {
    ::ExitProcess(9);
  }
}

bool openClipboard() {
  for (int i = 0; i < 100; ++i) {
    if (::OpenClipboard(nullptr)) return true;
    ::Sleep(10);
  }
  return false;
}

int get() {
  if (!openClipboard()) return 2;
  HANDLE h = ::GetClipboardData(CF_UNICODETEXT);
  const wchar_t* w = h ? static_cast<const wchar_t*>(::GlobalLock(h)) : nullptr;
  if (w == nullptr) {
    ::CloseClipboard();
    return 1;
  }
  const int n =
      ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  ::GlobalUnlock(h);
  ::CloseClipboard();
  put(s);
  return 0;
}

int set(const wchar_t* text) {
  if (!openClipboard()) return 2;
  ::EmptyClipboard();
  const size_t bytes = (wcslen(text) + 1) * sizeof(wchar_t);
  HGLOBAL g = ::GlobalAlloc(GMEM_MOVEABLE, bytes);
  memcpy(::GlobalLock(g), text, bytes);
  ::GlobalUnlock(g);
  const bool ok = ::SetClipboardData(CF_UNICODETEXT, g) != nullptr;
  ::CloseClipboard();
  return ok ? 0 : 1;
}

int formats() {
  if (!openClipboard()) return 2;
  for (const wchar_t* name :
       {L"ExcludeClipboardContentFromMonitorProcessing",
        L"CanIncludeInClipboardHistory", L"CanUploadToCloudClipboard"}) {
    const UINT format = ::RegisterClipboardFormatW(name);
    HANDLE h = ::GetClipboardData(format);
    if (h == nullptr) continue;
    std::string line(name, name + wcslen(name));
    if (::GlobalSize(h) >= sizeof(DWORD)) {
      const DWORD v = *static_cast<const DWORD*>(::GlobalLock(h));
      ::GlobalUnlock(h);
      line += '=';
      line += std::to_string(v);
    }
    put(line + "\n");
  }
  ::CloseClipboard();
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  ::_setmode(1, _O_BINARY);
  const std::wstring what = argc > 1 ? argv[1] : L"";
  if (argc == 2 && what == L"get") return get();
  if (argc == 3 && what == L"set") return set(argv[2]);
  if (argc == 2 && what == L"formats") return formats();
  if (argc == 2 && what == L"hold") {
    if (!openClipboard()) return 2;
    ::CloseClipboard();
    put("holding\n");
    char buf[64];
    while (::_read(0, buf, sizeof(buf)) > 0) {
    }
    return 0;
  }
  return 2;
}
