#include "internal/server/http_server.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <thread>
#include <vector>

#include "internal/server/body_budget.h"
#include "internal/server/connection_table.h"
#include "internal/server/http_session_internal.h"
#include "internal/server/metrics.h"

namespace server {
namespace {

using httpio::Session;
using httpio::Shared;
using httpio::Surface;
namespace beast = httpio::beast;
namespace net = httpio::net;
namespace ssl = httpio::ssl;
using tcp = httpio::tcp;
using vault::Error;
using vault::Errorf;

// TLS 1.3, and TLS 1.2 with only the suites that give forward secrecy
// (ECDHE) and authenticated encryption (GCM, ChaCha20-Poly1305): the common
// "intermediate" profile without its finite-field DHE suites. Static RSA
// key exchange and CBC suites with SHA-1 are refused. Every suite of TLS
// 1.3 is an AEAD with forward secrecy, so its defaults stay.
constexpr const char* kTls12Suites =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kTlsGroups = "X25519:P-256:P-384";

Error restrictTls(SSL_CTX* ctx) {
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(ctx, kTls12Suites) != 1 ||
      SSL_CTX_set1_groups_list(ctx, kTlsGroups) != 1) {
    return Errorf("TLS: the cipher suites are not available");
  }
  return Error();
}

// One listening socket and the connections it accepts: the API's (over
// TLS when the server has a certificate) or the operator's. Everything of
// accepting runs on the acceptor's strand.
class Listener {
 public:
  // tls: null for plain HTTP. shared must outlive the listener.
  Listener(net::io_context& ioc, Shared& shared, ssl::context* tls)
      : ioc_(ioc),
        shared_(shared),
        tls_(tls),
        acceptor_(net::make_strand(ioc)),
        retry_(acceptor_.get_executor()) {}

  Error Open(const std::string& host, uint16_t port) {
    beast::error_code ec;
    tcp::resolver resolver(ioc_);
    auto found = resolver.resolve(host, std::to_string(port),
                                  tcp::resolver::passive, ec);
    if (ec || found.empty()) {
      return Errorf("listen on %s: %s", host, ec ? ec.message() : "no address");
    }
    const tcp::endpoint ep = found.begin()->endpoint();
    acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return Errorf("listen on %s:%d: %s", host, port, ec.message());
    port_ = acceptor_.local_endpoint(ec).port();
    return Error();
  }

  uint16_t port() const { return port_; }
  bool open() const { return acceptor_.is_open(); }

  void Start() {
    net::post(acceptor_.get_executor(), [this] { accept(); });
  }

  // Stops accepting and closes the idle connections; the busy ones finish
  // their request and close.
  void Stop() {
    net::post(acceptor_.get_executor(), [this] {
      shared_.stopping = true;
      beast::error_code ignored;
      acceptor_.close(ignored);
      retry_.cancel();
      for (const auto& close : shared_.table.CloseIdle()) close();
    });
  }

  // From any thread, as a session of this listener ends: a waiting accept
  // goes on at once.
  void SessionEnded() {
    net::post(acceptor_.get_executor(), [this] {
      if (accepting_ == Accepting::kAccepting || !acceptor_.is_open() ||
          shared_.table.live() >= shared_.table.maxTotal()) {
        return;
      }
      beast::error_code ignored;
      if (accepting_ == Accepting::kWaiting) acceptor_.cancel(ignored);
      retry_.cancel();
      accepting_ = Accepting::kAccepting;
      accept();
    });
  }

 private:
  void accept() {
    acceptor_.async_accept(net::make_strand(ioc_), [this](beast::error_code ec,
                                                          tcp::socket sock) {
      if (ec) {
        if (!acceptor_.is_open()) return;
        // Out of descriptors and the like: try again in a while. At once
        // would spin, as the failure repeats until a connection closes.
        retry_.expires_after(std::chrono::milliseconds(100));
        retry_.async_wait([this](beast::error_code waited) {
          if (!waited) accept();
        });
        return;
      }
      beast::error_code ignored;
      sock.set_option(tcp::no_delay(true), ignored);
      const auto peer = sock.remote_endpoint(ignored);
      std::string address = ignored ? "" : peer.address().to_string();
      beast::tcp_stream stream(std::move(sock));
      if (tls_ == nullptr) {
        start(std::make_shared<Session<beast::tcp_stream>>(
            std::move(stream), shared_, std::move(address)));
      } else {
        start(std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(
            beast::ssl_stream<beast::tcp_stream>(std::move(stream), *tls_),
            shared_, std::move(address)));
      }
      acceptNext();
    });
  }

  // Accepts the next connection, or at the cap waits for a client to
  // knock.
  void acceptNext() {
    if (shared_.table.live() < shared_.table.maxTotal()) return accept();
    accepting_ = Accepting::kWaiting;
    acceptor_.async_wait(tcp::acceptor::wait_read,
                         [this](beast::error_code ec) {
                           if (!ec && accepting_ == Accepting::kWaiting)
                             makeRoom();
                         });
  }

  // A client knocks at the cap: the longest idle connection of the
  // address with the most idle ones gives way to it. With every
  // connection busy, it waits in the listen queue, and the table is looked
  // at again shortly (or as soon as a connection ends).
  void makeRoom() {
    if (shared_.table.live() >= shared_.table.maxTotal()) {
      std::vector<ConnectionTable::Close> room = shared_.table.MakeRoom();
      if (room.empty()) {
        accepting_ = Accepting::kRetrying;
        retry_.expires_after(std::chrono::milliseconds(100));
        retry_.async_wait([this](beast::error_code ec) {
          if (!ec && accepting_ == Accepting::kRetrying) makeRoom();
        });
        return;
      }
      shared_.router.metrics().Count(Event::kConnectionGaveWay, room.size());
      for (const auto& close : room) close();
    }
    accepting_ = Accepting::kAccepting;
    accept();
  }

  // A connection its address has no room for is closed unanswered.
  template <class S>
  void start(std::shared_ptr<S> s) {
    ConnectionTable::Admission a =
        shared_.table.Admit(s->clientAddress(), s->closer());
    Metrics& m = shared_.router.metrics();
    if (!shared_.stopping) m.Count(Event::kConnectionGaveWay, a.closed.size());
    for (const auto& close : a.closed) close();
    if (!a.admitted) {
      m.Count(Event::kConnectionRefused);
      return;
    }
    s->Start(a.id);
  }

  net::io_context& ioc_;
  Shared& shared_;
  ssl::context* tls_;
  tcp::acceptor acceptor_;
  net::steady_timer retry_;
  uint16_t port_ = 0;
  // Accepting, waiting at the cap for a client to knock, or waiting for a
  // connection to become idle.
  enum class Accepting { kAccepting, kWaiting, kRetrying };
  Accepting accepting_ = Accepting::kAccepting;
};

// The operator's listener takes few connections: it answers a scraper or
// two and a health check.
constexpr int kOperatorConnections = 16;

class BeastServer final : public HttpServer {
 public:
  BeastServer(Router& router, const ListenOptions& o, LogLine log)
      : options_(o),
        ioThreads_(o.ioThreads > 0
                       ? o.ioThreads
                       : std::max(1u, std::thread::hardware_concurrency())),
        apiTable_(std::max(1, o.maxConnections), std::max(1, o.maxPerAddress)),
        operatorTable_(kOperatorConnections, kOperatorConnections),
        budget_(o.bodyBudget, o.bodyShare),
        ioc_(ioThreads_),
        handlers_(o.handlerThreads),
        tls_(ssl::context::tls_server),
        apiShared_{router,        handlers_,
                   log,           budget_,
                   apiTable_,     options_,
                   Surface::kApi, [this] { api_.SessionEnded(); }},
        operatorShared_{router,
                        handlers_,
                        std::move(log),
                        budget_,
                        operatorTable_,
                        options_,
                        Surface::kOperator,
                        [this] { operator_.SessionEnded(); }},
        api_(ioc_, apiShared_, o.tlsCert.empty() ? nullptr : &tls_),
        operator_(ioc_, operatorShared_, nullptr),
        signals_(ioc_, SIGINT, SIGTERM) {}

  ~BeastServer() override { handlers_.join(); }

  Error Init() {
    beast::error_code ec;
    if (!options_.tlsCert.empty()) {
      if (Error err = restrictTls(tls_.native_handle()); err) return err;
      tls_.use_certificate_chain_file(options_.tlsCert, ec);
      if (ec)
        return Errorf("TLS certificate %q: %s", options_.tlsCert, ec.message());
      tls_.use_private_key_file(options_.tlsKey, ssl::context::pem, ec);
      if (ec) return Errorf("TLS key %q: %s", options_.tlsKey, ec.message());
    }
    if (Error err = api_.Open(options_.host, options_.port); err) return err;
    if (options_.metricsHost.empty()) return Error();
    return operator_.Open(options_.metricsHost, options_.metricsPort);
  }

  std::string Url() const override {
    return url(options_.tlsCert.empty() ? "http://" : "https://", options_.host,
               api_.port());
  }

  std::string MetricsUrl() const override {
    if (!operator_.open()) return "";
    return url("http://", options_.metricsHost, operator_.port()) + "/metrics";
  }

  Error Run() override {
    signals_.async_wait([this](beast::error_code ec, int) {
      if (!ec) Stop();
    });
    api_.Start();
    if (operator_.open()) operator_.Start();
    std::vector<std::thread> threads;
    for (int i = 1; i < ioThreads_; ++i)
      threads.emplace_back([this] { ioc_.run(); });
    ioc_.run();
    for (std::thread& t : threads) t.join();
    handlers_.join();
    return Error();
  }

  void Stop() override {
    net::post(ioc_, [this] {
      if (stopped_.exchange(true)) return;
      beast::error_code ignored;
      signals_.cancel(ignored);
      api_.Stop();
      operator_.Stop();
    });
  }

 private:
  static std::string url(std::string_view scheme, std::string host,
                         uint16_t port) {
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return std::string(scheme) + host + ":" + std::to_string(port);
  }

  ListenOptions options_;
  int ioThreads_;
  // Before the I/O context, so they outlive every session.
  ConnectionTable apiTable_;
  ConnectionTable operatorTable_;
  BodyBudget budget_;
  net::io_context ioc_;
  net::thread_pool handlers_;
  ssl::context tls_;
  Shared apiShared_;
  Shared operatorShared_;
  Listener api_;
  Listener operator_;
  net::signal_set signals_;
  std::atomic<bool> stopped_{false};
};

}  // namespace

Error ParseListenAddress(std::string_view text, ListenOptions& out) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return Errorf("listen address %q: want HOST:PORT", text);
  }
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return Errorf("listen address %q: write an IPv6 address in brackets", text);
  }
  unsigned value = 0;
  const auto [end, ec] =
      std::from_chars(port.data(), port.data() + port.size(), value);
  if (host.empty() || port.empty() || ec != std::errc() ||
      end != port.data() + port.size() || value > 65535) {
    return Errorf("listen address %q: want HOST:PORT", text);
  }
  out.host = std::string(host);
  out.port = static_cast<uint16_t>(value);
  return Error();
}

bool IsLoopbackHost(const std::string& host) {
  net::io_context ioc;
  tcp::resolver resolver(ioc);
  beast::error_code ec;
  auto found = resolver.resolve(host, "0", ec);
  if (ec || found.empty()) return false;
  for (const auto& e : found) {
    if (!e.endpoint().address().is_loopback()) return false;
  }
  return true;
}

vault::Result<std::unique_ptr<HttpServer>> HttpServer::Listen(
    Router& router, const ListenOptions& options, LogLine log) {
  auto s = std::make_unique<BeastServer>(router, options, std::move(log));
  Error err = s->Init();
  if (err) return err;
  return std::unique_ptr<HttpServer>(std::move(s));
}

}  // namespace server
