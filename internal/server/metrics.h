// Request counters and latency histograms, shown in the Prometheus text
// format. Route labels come only from the route table (and "other"), so a
// client cannot grow the label set.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace server {

class Metrics {
 public:
  // route must outlive the Metrics (a name from the route table).
  void Observe(std::string_view route, int status, double seconds);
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
};

}  // namespace server
