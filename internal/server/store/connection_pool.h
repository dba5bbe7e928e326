// Connections to one database kept for reuse, at most so many open at once,
// idle or in use: each holds memory of its own (SQLite's page cache) or a
// place in the database server's limit (PostgreSQL's max_connections), so a
// caller past the bound waits for one to come back rather than opening
// another.
#pragma once

#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace server {

// Conn is a movable handle that closes its connection when it goes and is
// empty when default-made (a std::unique_ptr with a closing deleter).
template <typename Conn>
class ConnectionPool {
 public:
  explicit ConnectionPool(int most) : most_(most) {}
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // An idle connection, else a new one from open() (a callable returning
  // vault::Result<Conn>), called outside the pool's lock. With `most` open
  // already, waits until one is given back. A failed open gives up its
  // place and its error comes back. Safe from any thread.
  template <typename Open>
  vault::Result<Conn> Take(const Open& open) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      freed_.wait(lock, [this] { return !idle_.empty() || open_ < most_; });
      if (!idle_.empty()) {
        Conn c = std::move(idle_.back());
        idle_.pop_back();
        return c;
      }
      ++open_;
    }
    vault::Result<Conn> opened = open();
    if (!opened.ok()) Give(Conn());
    return opened;
  }

  // Puts a connection from Take back for the next one; an empty one (the
  // caller closed it, say because it broke) gives up its place instead.
  void Give(Conn c) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (c != nullptr) {
        idle_.push_back(std::move(c));
      } else {
        --open_;
      }
    }
    freed_.notify_one();
  }

 private:
  const int most_;
  std::mutex mu_;
  std::condition_variable freed_;
  std::vector<Conn> idle_;
  int open_ = 0;  // open, idle or in use
};

}  // namespace server
