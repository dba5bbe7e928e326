#include "internal/port/memory.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <cstdint>

namespace vault {

#ifdef _WIN32

// Large pages need a privilege the user has not got.
void AdviseLargePages(void*, size_t) {}

void KeepMemoryPrivate() {}

void* MapPrivatePages(size_t bytes) {
  return ::VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE,
                        PAGE_READWRITE);
}

void UnmapPrivatePages(void* p, size_t) { ::VirtualFree(p, 0, MEM_RELEASE); }

unsigned OnlineProcessors() {
  const DWORD n = ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

bool CapAddressSpace(size_t) { return false; }

#else

void AdviseLargePages(void* p, size_t bytes) {
  constexpr uintptr_t kPage = 4096;
  const uintptr_t start = reinterpret_cast<uintptr_t>(p);
  const uintptr_t from = (start + kPage - 1) & ~(kPage - 1);
  const uintptr_t to = (start + bytes) & ~(kPage - 1);
  if (to > from) {
    (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
  }
}

void KeepMemoryPrivate() {
  // Not dumpable also means no core file and no attaching by a debugger
  // running as the same user without privileges.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  struct rlimit noCore = {0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);
}

void* MapPrivatePages(size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  // Advice only: a kernel without transparent huge pages or without the
  // dump flag refuses it, and the memory is just as good.
  ::madvise(p, bytes, MADV_HUGEPAGE);
  ::madvise(p, bytes, MADV_DONTDUMP);
  return p;
}

void UnmapPrivatePages(void* p, size_t bytes) { ::munmap(p, bytes); }

unsigned OnlineProcessors() {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

bool CapAddressSpace(size_t bytes) {
  const rlimit cap{bytes, bytes};
  return ::setrlimit(RLIMIT_AS, &cap) == 0;
}

#endif

}  // namespace vault
