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
  auto counter = [&](std::string_view name, std::string_view help,
                     uint64_t value, std::string_view type = "counter") {
    out += "# HELP " + std::string(name) + " " + std::string(help) + "\n";
    out += "# TYPE " + std::string(name) + " " + std::string(type) + "\n";
    out += std::string(name) + " " + std::to_string(value) + "\n";
  };
  counter("ks_server_versions_stored_total",
          "Pushed versions stored as new by this server.",
          count(Event::kVersionStored));
  const uint64_t closed = count(Event::kConnectionClosed);
  const uint64_t opened = count(Event::kConnectionOpened);
  counter("ks_server_connections", "Connections being served.",
          opened > closed ? opened - closed : 0, "gauge");
  counter("ks_server_connections_refused_total",
          "Connections closed unanswered because their address had no room.",
          count(Event::kConnectionRefused));
  counter("ks_server_connections_gave_way_total",
          "Idle connections closed to make room for new ones.",
          count(Event::kConnectionGaveWay));
  counter("ks_server_bodies_too_slow_total",
          "Request bodies dropped for arriving below the minimum rate.",
          count(Event::kBodyTooSlow));
  return out;
}

}  // namespace server
