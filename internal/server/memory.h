// How the server's memory goes back to the system. Replies and bodies come
// and go in large pieces, and the C library's allocator keeps what is
// freed inside its arenas for reuse: after a burst of large pulls the
// process would stay at its peak, its free memory scattered between pieces
// still in use.
#pragma once

namespace server {

// Sets the allocator up for serving, once at start: a piece of 128 KiB or
// more gets pages of its own, which go back the moment it is freed, and
// few arenas hold the rest.
void TuneAllocator();

// Gives the free pages of every arena back to the system, soon, on a
// thread of its own. Walking every arena costs, so that is done at most
// once a second however often this is called, and once more after the
// last call, so that what later calls freed goes back too. Safe from any
// thread; returns at once.
void ReturnFreeMemory();

}  // namespace server
