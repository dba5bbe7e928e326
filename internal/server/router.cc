#include "internal/server/router.h"

#include <chrono>

namespace server {
namespace {

constexpr size_t kSmallBody = 64u << 10;
constexpr size_t kPushBody = 2u << 20;
constexpr size_t kBatchBody = 64u << 20;

using Handler = Reply (*)(Context&, Metrics&, const Request&);

struct Route {
  std::string_view method;
  std::string_view path;
  size_t bodyLimit;
  Handler handler;
};

Reply healthz(Context& c, Metrics&, const Request&) {
  if (c.store.Ping()) return TextReply(503, "the database does not answer");
  return TextReply(200, "ok");
}

Reply metrics(Context& c, Metrics& m, const Request&) {
  Result<RowCounts> rows = c.store.CountRows();
  if (!rows.ok()) return StoreFailure();
  Reply r = TextReply(200, m.Render(*rows));
  r.contentType = "text/plain; version=0.0.4; charset=utf-8";
  return r;
}

// Every endpoint. The path doubles as the route label in logs and metrics.
const Route kRoutes[] = {
    {"POST", "/v1/register", kSmallBody,
     [](Context& c, Metrics&, const Request& r) { return Register(c, r); }},
    {"GET", "/v1/prelogin", kSmallBody,
     [](Context& c, Metrics&, const Request& r) { return Prelogin(c, r); }},
    {"POST", "/v1/login", kSmallBody,
     [](Context& c, Metrics&, const Request& r) { return Login(c, r); }},
    {"GET", "/v1/versions", kSmallBody,
     [](Context& c, Metrics&, const Request& r) { return Pull(c, r); }},
    {"PUT", "/v1/versions", kPushBody,
     [](Context& c, Metrics&, const Request& r) { return Push(c, r); }},
    {"POST", "/v1/versions/batch", kBatchBody,
     [](Context& c, Metrics&, const Request& r) { return PushBatch(c, r); }},
    {"POST", "/v1/password", kSmallBody,
     [](Context& c, Metrics&, const Request& r) {
       return ChangePassword(c, r);
     }},
    {"GET", "/healthz", kSmallBody, healthz},
    {"GET", "/metrics", kSmallBody, metrics},
};

constexpr std::string_view kOtherRoute = "other";

struct Match {
  const Route* route = nullptr;  // the route for path and method
  std::string allowed;           // methods of the path, when route is null
};

Match find(std::string_view method, std::string_view path) {
  Match m;
  for (const Route& r : kRoutes) {
    if (r.path != path) continue;
    if (r.method == method) {
      m.route = &r;
      return m;
    }
    if (!m.allowed.empty()) m.allowed += ", ";
    m.allowed += r.method;
  }
  return m;
}

}  // namespace

std::string_view RequestPath(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  while (path.size() >= 2 && path[0] == '/' && path[1] == '/') {
    path.remove_prefix(1);
  }
  return path;
}

size_t Router::BodyLimit(std::string_view method,
                         std::string_view target) const {
  const Match m = find(method, RequestPath(target));
  return m.route != nullptr ? m.route->bodyLimit : kSmallBody;
}

Router::Handled Router::Handle(std::string_view target, Request r) {
  const auto start = std::chrono::steady_clock::now();
  r.path = std::string(RequestPath(target));
  const size_t q = target.find('?');
  r.query = q == std::string_view::npos ? std::string()
                                        : std::string(target.substr(q + 1));
  const Match m = find(r.method, r.path);
  Handled h{Reply(), kOtherRoute};
  if (m.route == nullptr && m.allowed.empty()) {
    h.reply = TextReply(404, "no such endpoint");
  } else if (m.route == nullptr) {
    h.reply = TextReply(405, "method not allowed");
    h.reply.headers.emplace_back("Allow", m.allowed);
  } else {
    h.route = m.route->path;
    h.reply = r.body.size() > m.route->bodyLimit
                  ? TextReply(413, "request body too large")
                  : m.route->handler(context_, metrics_, r);
  }
  const std::chrono::duration<double> took =
      std::chrono::steady_clock::now() - start;
  metrics_.Observe(h.route, h.reply.status, took.count());
  return h;
}

}  // namespace server
