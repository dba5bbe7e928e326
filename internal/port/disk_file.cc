#include "internal/port/disk_file.h"

#ifdef _WIN32
#include <windows.h>
// Ours, not the Windows call of that name (a macro for ReplaceFileW).
#undef ReplaceFile
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "internal/base/encoding.h"
#include "internal/crypto/crypto.h"
#include "internal/port/file_internal.h"

namespace vault {

namespace file_internal {

Error sysError(std::string_view op, std::string_view path, int errnum) {
  return Errorf("%s %s: %s", op, path, ErrnoText(errnum));
}

#ifdef _WIN32
constexpr char kSeparators[] = "/\\";
#else
constexpr char kSeparators[] = "/";
#endif

std::string dirOf(const std::string& path) {
  const size_t slash = path.find_last_of(kSeparators);
  if (slash == std::string::npos) return ".";
  if (slash == 0) return path.substr(0, 1);
  return path.substr(0, slash);
}

FileIdentity settled(const std::string& path, const FileIdentity& written) {
  Result<std::optional<FileIdentity>> now = StatFile(path);
  if (!now.ok() || !*now) return written;
  FileIdentity there = **now;
  there.ctimeNanos = written.ctimeNanos;
  return there == written ? **now : written;
}

#ifndef _WIN32

FileIdentity identityOf(const struct stat& st) {
  FileIdentity id;
  id.device = static_cast<uint64_t>(st.st_dev);
  id.inode = static_cast<uint64_t>(st.st_ino);
  id.size = static_cast<int64_t>(st.st_size);
  id.mtimeNanos = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 +
                  st.st_mtim.tv_nsec;
  id.ctimeNanos = static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 +
                  st.st_ctim.tv_nsec;
  return id;
}

Error writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysError("write", path, errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

Error moveOver(const std::string& tmp, const std::string& path) {
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return sysError("rename " + tmp, path, e);
  }
  // Make the rename itself durable. It has happened either way, and a
  // directory that cannot be synced still holds the new file, so this is
  // best effort.
  const int dfd =
      ::open(dirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Error();
}

#endif

}  // namespace file_internal

using namespace file_internal;

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The name part of path.
std::string baseOf(const std::string& path) {
  const size_t slash = path.find_last_of(kSeparators);
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// What a temporary file's name adds to the name of the file it replaces,
// before its unique part.
constexpr std::string_view kTempInfix = ".tmp-";

// The unique part of name when name is base, kTempInfix and something
// more; nothing otherwise.
std::optional<std::string_view> tempSuffix(std::string_view name,
                                           std::string_view base) {
  if (name.size() <= base.size() + kTempInfix.size() ||
      name.substr(0, base.size()) != base ||
      name.substr(base.size(), kTempInfix.size()) != kTempInfix) {
    return std::nullopt;
  }
  return name.substr(base.size() + kTempInfix.size());
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The temporary files older than this many seconds, by the clock that
// stamps modification times.
int64_t staleBefore(std::chrono::seconds minAge) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::seconds>(now).count() -
         minAge.count();
}

// Sleeps before the next try of a lock: short at first, so that a writer
// done within milliseconds is followed at once, then longer, so that a
// long wait does not spin.
void pause(int tries, steady_clock::time_point deadline) {
  const milliseconds step{std::min(1 << std::min(tries, 5), 25)};
  const steady_clock::duration left = deadline - steady_clock::now();
  if (left > steady_clock::duration::zero()) {
    std::this_thread::sleep_for(std::min<steady_clock::duration>(step, left));
  }
}

#ifdef _WIN32

std::wstring widen(const std::string& s) {
  if (s.empty()) return std::wstring();
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(),
                                      static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()),
                        w.data(), n);
  return w;
}

std::string narrow(std::wstring_view w) {
  if (w.empty()) return std::string();
  const int n =
      ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()),
                            nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()),
                        s.data(), n, nullptr, nullptr);
  return s;
}

// The errors a user meets, in the words they have on other systems, so
// that messages (and the tests that read them) do not depend on the
// platform; the rest by number.
Error winError(std::string_view op, std::string_view path, DWORD code) {
  int errnum = 0;
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      errnum = ENOENT;
      break;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      errnum = EEXIST;
      break;
    case ERROR_DIRECTORY:
      errnum = ENOTDIR;
      break;
    case ERROR_ACCESS_DENIED: {
      // Opening a directory as a file is refused as access denied.
      const DWORD attrs =
          ::GetFileAttributesW(widen(std::string(path)).c_str());
      errnum =
          attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)
              ? EISDIR
              : EACCES;
      break;
    }
    default:
      return Errorf("%s %s: Windows error %d", op, path,
                    static_cast<int64_t>(code));
  }
  return sysError(op, path, errnum);
}

Result<FileIdentity> identityOf(HANDLE h, const std::string& path) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h, &info)) {
    return winError("stat", path, ::GetLastError());
  }
  FileIdentity id;
  id.device = info.dwVolumeSerialNumber;
  id.inode = (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  id.size = static_cast<int64_t>((uint64_t{info.nFileSizeHigh} << 32) |
                                 info.nFileSizeLow);
  const uint64_t ticks = (uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) |
                         info.ftLastWriteTime.dwLowDateTime;
  id.mtimeNanos = static_cast<int64_t>(ticks * 100);
  FILE_BASIC_INFO basic;
  if (::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) {
    id.ctimeNanos = basic.ChangeTime.QuadPart * 100;
  }
  return id;
}

// Others may rename over a file we hold open, as we do to theirs.
constexpr DWORD kShareAll =
    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

#else

// Writes data to a new file with a unique name beside path; the caller
// renames it. Returns its name and identity.
struct tempFile {
  std::string name;
  FileIdentity identity;
};
Result<tempFile> writeTemp(const std::string& path, std::string_view data) {
  std::string name = path + std::string(kTempInfix) + "XXXXXX";
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return sysError("open", name, errno);
  // mkostemp asks for 0600, but the umask may take bits away from it.
  Error err;
  if (::fchmod(fd, 0600) != 0) err = sysError("chmod", name, errno);
  if (!err) err = writeAll(fd, data, name);
  if (!err && ::fsync(fd) != 0) err = sysError("sync", name, errno);
  struct stat st;
  if (!err && ::fstat(fd, &st) != 0) err = sysError("stat", name, errno);
  if (::close(fd) != 0 && !err) err = sysError("close", name, errno);
  if (err) {
    ::unlink(name.c_str());
    return err;
  }
  return tempFile{std::move(name), identityOf(st)};
}

#endif

}  // namespace

FileBytes::FileBytes(FileBytes&& other) noexcept
    : text_(std::move(other.text_)),
      raw_(std::exchange(other.raw_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      reserved_(std::exchange(other.reserved_, 0)) {}

FileBytes& FileBytes::operator=(FileBytes&& other) noexcept {
  if (this != &other) {
    release();
    text_ = std::move(other.text_);
    raw_ = std::exchange(other.raw_, nullptr);
    size_ = std::exchange(other.size_, 0);
    reserved_ = std::exchange(other.reserved_, 0);
  }
  return *this;
}

FileBytes::~FileBytes() { release(); }

bool FileBytes::ExtendInPlace(size_t keep, std::string_view more) {
  if (raw_ == nullptr || keep > size_ || more.size() > reserved_ - keep) {
    return false;
  }
  std::copy(more.begin(), more.end(), raw_ + keep);
  size_ = keep + more.size();
  return true;
}

void FileBytes::release() {
#ifndef _WIN32
  if (raw_ != nullptr) ::munmap(raw_, reserved_);
#endif
  raw_ = nullptr;
  size_ = 0;
  reserved_ = 0;
}

FileLock::FileLock(FileLock&& other) noexcept : handle_(other.handle_) {
  other.handle_ = -1;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

FileLock::~FileLock() { release(); }

#ifdef _WIN32

Result<FileContent> ReadWhole(const std::string& path) {
  HANDLE h =
      ::CreateFileW(widen(path).c_str(), GENERIC_READ, kShareAll, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return winError("open", path, ::GetLastError());
  Result<FileIdentity> id = identityOf(h, path);
  if (!id.ok()) {
    ::CloseHandle(h);
    return id.error();
  }
  std::string bytes(static_cast<size_t>(id->size), '\0');
  size_t len = 0;
  for (;;) {
    if (len == bytes.size()) bytes.resize(std::max<size_t>(65536, len * 2));
    DWORD got = 0;
    const DWORD want =
        static_cast<DWORD>(std::min<size_t>(bytes.size() - len, 1u << 30));
    if (!::ReadFile(h, bytes.data() + len, want, &got, nullptr)) {
      const DWORD code = ::GetLastError();
      ::CloseHandle(h);
      return winError("read", path, code);
    }
    if (got == 0) break;
    len += got;
  }
  ::CloseHandle(h);
  bytes.resize(len);
  return FileContent{FileBytes(std::move(bytes)), *id};
}

Result<std::optional<FileIdentity>> StatFile(const std::string& path) {
  HANDLE h = ::CreateFileW(widen(path).c_str(), 0, kShareAll, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
      return std::optional<FileIdentity>();
    }
    return winError("stat", path, code);
  }
  Result<FileIdentity> id = identityOf(h, path);
  ::CloseHandle(h);
  if (!id.ok()) return id.error();
  return std::optional<FileIdentity>(*id);
}

bool PathExists(const std::string& path) {
  return ::GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

Result<bool> RemoveFileIfThere(const std::string& path) {
  if (::DeleteFileW(widen(path).c_str())) return true;
  const DWORD code = ::GetLastError();
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
    return false;
  }
  return winError("remove", path, code);
}

Result<std::string> CanonicalPath(const std::string& path) {
  HANDLE h = ::CreateFileW(widen(path).c_str(), 0, kShareAll, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return winError("realpath", path, ::GetLastError());
  }
  std::wstring name(MAX_PATH, L'\0');
  DWORD n = ::GetFinalPathNameByHandleW(h, name.data(),
                                        static_cast<DWORD>(name.size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (n >= name.size()) {
    name.resize(n + 1);
    n = ::GetFinalPathNameByHandleW(h, name.data(),
                                    static_cast<DWORD>(name.size()),
                                    FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  }
  const DWORD code = ::GetLastError();
  ::CloseHandle(h);
  if (n == 0 || n >= name.size()) return winError("realpath", path, code);
  name.resize(n);
  // The name as programs write it: C:\... rather than \\?\C:\..., and a
  // share as \\server\share.
  if (name.starts_with(L"\\\\?\\UNC\\")) {
    name = L"\\\\" + name.substr(8);
  } else if (name.starts_with(L"\\\\?\\")) {
    name = name.substr(4);
  }
  const int len = ::WideCharToMultiByte(CP_UTF8, 0, name.data(),
                                        static_cast<int>(name.size()), nullptr,
                                        0, nullptr, nullptr);
  std::string out(static_cast<size_t>(len), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, name.data(), static_cast<int>(name.size()),
                        out.data(), len, nullptr, nullptr);
  return out;
}

namespace {

Error makeDirs(const std::string& dir) {
  const DWORD attrs = ::GetFileAttributesW(widen(dir).c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return Error();
    return winError("mkdir", dir, ERROR_DIRECTORY);
  }
  const std::string parent = dirOf(dir);
  if (parent != dir && parent != ".") {
    Error err = makeDirs(parent);
    if (err) return err;
  }
  // The directory inherits the access rules of the user's profile, which
  // keep it to its owner; there are no permission bits to set.
  if (!::CreateDirectoryW(widen(dir).c_str(), nullptr) &&
      ::GetLastError() != ERROR_ALREADY_EXISTS) {
    return winError("mkdir", dir, ::GetLastError());
  }
  return Error();
}

// A temporary name beside path that no other writer uses.
std::string tempName(const std::string& path) {
  static std::atomic<uint64_t> counter{0};
  return path + std::string(kTempInfix) +
         std::to_string(::GetCurrentProcessId()) + "-" +
         std::to_string(counter++) + "-" + HexEncode(RandomBytes(4));
}

// What tempName adds after the infix: the process id, a counter and eight
// hexadecimal digits, joined by hyphens.
bool isOurSuffix(std::string_view s) {
  for (int part = 0; part < 2; ++part) {
    const size_t dash = s.find('-');
    if (dash == 0 || dash == std::string_view::npos ||
        !std::all_of(s.begin(), s.begin() + dash, isDigit)) {
      return false;
    }
    s.remove_prefix(dash + 1);
  }
  return s.size() == 8 && std::all_of(s.begin(), s.end(), [](char c) {
           return isDigit(c) || (c >= 'a' && c <= 'f');
         });
}

// A FILETIME in seconds since 1970, as the system clock counts.
int64_t unixSeconds(const FILETIME& t) {
  const uint64_t ticks = (uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime;
  return static_cast<int64_t>(ticks / 10'000'000) - 11'644'473'600;
}

// Moves the flushed temporary file over path, removing it on failure.
// Another process reading the file (or a virus scanner) can refuse the
// replacement for a moment; writers themselves are kept apart by the lock.
Error moveOver(const std::string& tmp, const std::string& path) {
  const std::wstring wtmp = widen(tmp);
  const steady_clock::time_point deadline =
      steady_clock::now() + milliseconds(2000);
  for (int tries = 0;; ++tries) {
    if (::MoveFileExW(wtmp.c_str(), widen(path).c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return Error();
    }
    const DWORD code = ::GetLastError();
    if ((code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION) ||
        steady_clock::now() >= deadline) {
      ::DeleteFileW(wtmp.c_str());
      return winError("rename " + tmp, path, code);
    }
    pause(tries, deadline);
  }
}

}  // namespace

Result<std::string> ResolveLinks(const std::string& path) {
  const std::wstring wpath = widen(path);
  const DWORD attrs = ::GetFileAttributesW(wpath.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES ||
      (attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    return path;
  }
  // Opening follows the link; a link to nothing is left to be replaced as
  // it is.
  HANDLE h = ::CreateFileW(wpath.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return path;
  std::wstring resolved(MAX_PATH, L'\0');
  DWORD n = ::GetFinalPathNameByHandleW(h, resolved.data(),
                                        static_cast<DWORD>(resolved.size()),
                                        FILE_NAME_NORMALIZED);
  if (n >= resolved.size()) {
    resolved.resize(n);
    n = ::GetFinalPathNameByHandleW(h, resolved.data(),
                                    static_cast<DWORD>(resolved.size()),
                                    FILE_NAME_NORMALIZED);
  }
  const DWORD code = ::GetLastError();
  ::CloseHandle(h);
  if (n == 0 || n >= resolved.size()) return winError("resolve", path, code);
  resolved.resize(n);
  // "\\?\C:\..." or "\\?\UNC\server\share\...".
  const std::wstring_view unc = L"\\\\?\\UNC\\", local = L"\\\\?\\";
  if (resolved.starts_with(unc)) {
    return "\\\\" + narrow(resolved.substr(unc.size()));
  }
  if (resolved.starts_with(local)) return narrow(resolved.substr(local.size()));
  return narrow(resolved);
}

bool IsReadOnlyFile(const std::string& path) {
  Result<std::string> target = ResolveLinks(path);
  if (!target.ok()) return false;
  const DWORD attrs = ::GetFileAttributesW(widen(*target).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES &&
         (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
         (attrs & FILE_ATTRIBUTE_READONLY) != 0;
}

size_t RemoveStaleTemporaries(const std::string& path,
                              std::chrono::seconds minAge) {
  WIN32_FIND_DATAW found;
  const std::string pattern = path + std::string(kTempInfix) + "*";
  HANDLE h = ::FindFirstFileW(widen(pattern).c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) return 0;
  const std::string base = baseOf(path);
  const std::string dir = dirOf(path);
  const int64_t before = staleBefore(minAge);
  size_t removed = 0;
  // Files in the user's profile inherit access rules that keep them to
  // their owner, and a file this user may not delete stays anyway.
  do {
    if (found.dwFileAttributes &
        (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) {
      continue;
    }
    const std::string name = narrow(found.cFileName);
    const std::optional<std::string_view> suffix = tempSuffix(name, base);
    if (!suffix || !isOurSuffix(*suffix) ||
        unixSeconds(found.ftLastWriteTime) >= before) {
      continue;
    }
    if (::DeleteFileW(widen(dir + "\\" + name).c_str())) ++removed;
  } while (::FindNextFileW(h, &found));
  ::FindClose(h);
  return removed;
}

Result<FileIdentity> ReplaceFile(const std::string& path,
                                 std::string_view data) {
  Result<std::string> target = ResolveLinks(path);
  if (!target.ok()) return target.error();
  const std::string tmp = tempName(*target);
  const std::wstring wtmp = widen(tmp);
  HANDLE h = ::CreateFileW(wtmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return winError("open", tmp, ::GetLastError());
  Error err;
  while (!err && !data.empty()) {
    DWORD put = 0;
    const DWORD chunk =
        static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    if (!::WriteFile(h, data.data(), chunk, &put, nullptr)) {
      err = winError("write", tmp, ::GetLastError());
    }
    data.remove_prefix(put);
  }
  if (!err && !::FlushFileBuffers(h))
    err = winError("sync", tmp, ::GetLastError());
  Result<FileIdentity> id =
      err ? Result<FileIdentity>(err) : identityOf(h, tmp);
  ::CloseHandle(h);
  if (!err && !id.ok()) err = id.error();
  if (err) {
    ::DeleteFileW(wtmp.c_str());
    return err;
  }
  if (Error moved = moveOver(tmp, *target)) return moved;
  return settled(*target, *id);
}

Error ReplaceFileWith(
    const std::string& path,
    const std::function<Error(const std::string& tempPath)>& write) {
  Result<std::string> target = ResolveLinks(path);
  if (!target.ok()) return target.error();
  const std::string tmp = tempName(*target);
  const std::wstring wtmp = widen(tmp);
  HANDLE h = ::CreateFileW(wtmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return winError("open", tmp, ::GetLastError());
  ::CloseHandle(h);
  Error err = write(tmp);
  if (!err) {
    h = ::CreateFileW(wtmp.c_str(), GENERIC_WRITE, kShareAll, nullptr,
                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      err = winError("open", tmp, ::GetLastError());
    } else {
      if (!::FlushFileBuffers(h)) err = winError("sync", tmp, ::GetLastError());
      ::CloseHandle(h);
    }
  }
  if (err) {
    ::DeleteFileW(wtmp.c_str());
    return err;
  }
  return moveOver(tmp, *target);
}

Result<FileIdentity> AppendToFile(const std::string& path,
                                  std::string_view data,
                                  const FileIdentity& expected) {
  HANDLE h =
      ::CreateFileW(widen(path).c_str(), FILE_APPEND_DATA, kShareAll, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return winError("open", path, ::GetLastError());
  Result<FileIdentity> before = identityOf(h, path);
  Error err;
  if (!before.ok()) {
    err = before.error();
  } else if (!(*before == expected)) {
    err = kFileNotExpected;
  }
  while (!err && !data.empty()) {
    DWORD put = 0;
    const DWORD chunk =
        static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    if (!::WriteFile(h, data.data(), chunk, &put, nullptr)) {
      err = winError("write", path, ::GetLastError());
    }
    data.remove_prefix(put);
  }
  Result<FileIdentity> after =
      err ? Result<FileIdentity>(err) : identityOf(h, path);
  ::CloseHandle(h);
  return after;
}

void FileLock::release() {
  if (handle_ == -1) return;
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  OVERLAPPED ov = {};
  ::UnlockFileEx(h, 0, MAXDWORD, MAXDWORD, &ov);
  ::CloseHandle(h);
  handle_ = -1;
}

Result<FileLock> LockFile(const std::string& path,
                          steady_clock::duration wait) {
  HANDLE h = ::CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                           kShareAll, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return winError("open", path, ::GetLastError());
  FileLock lock;
  lock.handle_ = reinterpret_cast<intptr_t>(h);
  const steady_clock::time_point deadline = steady_clock::now() + wait;
  for (int tries = 0;; ++tries) {
    OVERLAPPED ov = {};
    if (::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                     MAXDWORD, MAXDWORD, &ov)) {
      return lock;
    }
    const DWORD code = ::GetLastError();
    if (code != ERROR_LOCK_VIOLATION) return winError("lock", path, code);
    if (steady_clock::now() >= deadline) return kLockHeld;
    pause(tries, deadline);
  }
}

#else

Result<FileContent> ReadWhole(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sysError("open", path, errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return sysError("stat", path, e);
  }
  FileContent out;
  out.identity = identityOf(st);
  // Sized once from the file's length, one byte more to see its end in the
  // same pass. The pages are populated in one call rather than faulted in
  // one by one as the read touches them. Beyond them some address space is
  // kept, untouched (so it costs no memory), where a save that appends can
  // put what it adds instead of copying the whole file. A file that grows
  // past it meanwhile goes on in a string and still reads whole.
  FileBytes& b = out.bytes;
  const size_t want =
      st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 65536;
  const size_t spare = want / 16 + (size_t{1} << 20);
  void* mem = ::mmap(nullptr, want + spare, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mem != MAP_FAILED) {
    // Large pages where the kernel has them: a big vault then costs a few
    // dozen faults instead of thousands, which on a virtual machine are
    // most of its reading. Either advice may be unknown to the kernel;
    // the pages then come one by one as the read touches them.
    (void)::madvise(mem, want, MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE
    (void)::madvise(mem, want, MADV_POPULATE_WRITE);
#endif
    b.raw_ = static_cast<char*>(mem);
    b.reserved_ = want + spare;
  } else {
    b.text_.resize(want);
  }
  size_t len = 0;
  for (;;) {
    if (b.raw_ != nullptr && len == b.reserved_) {
      b.text_.assign(b.raw_, len);
      b.release();
    }
    char* buf = b.raw_;
    size_t room = b.reserved_;
    if (buf == nullptr) {
      if (len == b.text_.size()) b.text_.resize(std::max(want, len * 2));
      buf = b.text_.data();
      room = b.text_.size();
    }
    const ssize_t n = ::read(fd, buf + len, room - len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return sysError("read", path, e);
    }
    if (n == 0) break;
    len += static_cast<size_t>(n);
  }
  ::close(fd);
  if (b.raw_ != nullptr) {
    b.size_ = len;
  } else {
    b.text_.resize(len);
  }
  return out;
}

Result<std::optional<FileIdentity>> StatFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    return std::optional<FileIdentity>(identityOf(st));
  }
  if (errno == ENOENT) return std::optional<FileIdentity>();
  return sysError("stat", path, errno);
}

bool PathExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Result<bool> RemoveFileIfThere(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  return sysError("remove", path, errno);
}

Result<std::string> CanonicalPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return sysError("realpath", path, errno);
  std::string out(resolved);
  std::free(resolved);
  return out;
}

namespace {

Error makeDirs(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return sysError("mkdir", dir, ENOTDIR);
  }
  const std::string parent = dirOf(dir);
  if (parent != dir && parent != ".") {
    Error err = makeDirs(parent);
    if (err) return err;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return sysError("mkdir", dir, errno);
  }
  return Error();
}

}  // namespace

namespace {

Error syncFile(const std::string& name) {
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sysError("open", name, errno);
  Error err;
  if (::fsync(fd) != 0) err = sysError("sync", name, errno);
  if (::close(fd) != 0 && !err) err = sysError("close", name, errno);
  return err;
}

// What mkostemp puts in place of its six X: letters and digits.
bool isOurSuffix(std::string_view s) {
  return s.size() == 6 && std::all_of(s.begin(), s.end(), [](char c) {
           return isDigit(c) || (c >= 'a' && c <= 'z') ||
                  (c >= 'A' && c <= 'Z');
         });
}

// The kernel's own limit on links followed in one lookup.
constexpr int kMaxLinks = 40;

Result<std::string> readLink(const std::string& path, size_t sizeHint) {
  std::string target(std::max<size_t>(sizeHint, 64) + 1, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return sysError("readlink", path, errno);
    // A full buffer may have cut the text short.
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

// path with its directory part made canonical, when that directory exists:
// "/a/links/../vault.json" as "/a/vault.json".
std::string inCanonicalDir(const std::string& path) {
  char* dir = ::realpath(dirOf(path).c_str(), nullptr);
  if (dir == nullptr) return path;
  const std::string_view d(dir);
  std::string out = std::string(d) + (d == "/" ? "" : "/") + baseOf(path);
  ::free(dir);
  return out;
}

}  // namespace

Result<std::string> ResolveLinks(const std::string& path) {
  std::string at = path;
  for (int hops = 0;; ++hops) {
    struct stat st;
    if (::lstat(at.c_str(), &st) != 0) {
      if (errno != ENOENT) return sysError("stat", at, errno);
      return hops == 0 ? at : inCanonicalDir(at);
    }
    // A path that needed no link keeps the name it was given.
    if (!S_ISLNK(st.st_mode)) return hops == 0 ? at : inCanonicalDir(at);
    if (hops == kMaxLinks) return sysError("resolve", path, ELOOP);
    Result<std::string> target =
        readLink(at, static_cast<size_t>(std::max<off_t>(st.st_size, 0)));
    if (!target.ok()) return target.error();
    if (target->empty()) return sysError("resolve", at, ENOENT);
    // Relative to the link's own directory, which the kernel resolves as
    // it would for the link (a ".." in it included).
    const size_t slash = at.rfind('/');
    if ((*target)[0] == '/' || slash == std::string::npos) {
      at = std::move(*target);
    } else {
      at = at.substr(0, slash + 1) + *target;
    }
  }
}

bool IsReadOnlyFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         (st.st_mode & S_IWUSR) == 0;
}

Result<FileIdentity> ReplaceFile(const std::string& path,
                                 std::string_view data) {
  Result<std::string> target = ResolveLinks(path);
  if (!target.ok()) return target.error();
  Result<tempFile> tmp = writeTemp(*target, data);
  if (!tmp.ok()) return tmp.error();
  if (Error err = moveOver(tmp->name, *target)) return err;
  return settled(*target, tmp->identity);
}

Result<FileIdentity> AppendToFile(const std::string& path,
                                  std::string_view data,
                                  const FileIdentity& expected) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return sysError("open", path, errno);
  struct stat st;
  Error err;
  if (::fstat(fd, &st) != 0) {
    err = sysError("stat", path, errno);
  } else if (!(identityOf(st) == expected)) {
    err = kFileNotExpected;
  }
  if (!err) err = writeAll(fd, data, path);
  if (!err && ::fstat(fd, &st) != 0) err = sysError("stat", path, errno);
  if (::close(fd) != 0 && !err) err = sysError("close", path, errno);
  if (err) return err;
  return identityOf(st);
}

Error ReplaceFileWith(
    const std::string& path,
    const std::function<Error(const std::string& tempPath)>& write) {
  Result<std::string> target = ResolveLinks(path);
  if (!target.ok()) return target.error();
  Result<tempFile> tmp = writeTemp(*target, "");
  if (!tmp.ok()) return tmp.error();
  Error err = write(tmp->name);
  if (!err) err = syncFile(tmp->name);
  if (err) {
    ::unlink(tmp->name.c_str());
    return err;
  }
  return moveOver(tmp->name, *target);
}

size_t RemoveStaleTemporaries(const std::string& path,
                              std::chrono::seconds minAge) {
  DIR* dir = ::opendir(dirOf(path).c_str());
  if (dir == nullptr) return 0;
  const std::string base = baseOf(path);
  const int64_t before = staleBefore(minAge);
  const uid_t me = ::geteuid();
  size_t removed = 0;
  while (const struct dirent* e = ::readdir(dir)) {
    const std::optional<std::string_view> suffix = tempSuffix(e->d_name, base);
    if (!suffix || !isOurSuffix(*suffix)) continue;
    // Not through a link, and only what this user made: the directory may
    // be shared.
    struct stat st;
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode) || st.st_uid != me ||
        st.st_mtim.tv_sec >= before) {
      continue;
    }
    if (::unlinkat(::dirfd(dir), e->d_name, 0) == 0) ++removed;
  }
  ::closedir(dir);
  return removed;
}

void FileLock::release() {
  if (handle_ == -1) return;
  // Closing the descriptor drops the lock.
  ::close(static_cast<int>(handle_));
  handle_ = -1;
}

Result<FileLock> LockFile(const std::string& path,
                          steady_clock::duration wait) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return sysError("open", path, errno);
  FileLock lock;
  lock.handle_ = fd;
  const steady_clock::time_point deadline = steady_clock::now() + wait;
  for (int tries = 0;; ++tries) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return sysError("lock", path, errno);
    if (steady_clock::now() >= deadline) return kLockHeld;
    pause(tries, deadline);
  }
}

#endif

Error MakeParentDirs(const std::string& path) { return makeDirs(dirOf(path)); }

}  // namespace vault
