/*
 * Writes, reads and deletes text values under HKEY_CURRENT_USER through the wide-character
 * registry calls, converting with Widen on the way in and Narrow on the way out. Each function
 * stands alone and leaves no key open when it returns. A missing key is an ordinary result when
 * reading or deleting, while other failure codes become an Error that names the key.
 */
#include "internal/port/registry.h"

#include <windows.h>

#include <vector>

#include "internal/port/windows_internal.h"

namespace vault {
namespace {

using windows::Failure;
using windows::Narrow;
using windows::Widen;

std::string named(std::string_view key) { return "HKCU\\" + std::string(key); }

}  // namespace

Error SetUserRegistryText(std::string_view key, std::string_view name,
                          std::string_view text) {
  HKEY h = nullptr;
  LSTATUS r =
      ::RegCreateKeyExW(HKEY_CURRENT_USER, Widen(key).c_str(), 0, nullptr, 0,
                        KEY_SET_VALUE, nullptr, &h, nullptr);
  if (r != ERROR_SUCCESS) {
    return Failure("create " + named(key), static_cast<DWORD>(r));
  }
  // The byte count passed below must cover the terminating null: "abc" is stored as 4 wide
  // characters, 8 bytes.
  const std::wstring value = Widen(text);
  r = ::RegSetValueExW(
      h, name.empty() ? nullptr : Widen(name).c_str(), 0, REG_SZ,
      reinterpret_cast<const BYTE*>(value.c_str()),
      static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  ::RegCloseKey(h);
  if (r != ERROR_SUCCESS) {
    return Failure("set " + named(key), static_cast<DWORD>(r));
  }
  return Error();
}

Result<std::optional<std::string>> UserRegistryText(std::string_view key,
                                                    std::string_view name) {
  const std::wstring wkey = Widen(key);
  const std::wstring wname = Widen(name);
  const wchar_t* valueName = name.empty() ? nullptr : wname.c_str();
  DWORD type = 0, size = 0;
  LSTATUS r = ::RegGetValueW(HKEY_CURRENT_USER, wkey.c_str(), valueName,
                             RRF_RT_ANY, &type, nullptr, &size);
  if (r == ERROR_FILE_NOT_FOUND || r == ERROR_PATH_NOT_FOUND) {
    return std::optional<std::string>();
  }
  if (r != ERROR_SUCCESS) {
    return Failure("read " + named(key), static_cast<DWORD>(r));
  }
  if (type != REG_SZ) return Errorf("%s holds no text", named(key));
  // The first call gave the size in bytes: 8 bytes make 4 characters, and one spare zero is added.
  // Should the value outgrow this buffer before the second call, that call fails and the caller
  // gets an error, not cut-off text.
  std::vector<wchar_t> buf(size / sizeof(wchar_t) + 1, L'\0');
  size = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
  r = ::RegGetValueW(HKEY_CURRENT_USER, wkey.c_str(), valueName, RRF_RT_REG_SZ,
                     nullptr, buf.data(), &size);
  if (r != ERROR_SUCCESS) {
    return Failure("read " + named(key), static_cast<DWORD>(r));
  }
  return std::optional<std::string>(Narrow(buf.data()));
}

Result<bool> DeleteUserRegistryKey(std::string_view key) {
  const LSTATUS r = ::RegDeleteTreeW(HKEY_CURRENT_USER, Widen(key).c_str());
  // A second call for the same key ends here, with false and no error.
  if (r == ERROR_FILE_NOT_FOUND || r == ERROR_PATH_NOT_FOUND) return false;
  if (r != ERROR_SUCCESS) {
    return Failure("remove " + named(key), static_cast<DWORD>(r));
  }
  // Should the system have left the emptied key itself, it goes too.
  ::RegDeleteKeyW(HKEY_CURRENT_USER, Widen(key).c_str());
  return true;
}

}  // namespace vault
