#include "internal/server/router.h"

#include <chrono>
#include <span>

namespace server {
namespace {

constexpr size_t kSmallBody = kAnonymousBody;
constexpr size_t kPushBody = 2u << 20;
constexpr size_t kBatchBody = 64u << 20;

using Handler = Reply (*)(Context&, Metrics&, const Request&);

// Who may call a route. A token route's handler runs only with r.account
// set, from the token the route table checked.
enum class Access { kAnyone, kToken };

// How the HTTP layer reads a route's body: as text, or element by element
// into a BatchBody as it arrives.
enum class Body { kText, kBatch };

struct Route {
  std::string_view method;
  std::string_view path;
  size_t bodyLimit;
  Access access;
  Handler handler;
  Body body = Body::kText;
};

Reply healthz(Context& c, Metrics&, const Request&) {
  if (c.store.Ping()) return TextReply(503, "the database does not answer");
  return TextReply(200, "ok");
}

Reply metrics(Context&, Metrics& m, const Request&) {
  Reply r = TextReply(200, m.Render());
  r.contentType = "text/plain; version=0.0.4; charset=utf-8";
  return r;
}

// Every endpoint. The path doubles as the route label in logs and metrics.
const Route kRoutes[] = {
    {"POST", "/v1/register", kSmallBody, Access::kAnyone,
     [](Context& c, Metrics&, const Request& r) { return Register(c, r); }},
    {"GET", "/v1/prelogin", kSmallBody, Access::kAnyone,
     [](Context& c, Metrics&, const Request& r) { return Prelogin(c, r); }},
    {"POST", "/v1/login", kSmallBody, Access::kAnyone,
     [](Context& c, Metrics&, const Request& r) { return Login(c, r); }},
    {"GET", "/v1/versions", kSmallBody, Access::kToken,
     [](Context& c, Metrics&, const Request& r) {
       return Pull(c, *r.account, r);
     }},
    {"PUT", "/v1/versions", kPushBody, Access::kToken,
     [](Context& c, Metrics&, const Request& r) {
       return Push(c, *r.account, r);
     }},
    {"POST", "/v1/versions/batch", kBatchBody, Access::kToken,
     [](Context& c, Metrics&, const Request& r) {
       return PushBatch(c, *r.account, r);
     },
     Body::kBatch},
    {"POST", "/v1/password", kSmallBody, Access::kAnyone,
     [](Context& c, Metrics&, const Request& r) {
       return ChangePassword(c, r);
     }},
    {"GET", "/healthz", kSmallBody, Access::kAnyone, healthz},
};

// The operator's listener: nothing of the API, so what it shows never
// reaches clients of the API.
const Route kOperatorRoutes[] = {
    {"GET", "/healthz", kSmallBody, Access::kAnyone, healthz},
    {"GET", "/metrics", kSmallBody, Access::kAnyone, metrics},
};

constexpr std::string_view kOtherRoute = "other";

struct Match {
  const Route* route = nullptr;  // the route for path and method
  std::string allowed;           // methods of the path, when route is null
};

Match findRoute(std::string_view method, std::string_view path,
                std::span<const Route> routes = kRoutes) {
  Match m;
  for (const Route& r : routes) {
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

// Sets r.account from the request's bearer token; else the refusal.
std::optional<Reply> checkToken(Context& c, Request& r) {
  Reply refusal;
  Result<int64_t> acct = BearerAccount(c, r, refusal);
  if (!acct.ok()) return refusal;
  r.account = *acct;
  return std::nullopt;
}

// Runs the route's handler once the body fits and, for a token route, the
// token is good.
Reply answer(Context& c, Metrics& m, const Route& route, Request& r) {
  if (r.body.size() > route.bodyLimit) {
    return TextReply(413, "request body too large");
  }
  if (route.access == Access::kToken && !r.account) {
    if (std::optional<Reply> refusal = checkToken(c, r)) {
      return std::move(*refusal);
    }
  }
  return route.handler(c, m, r);
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
      .count();
}

// Answers a request from one of the tables.
Router::Handled dispatch(Context& c, Metrics& metrics,
                         std::span<const Route> routes, std::string_view target,
                         Request r) {
  const auto start = std::chrono::steady_clock::now();
  r.path = std::string(RequestPath(target));
  const size_t q = target.find('?');
  r.query = q == std::string_view::npos ? std::string()
                                        : std::string(target.substr(q + 1));
  const Match m = findRoute(r.method, r.path, routes);
  Router::Handled h{Reply(), kOtherRoute};
  if (m.route == nullptr && m.allowed.empty()) {
    h.reply = TextReply(404, "no such endpoint");
  } else if (m.route == nullptr) {
    h.reply = TextReply(405, "method not allowed");
    h.reply.headers.emplace_back("Allow", m.allowed);
  } else {
    h.route = m.route->path;
    h.reply = answer(c, metrics, *m.route, r);
  }
  metrics.Observe(h.route, h.reply.status, secondsSince(start));
  return h;
}

}  // namespace

std::string_view RequestPath(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  while (path.size() >= 2 && path[0] == '/' && path[1] == '/') {
    path.remove_prefix(1);
  }
  return path;
}

Router::Router(Context context) : context_(std::move(context)) {
  context_.metrics = &metrics_;
}

size_t Router::BodyLimit(std::string_view method,
                         std::string_view target) const {
  const Match m = findRoute(method, RequestPath(target));
  return m.route != nullptr ? m.route->bodyLimit : kSmallBody;
}

bool Router::NeedsToken(std::string_view method,
                        std::string_view target) const {
  const Match m = findRoute(method, RequestPath(target));
  return m.route != nullptr && m.route->access == Access::kToken;
}

bool Router::ReadsBatch(std::string_view method,
                        std::string_view target) const {
  const Match m = findRoute(method, RequestPath(target));
  return m.route != nullptr && m.route->body == Body::kBatch;
}

std::optional<Router::Handled> Router::CheckToken(std::string_view target,
                                                  Request& r) {
  const auto start = std::chrono::steady_clock::now();
  const Match m = findRoute(r.method, RequestPath(target));
  if (m.route == nullptr || m.route->access != Access::kToken) {
    return std::nullopt;
  }
  std::optional<Reply> refusal = checkToken(context_, r);
  if (!refusal) return std::nullopt;
  metrics_.Observe(m.route->path, refusal->status, secondsSince(start));
  return Handled{std::move(*refusal), m.route->path};
}

Router::Handled Router::Handle(std::string_view target, Request r) {
  return dispatch(context_, metrics_, kRoutes, target, std::move(r));
}

Router::Handled Router::HandleOperator(std::string_view target, Request r) {
  return dispatch(context_, metrics_, kOperatorRoutes, target, std::move(r));
}

}  // namespace server
