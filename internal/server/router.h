// The one route table of ks-server and the dispatch around it: leading
// slashes, 404 and 405, body limits, bearer tokens; and the small table of
// the operator's listener, health and metrics.
// The HTTP layer hands every request here and sends back what it returns.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/server/api.h"
#include "internal/server/metrics.h"

namespace server {

// The largest body anyone may send without an account: the register, login
// and password routes take this much before any credential is checked.
inline constexpr size_t kAnonymousBody = 64u << 10;

class Router {
 public:
  // Counts what the handlers do in its own metrics (context.metrics).
  explicit Router(Context context);

  // The largest body a request to target may carry, known from the request
  // line alone, so the HTTP layer can refuse a larger one unread.
  size_t BodyLimit(std::string_view method, std::string_view target) const;
  // Whether the route needs a bearer token, known from the request line
  // alone, so the HTTP layer can check it (CheckToken) before the body.
  bool NeedsToken(std::string_view method, std::string_view target) const;
  // Whether the route takes its body as a BatchBody (Request::batch), which
  // the HTTP layer fills as the body arrives instead of holding its text.
  bool ReadsBatch(std::string_view method, std::string_view target) const;

  struct Handled {
    Reply reply;
    std::string_view route;  // a route table name, or "other"
  };
  // For a route that needs a bearer token: nullopt with r.account set when
  // the token is good, else the refusal, counted like an answered request.
  // nullopt for other routes. Needs no body; asks the store.
  std::optional<Handled> CheckToken(std::string_view target, Request& r);
  // Answers one request; r.path and r.query are filled from target. A
  // request to a route that needs a token is checked here unless
  // CheckToken already set r.account.
  Handled Handle(std::string_view target, Request r);
  // Answers one request to the operator's own listener, which serves
  // /healthz and /metrics and nothing of the API.
  Handled HandleOperator(std::string_view target, Request r);

  Context& context() { return context_; }
  Metrics& metrics() { return metrics_; }

 private:
  Context context_;
  Metrics metrics_;
};

// The path of a request target without its query, with any run of leading
// slashes read as one.
std::string_view RequestPath(std::string_view target);

}  // namespace server
