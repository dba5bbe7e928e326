/*
 * Opens a file once and then serves reads at offsets the caller picks, with one body built on
 * Win32 calls and one on POSIX calls. Open puts the raw handle into an object as soon as it has
 * one, so the destructor closes it on the later error returns too. ReadAt loops until the request
 * is filled or the file ends, and takes its position from its arguments alone. A handle of -1
 * means nothing is owned, which release and the moves rely on.
 */
#include "internal/port/random_access_file.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <utility>

namespace vault {

RandomAccessFile::RandomAccessFile(RandomAccessFile&& other) noexcept
    : path_(std::move(other.path_)),
      handle_(std::exchange(other.handle_, -1)),
      size_(other.size_) {}

RandomAccessFile& RandomAccessFile::operator=(
    RandomAccessFile&& other) noexcept {
  if (this != &other) {
    // The handle held so far is closed before it is overwritten, or it would leak. The check above
    // keeps a self-move from closing the file it still needs.
    release();
    path_ = std::move(other.path_);
    handle_ = std::exchange(other.handle_, -1);
    size_ = other.size_;
  }
  return *this;
}

RandomAccessFile::~RandomAccessFile() { release(); }

#ifdef _WIN32

namespace {

std::wstring widen(const std::string& s) {
  if (s.empty()) return std::wstring();
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(),
                                      static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()),
                        w.data(), n);
  return w;
}

Error winError(std::string_view op, const std::string& path, DWORD code) {
  // Both codes become the ENOENT text, so a missing file reads the same here as on POSIX.
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
    return Errorf("%s %s: %s", op, path, ErrnoText(ENOENT));
  }
  if (code == ERROR_ACCESS_DENIED) {
    return Errorf("%s %s: %s", op, path, ErrnoText(EACCES));
  }
  return Errorf("%s %s: Windows error %d", op, path,
                static_cast<int64_t>(code));
}

}  // namespace

void RandomAccessFile::release() {
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
}

Result<RandomAccessFile> RandomAccessFile::Open(const std::string& path) {
  HANDLE h =
      ::CreateFileW(widen(path).c_str(), GENERIC_READ,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return winError("open", path, ::GetLastError());
  }
  RandomAccessFile f;
  f.path_ = path;
  f.handle_ = reinterpret_cast<intptr_t>(h);
  LARGE_INTEGER size;
  if (!::GetFileSizeEx(h, &size)) {
    return winError("stat", path, ::GetLastError());
  }
  f.size_ = size.QuadPart;
  return f;
}

Result<size_t> RandomAccessFile::ReadAt(int64_t offset, char* buf,
                                        size_t n) const {
  size_t got = 0;
  while (got < n) {
    OVERLAPPED at = {};
    // The 64-bit position is split across two 32-bit fields: 5368709120 (0x140000000) gives
    // OffsetHigh 1 and Offset 0x40000000.
    const auto pos = static_cast<uint64_t>(offset) + got;
    at.Offset = static_cast<DWORD>(pos);
    at.OffsetHigh = static_cast<DWORD>(pos >> 32);
    // ReadFile takes a 32-bit count, so a larger request goes in pieces of at most 1 GiB.
    const DWORD want = static_cast<DWORD>(std::min<size_t>(n - got, 1 << 30));
    DWORD read = 0;
    if (!::ReadFile(reinterpret_cast<HANDLE>(handle_), buf + got, want, &read,
                    &at)) {
      const DWORD code = ::GetLastError();
      if (code == ERROR_HANDLE_EOF) break;
      return winError("read", path_, code);
    }
    if (read == 0) break;
    got += read;
  }
  return got;
}

#else

void RandomAccessFile::release() {
  if (handle_ != -1) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

Result<RandomAccessFile> RandomAccessFile::Open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errorf("open %s: %s", path, ErrnoText(errno));
  RandomAccessFile f;
  f.path_ = path;
  f.handle_ = fd;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    return Errorf("stat %s: %s", path, ErrnoText(errno));
  }
  // Opening a directory with O_RDONLY succeeds, so it is turned away here instead of at the first
  // read.
  if (S_ISDIR(st.st_mode)) {
    return Errorf("read %s: %s", path, ErrnoText(EISDIR));
  }
  f.size_ = static_cast<int64_t>(st.st_size);
  return f;
}

Result<size_t> RandomAccessFile::ReadAt(int64_t offset, char* buf,
                                        size_t n) const {
  size_t got = 0;
  while (got < n) {
    const ssize_t r =
        ::pread(static_cast<int>(handle_), buf + got, n - got,
                static_cast<off_t>(offset + static_cast<int64_t>(got)));
    // A signal that arrives before any byte was read is no failure; the same range is asked for
    // again.
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Errorf("read %s: %s", path_, ErrnoText(errno));
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

#endif

}  // namespace vault
