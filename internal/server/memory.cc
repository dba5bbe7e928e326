#include "internal/server/memory.h"

#include <malloc.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace server {
namespace {

// Trims on a thread of its own, at most once a second, and always once
// more after the last request: a burst of closing connections asks many
// times within one second, and the memory the later ones free must go
// back too, not wait for the next burst.
class trimmer {
 public:
  static trimmer& get() {
    // Lives as long as the process; never destroyed, so no thread is left
    // waiting on a destroyed condition at exit.
    static trimmer* t = new trimmer;
    return *t;
  }

  void ask() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      asked_ = true;
    }
    cv_.notify_one();
  }

 private:
  trimmer() { std::thread([this] { run(); }).detach(); }

  void run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return asked_; });
      asked_ = false;
      lock.unlock();
      malloc_trim(0);
      std::this_thread::sleep_for(std::chrono::seconds(1));
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool asked_ = false;
};

}  // namespace

void TuneAllocator() {
  // A fixed threshold: glibc otherwise raises it to the size of the first
  // large piece freed, and every later piece up to that size then stays
  // in an arena when it is freed.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // Few arenas, as each keeps free memory of its own; the handler threads,
  // the most numerous, mostly wait on the store rather than allocate.
  mallopt(M_ARENA_MAX, 8);
}

void ReturnFreeMemory() { trimmer::get().ask(); }

}  // namespace server
