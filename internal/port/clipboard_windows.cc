#include "internal/port/clipboard.h"

#include <windows.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "internal/base/secret.h"
#include "internal/port/windows_internal.h"

namespace vault {
namespace {

using windows::Failure;

// Another program may hold the clipboard open for a moment (a clipboard
// manager reading what changed); a few tries get past it.
constexpr int kOpenTries = 50;
constexpr std::chrono::milliseconds kOpenPause{20};

// The clipboard, open for this process until the object dies, with a
// window of its own as its owner: a clipboard emptied without an owner
// may refuse new data.
class openClipboard {
 public:
  static Result<openClipboard> Open() {
    openClipboard c;
    c.window_ = ::CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0,
                                  HWND_MESSAGE, nullptr, nullptr, nullptr);
    DWORD code = 0;
    for (int i = 0; i < kOpenTries; ++i) {
      if (::OpenClipboard(c.window_)) {
        c.open_ = true;
        return c;
      }
      code = ::GetLastError();
      std::this_thread::sleep_for(kOpenPause);
    }
    return Failure("open the clipboard", code);
  }
  openClipboard(openClipboard&& o) noexcept
      : window_(o.window_), open_(o.open_) {
    o.window_ = nullptr;
    o.open_ = false;
  }
  openClipboard& operator=(openClipboard&&) = delete;
  ~openClipboard() {
    if (open_) ::CloseClipboard();
    if (window_ != nullptr) ::DestroyWindow(window_);
  }

 private:
  openClipboard() = default;
  HWND window_ = nullptr;
  bool open_ = false;
};

// Memory the clipboard takes over, holding bytes.
HGLOBAL globalCopy(const void* bytes, size_t n) {
  HGLOBAL g = ::GlobalAlloc(GMEM_MOVEABLE, n);
  if (g == nullptr) return nullptr;
  void* p = ::GlobalLock(g);
  if (p == nullptr) {
    ::GlobalFree(g);
    return nullptr;
  }
  std::memcpy(p, bytes, n);
  ::GlobalUnlock(g);
  return g;
}

Error setData(UINT format, const void* bytes, size_t n, std::string_view what) {
  HGLOBAL g = globalCopy(bytes, n);
  if (g == nullptr) return Failure(what);
  if (::SetClipboardData(format, g) == nullptr) {
    const DWORD code = ::GetLastError();
    ::GlobalFree(g);
    return Failure(what, code);
  }
  return Error();
}

// A registered format holding the DWORD value.
Error setFlag(const wchar_t* name, DWORD value) {
  const UINT format = ::RegisterClipboardFormatW(name);
  if (format == 0) return Failure("register a clipboard format");
  return setData(format, &value, sizeof(value), "put a clipboard format");
}

// Opens the clipboard, puts the text and the formats there, and closes it
// again (all of it or none).
Error putText(std::string_view text) {
  std::wstring wide = windows::Widen(text);
  Result<openClipboard> clip = openClipboard::Open();
  Error err = clip.ok() ? Error() : clip.error();
  if (!err && !::EmptyClipboard()) err = Failure("empty the clipboard");
  // The text with its terminating 0 unit.
  if (!err) {
    err = setData(CF_UNICODETEXT, wide.c_str(),
                  (wide.size() + 1) * sizeof(wchar_t), "put text there");
  }
  Wipe(wide.data(), wide.size() * sizeof(wchar_t));
  // Monitors that honour the first leave the text alone; Windows's own
  // history and cloud clipboard look at the other two.
  if (!err) err = setFlag(L"ExcludeClipboardContentFromMonitorProcessing", 0);
  if (!err) err = setFlag(L"CanIncludeInClipboardHistory", 0);
  if (!err) err = setFlag(L"CanUploadToCloudClipboard", 0);
  // Text that would show in the history is not left there.
  if (err && clip.ok()) ::EmptyClipboard();
  return err;
}

}  // namespace

Result<uint32_t> PutOnClipboard(std::string_view text) {
  Error err = putText(text);
  if (err) return err;
  // The number after the whole change, the clipboard closed again.
  return static_cast<uint32_t>(::GetClipboardSequenceNumber());
}

uint32_t ClipboardSequence() {
  return static_cast<uint32_t>(::GetClipboardSequenceNumber());
}

Error EmptyClipboardNow() {
  Result<openClipboard> clip = openClipboard::Open();
  if (!clip.ok()) return clip.error();
  if (!::EmptyClipboard()) return Failure("empty the clipboard");
  return Error();
}

}  // namespace vault
