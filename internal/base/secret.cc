#include "internal/base/secret.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>

namespace vault {
namespace {

size_t pageSize() {
#ifdef _WIN32
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwPageSize;
#else
  const long n = ::sysconf(_SC_PAGESIZE);
  return n > 0 ? static_cast<size_t>(n) : 4096;
#endif
}

// Whole pages of their own, so that locking them locks nothing else and
// unlocking them unlocks nothing another object locked.
void* mapPages(size_t n) {
#ifdef _WIN32
  return VirtualAlloc(nullptr, n, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
#else
  void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
#endif
}

void unmapPages(void* p, size_t n) {
#ifdef _WIN32
  (void)n;
  VirtualFree(p, 0, MEM_RELEASE);
#else
  ::munmap(p, n);
#endif
}

}  // namespace

// sodium_memzero needs no sodium_init, so wiping works before and without
// any other use of the crypto layer.
void Wipe(void* p, size_t n) { sodium_memzero(p, n); }

void LockSecret(void* p, size_t n) { (void)sodium_mlock(p, n); }
void UnlockSecret(void* p, size_t n) { (void)sodium_munlock(p, n); }

void SecretString::reserve(size_t n) {
  if (n <= cap_) return;
  char* p = new char[n + 1];
  if (size_ > 0) std::memcpy(p, p_, size_);
  p[size_] = '\0';
  release();  // keeps size_
  p_ = p;
  cap_ = n;
}

void SecretString::grow(size_t need) {
  if (need <= cap_) return;
  reserve(std::max(need, 2 * cap_));
}

void SecretString::release() {
  if (p_ == nullptr) return;
  Wipe(p_, cap_ + 1);
  delete[] p_;
  p_ = nullptr;
  cap_ = 0;
}

void SecretString::resize(size_t n, char c) {
  if (n < size_) {
    Wipe(p_ + n, size_ - n);
  } else if (n > size_) {
    grow(n);
    std::memset(p_ + size_, c, n - size_);
  }
  size_ = n;
  if (p_ != nullptr) p_[size_] = '\0';
}

void SecretString::append(std::string_view s) {
  if (s.empty()) return;
  // s may be a part of this string, which growing frees.
  const bool inside = holds(s);
  const size_t offset = inside ? static_cast<size_t>(s.data() - p_) : 0;
  grow(size_ + s.size());
  const char* from = inside ? p_ + offset : s.data();
  std::memmove(p_ + size_, from, s.size());
  size_ += s.size();
  p_[size_] = '\0';
}

bool SecretString::holds(std::string_view s) const {
  const std::less_equal<const char*> le;
  return p_ != nullptr && le(p_, s.data()) && le(s.data(), p_ + size_);
}

void SecretString::append(size_t n, char c) {
  if (n == 0) return;
  resize(size_ + n, c);
}

void SecretString::pop_back() {
  if (size_ == 0) return;
  resize(size_ - 1);
}

void SecretString::assign(std::string_view s) {
  if (holds(s)) {
    const size_t n = s.size();
    std::memmove(p_, s.data(), n);
    resize(n);
    return;
  }
  clear();
  reserve(s.size());
  append(s);
}

void SecretString::clear() {
  if (p_ != nullptr) Wipe(p_, size_);
  size_ = 0;
}

bool SecretString::Equals(std::string_view s) const {
  if (s.size() != size_) return false;
  if (size_ == 0) return true;
  return sodium_memcmp(p_, s.data(), size_) == 0;
}

Result<LockedBytes> LockedBytes::Make(size_t n) {
  const size_t page = pageSize();
  const size_t mapped = n == 0 ? page : (n + page - 1) / page * page;
  void* p = mapPages(mapped);
  if (p == nullptr) return Errorf("cannot map memory for keys");
  // Also asks the kernel to leave the pages out of core dumps.
  if (sodium_mlock(p, mapped) != 0) {
    const int err = errno;
    unmapPages(p, mapped);
    return Errorf("cannot lock memory for keys: %s", ErrnoText(err));
  }
  LockedBytes b;
  b.p_ = static_cast<unsigned char*>(p);
  b.size_ = n;
  b.mapped_ = mapped;
  return b;
}

LockedBytes::LockedBytes(LockedBytes&& o) noexcept
    : p_(o.p_), size_(o.size_), mapped_(o.mapped_) {
  o.p_ = nullptr;
  o.size_ = o.mapped_ = 0;
}

LockedBytes& LockedBytes::operator=(LockedBytes&& o) noexcept {
  if (this != &o) {
    release();
    p_ = o.p_;
    size_ = o.size_;
    mapped_ = o.mapped_;
    o.p_ = nullptr;
    o.size_ = o.mapped_ = 0;
  }
  return *this;
}

LockedBytes::~LockedBytes() { release(); }

void LockedBytes::release() {
  if (p_ == nullptr) return;
  // Zeroes the pages before unlocking them.
  sodium_munlock(p_, mapped_);
  unmapPages(p_, mapped_);
  p_ = nullptr;
  size_ = mapped_ = 0;
}

void AdviseLargePages(void* p, size_t bytes) {
#ifdef _WIN32
  (void)p;
  (void)bytes;
#else
  constexpr uintptr_t kPage = 4096;
  const uintptr_t start = reinterpret_cast<uintptr_t>(p);
  const uintptr_t from = (start + kPage - 1) & ~(kPage - 1);
  const uintptr_t to = (start + bytes) & ~(kPage - 1);
  if (to > from) {
    (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
  }
#endif
}

void KeepMemoryPrivate() {
#ifndef _WIN32
  // Not dumpable also means no core file and no attaching by a debugger
  // running as the same user without privileges.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  struct rlimit noCore = {0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);
#endif
}

}  // namespace vault
