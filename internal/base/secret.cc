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

#include <cerrno>
#include <cstdint>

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
