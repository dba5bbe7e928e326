// Memory the process keeps to itself: large-page advice for big buffers, a
// private mapping for a key derivation's work area, no core dumps, and how
// many processors there are to share work.
#pragma once

#include <cstddef>

#include "internal/port/platform.h"

namespace vault {

// Asks for large pages for the whole pages inside [p, p + bytes), where the
// kernel has them: a big buffer filled at once then costs a few faults
// instead of one per page. Nothing on systems without them.
void AdviseLargePages(void* p, size_t bytes);

// Keeps this process's memory to itself from the start: no core dump, and
// no reading of it (ptrace, /proc/<pid>/mem) by other processes of the same
// user. Both programs call it first thing; it cannot fail in a way worth
// reporting. Nothing on Windows, whose crash reports the process set-up
// keeps away.
void KeepMemoryPrivate();

// A zero-filled mapping of bytes of its own, which goes back to the system
// whole when unmapped, with large pages asked for and core dumps told to
// leave it out where the system has those (the advice may be refused).
// Null when the system will not give the memory.
void* MapPrivatePages(size_t bytes);
// Unmaps what MapPrivatePages gave; bytes is the size it was asked for.
void UnmapPrivatePages(void* p, size_t bytes);

// How many processors are online; at least 1.
unsigned OnlineProcessors();

// Caps the address space of this process at bytes, so that a test can see
// what happens when memory cannot be had. False where the system has no
// such cap (kCanCapAddressSpace) or refuses it.
bool CapAddressSpace(size_t bytes);
inline constexpr bool kCanCapAddressSpace = !kIsWindows;

}  // namespace vault
