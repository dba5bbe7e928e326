#include "internal/server/memory.h"

#include <malloc.h>

#include <atomic>
#include <chrono>

namespace server {

void TuneAllocator() {
  // A fixed threshold: glibc otherwise raises it to the size of the first
  // large piece freed, and every later piece up to that size then stays
  // in an arena when it is freed.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // Few arenas, as each keeps free memory of its own; the handler threads,
  // the most numerous, mostly wait on the store rather than allocate.
  mallopt(M_ARENA_MAX, 8);
}

void ReturnFreeMemory() {
  static std::atomic<int64_t> last{0};
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  int64_t was = last.load();
  if (now - was < 1000 || !last.compare_exchange_strong(was, now)) return;
  malloc_trim(0);
}

}  // namespace server
