// Request counters and latency histograms, and counters of what the
// server did, shown in the Prometheus text format. Every number is kept as
// it changes, so showing them costs nothing of the database. Route labels
// come only from the route table (and "other"), so a client cannot grow
// the label set.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace server {

// What the server counts besides requests.
enum class Event {
  kVersionStored,      // a pushed version the store took as new
  kConnectionOpened,   // a connection served
  kConnectionClosed,   // a served connection that ended
  kConnectionRefused,  // closed unanswered: its address had no room
  kConnectionGaveWay,  // idle, closed to make room for a new one
  kBodyTooSlow,        // a body dropped for falling behind the minimum rate
  kCount,
};

class Metrics {
 public:
  // route must outlive the Metrics (a name from the route table).
  void Observe(std::string_view route, int status, double seconds);
  // Safe from any thread; takes no lock.
  void Count(Event e, uint64_t n = 1) {
    events_[static_cast<size_t>(e)].fetch_add(n, std::memory_order_relaxed);
  }
  uint64_t count(Event e) const {
    return events_[static_cast<size_t>(e)].load(std::memory_order_relaxed);
  }
  // Everything observed so far.
  std::string Render() const;

  static constexpr std::array<double, 12> kBuckets = {
      0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5};

 private:
  struct Histogram {
    std::array<uint64_t, kBuckets.size()> counts{};  // not cumulative
    uint64_t count = 0;
    double sum = 0;
  };
  mutable std::mutex mu_;
  std::map<std::pair<std::string_view, int>, uint64_t> requests_;
  std::map<std::string_view, Histogram> durations_;
  std::array<std::atomic<uint64_t>, static_cast<size_t>(Event::kCount)>
      events_{};
};

}  // namespace server
