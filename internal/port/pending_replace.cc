#include "internal/port/pending_replace.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "internal/port/file_internal.h"

namespace vault {

PendingReplace::PendingReplace(PendingReplace&& other) noexcept
    : path_(std::move(other.path_)),
      handle_(std::exchange(other.handle_, -1)) {}

PendingReplace& PendingReplace::operator=(PendingReplace&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

PendingReplace::~PendingReplace() { release(); }

#ifdef _WIN32

// Windows has no file without a name: a replacement is written whole when
// it is made (ReplaceFile).
void PendingReplace::release() { handle_ = -1; }

std::optional<PendingReplace> PendingReplace::Start(const std::string&,
                                                    std::string_view) {
  return std::nullopt;
}

Result<FileIdentity> PendingReplace::Finish(std::string_view) {
  return Errorf("replace %s: nothing written ahead", path_);
}

#else

namespace {

using namespace file_internal;

// A name beside path in mkostemp's form (six letters or digits after
// ".tmp-"), so that a save killed between naming the file and moving it
// leaves a file the next save knows as its own leftover; tried again
// should one be taken.
std::string tempName(const std::string& path) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static std::atomic<uint64_t> counter{0};
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  uint64_t x = static_cast<uint64_t>(::getpid()) * 0x9E3779B97F4A7C15ull ^
               static_cast<uint64_t>(
                   std::chrono::duration_cast<std::chrono::nanoseconds>(now)
                       .count()) ^
               (counter++ << 40);
  std::string name = path + ".tmp-";
  for (int i = 0; i < 6; ++i) {
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCDull;
    x ^= x >> 29;
    name.push_back(kAlphabet[x % kAlphabet.size()]);
  }
  return name;
}

// Gives the file open at fd a name beside path, through the descriptor's
// link in /proc, which needs no privilege (a link by the descriptor itself
// would).
Result<std::string> nameOf(int fd, const std::string& path) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  for (int tries = 0;; ++tries) {
    std::string name = tempName(path);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(),
                 AT_SYMLINK_FOLLOW) == 0) {
      return name;
    }
    if (errno != EEXIST || tries == 99) return sysError("link", name, errno);
  }
}

}  // namespace

void PendingReplace::release() {
  if (handle_ != -1) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

std::optional<PendingReplace> PendingReplace::Start(const std::string& path,
                                                    std::string_view head) {
#ifdef O_TMPFILE
  // Only a plain file is replaced this way: what a link or anything else
  // at the path is replaced with is ReplaceFile's to decide.
  struct stat at;
  if (::lstat(path.c_str(), &at) != 0 || !S_ISREG(at.st_mode)) {
    return std::nullopt;
  }
  const int fd =
      ::open(dirOf(path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  PendingReplace p;
  p.path_ = path;
  p.handle_ = fd;
  // The umask may take bits away from 0600.
  if (::fchmod(fd, 0600) != 0 || writeAll(fd, head, path) ||
      ::fdatasync(fd) != 0) {
    return std::nullopt;
  }
  return p;
#else
  (void)path;
  (void)head;
  return std::nullopt;
#endif
}

Result<FileIdentity> PendingReplace::Finish(std::string_view tail) {
  if (handle_ == -1) return Errorf("replace %s: nothing written ahead", path_);
  const int fd = static_cast<int>(handle_);
  Error err = writeAll(fd, tail, path_);
  if (!err && ::fsync(fd) != 0) err = sysError("sync", path_, errno);
  struct stat st;
  if (!err && ::fstat(fd, &st) != 0) err = sysError("stat", path_, errno);
  Result<std::string> name = err ? Result<std::string>(err) : nameOf(fd, path_);
  release();
  if (!name.ok()) return name.error();
  if (Error moved = moveOver(*name, path_)) return moved;
  return settled(path_, identityOf(st));
}

#endif

}  // namespace vault
