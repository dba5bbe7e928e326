#include "internal/server/metrics.h"

#include <cstdio>

namespace server {
namespace {

std::string number(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

}  // namespace

void Metrics::Observe(std::string_view route, int status, double seconds) {
  std::lock_guard<std::mutex> lock(mu_);
  ++requests_[{route, status}];
  Histogram& h = durations_[route];
  for (size_t i = 0; i < kBuckets.size(); ++i) {
    if (seconds <= kBuckets[i]) {
      ++h.counts[i];
      break;
    }
  }
  ++h.count;
  h.sum += seconds;
}

std::string Metrics::Render() const {
  std::string out;
  out +=
      "# HELP ks_server_requests_total Requests answered, by route and "
      "status.\n";
  out += "# TYPE ks_server_requests_total counter\n";
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [key, n] : requests_) {
    out += "ks_server_requests_total{route=\"" + std::string(key.first) +
           "\",code=\"" + std::to_string(key.second) + "\"} " +
           std::to_string(n) + "\n";
  }
  out +=
      "# HELP ks_server_request_duration_seconds Time to handle a request, by "
      "route.\n";
  out += "# TYPE ks_server_request_duration_seconds histogram\n";
  for (const auto& [route, h] : durations_) {
    const std::string label = "route=\"" + std::string(route) + "\"";
    uint64_t cumulative = 0;
    for (size_t i = 0; i < kBuckets.size(); ++i) {
      cumulative += h.counts[i];
      out += "ks_server_request_duration_seconds_bucket{" + label + ",le=\"" +
             number(kBuckets[i]) + "\"} " + std::to_string(cumulative) + "\n";
    }
    out += "ks_server_request_duration_seconds_bucket{" + label +
           ",le=\"+Inf\"} " + std::to_string(h.count) + "\n";
    out += "ks_server_request_duration_seconds_sum{" + label + "} " +
           number(h.sum) + "\n";
    out += "ks_server_request_duration_seconds_count{" + label + "} " +
           std::to_string(h.count) + "\n";
  }
  return out;
}

}  // namespace server
