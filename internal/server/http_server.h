// HTTP/1.1 (optionally over TLS) for ks-server, on Boost.Beast and Asio:
// a fixed pool of I/O threads (one per online CPU) reads requests and
// writes replies, and a larger fixed pool runs the handlers, which may wait
// on the database (a push waits for its group commit). A request that needs
// a bearer token has it checked before its body is read, and what clients
// can make the server hold is capped: connections (in all and per
// address), the time a request's head and body may take, and the bytes of
// bodies across them. http_server.cc (which listens and accepts) and
// http_session_internal.h (one connection) are the only files that include
// Beast, Asio or OpenSSL.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/server/router.h"

namespace server {

struct ListenOptions {
  static constexpr int kDefaultMaxConnections = 1024;
  static constexpr int kDefaultMaxPerAddress = 64;
  // Four whole batch pushes. Without a token only small bodies (64 KiB) are
  // read, so anonymous clients on every connection fill a quarter of it.
  static constexpr size_t kDefaultBodyBudget = 256u << 20;
  static_assert(kDefaultBodyBudget / 4 >= 64u << 20);

  std::string host;     // a name or an IP address ("::1" without brackets)
  uint16_t port = 0;    // 0 picks a free port
  std::string tlsCert;  // PEM certificate chain; empty for plain HTTP
  std::string tlsKey;   // PEM private key
  int ioThreads = 0;    // 0: the number of online CPUs
  int handlerThreads = 64;
  // Connections served at once. At the cap the longest idle connection
  // (one waiting for a request) of the address with the most idle ones is
  // closed for a new one; with none idle, further ones wait in the listen
  // queue until one closes. Each holds a file descriptor and up to a
  // header's worth of buffers.
  int maxConnections = kDefaultMaxConnections;
  // Connections from one address at once: beyond it, the address's longest
  // idle connection is closed for the new one, or the new one is closed
  // unanswered when all of them are busy.
  int maxPerAddress = kDefaultMaxPerAddress;
  // A request's head (and, first, a TLS handshake) must arrive within this
  // long of the connection's start or of the previous reply.
  std::chrono::milliseconds headerTimeout{10'000};
  // A body must arrive at this many bytes a second at least, counted from
  // when it is asked for, after a grace period: one that falls behind is
  // dropped with its connection, and its room in the budget is freed.
  size_t minBodyRate = 32u << 10;
  std::chrono::milliseconds bodyGrace{10'000};
  // Where the operator's listener serves /metrics (and /healthz), apart
  // from the API, over plain HTTP; none when the host is empty.
  std::string metricsHost;
  uint16_t metricsPort = 0;
  // Bytes of request bodies being read or handled at once, across all
  // connections. A body that would pass it is refused unread with 503 and
  // Retry-After.
  size_t bodyBudget = kDefaultBodyBudget;
  // The most of it one address, or one account (from any address), may
  // hold, so that a few clients cannot starve the rest. Keep it at least
  // the largest body a route takes (64 MiB), or such requests are always
  // refused.
  size_t bodyShare = kDefaultBodyBudget / 4;
};

// Splits "HOST:PORT" ("[v6]:PORT" for an IPv6 address) into ListenOptions'
// host and port.
vault::Error ParseListenAddress(std::string_view text, ListenOptions& out);

// Whether every address host names is a loopback address (127.0.0.0/8,
// ::1); false when it names none.
bool IsLoopbackHost(const std::string& host);

class HttpServer {
 public:
  // One line per request, without its line end; called from several
  // threads, one call per line.
  using LogLine = std::function<void(std::string_view)>;

  // Binds and listens, so connections queue from here on; Run serves them.
  static vault::Result<std::unique_ptr<HttpServer>> Listen(
      Router& router, const ListenOptions& options, LogLine log);
  virtual ~HttpServer() = default;

  // "http://HOST:PORT" or "https://HOST:PORT", with the bound port.
  virtual std::string Url() const = 0;
  // "http://HOST:PORT/metrics" of the operator's listener; empty without.
  virtual std::string MetricsUrl() const = 0;

  // Serves until Stop, or SIGINT or SIGTERM: then stops accepting, closes
  // idle connections, answers the requests in flight and returns.
  virtual vault::Error Run() = 0;
  // Safe from any thread, before or during Run.
  virtual void Stop() = 0;
};

}  // namespace server
