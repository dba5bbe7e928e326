// One connection of ks-server's HTTP layer: it reads requests (heads
// within a deadline, bodies at a minimum rate and within the body budget,
// a batch's body into its reader as it arrives), runs them on the handler
// pool and writes the replies, a reply in pieces one piece at a time. With
// http_server.cc, which accepts the connections, the only code that
// includes Beast, Asio or OpenSSL. Library-internal: only http_server.cc
// includes it.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/server/api.h"
#include "internal/server/batch_body.h"
#include "internal/server/body_budget.h"
#include "internal/server/connection_table.h"
#include "internal/server/http_server.h"
#include "internal/server/memory.h"
#include "internal/server/metrics.h"
#include "internal/server/router.h"
#include "internal/server/store/server_time.h"

namespace server::httpio {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using vault::Error;

// A client has this long to take each part of a reply, and a body that
// is ahead of the minimum rate this long to send its next bytes.
constexpr auto kIoTimeout = std::chrono::seconds(30);
constexpr size_t kHeaderLimit = 16u << 10;
// After a body this large is handled, freed memory goes back to the system.
constexpr size_t kLargeBody = 1u << 20;

// Which routes a listener serves: the API's (Router::Handle) or the
// operator's (Router::HandleOperator), which need no token and take no
// body.
enum class Surface { kApi, kOperator };

// State shared by a listener and its sessions.
struct Shared {
  Router& router;
  net::thread_pool& handlers;
  HttpServer::LogLine log;
  BodyBudget& budget;
  ConnectionTable& table;
  const ListenOptions& options;
  Surface surface;
  // Called by a session as it ends, so the listener can accept again.
  std::function<void()> sessionEnded;
  std::atomic<bool> stopping{false};
};

// A request body as the parser reads it: the text, or for a route that
// takes its body as it arrives, each piece handed to the BatchBody set
// before the body is read (Router::ReadsBatch). A piece the batch refuses
// ends the read with an error, and the batch's reason is kept.
struct RequestBody {
  struct value_type {
    std::string text;
    std::shared_ptr<BatchBody> batch;
    Error refused;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) {
      ec = {};
    }

    template <class ConstBufferSequence>
    size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      size_t taken = 0;
      for (const auto b : beast::buffers_range_ref(buffers)) {
        const std::string_view piece(static_cast<const char*>(b.data()),
                                     b.size());
        if (body_.batch == nullptr) {
          body_.text.append(piece);
        } else if (Error err = body_.batch->Put(piece); err) {
          return refuse(std::move(err), ec);
        }
        taken += b.size();
      }
      ec = {};
      return taken;
    }

    void finish(beast::error_code& ec) {
      ec = {};
      if (body_.batch == nullptr) return;
      if (Error err = body_.batch->Finish(); err) refuse(std::move(err), ec);
    }

   private:
    size_t refuse(Error err, beast::error_code& ec) {
      body_.refused = std::move(err);
      ec = beast::errc::make_error_code(beast::errc::invalid_argument);
      return 0;
    }

    value_type& body_;
  };
};

// A request path fit for a log line: printable ASCII, at most 100 bytes.
inline std::string loggedPath(std::string_view path) {
  std::string out;
  for (char c : path.substr(0, 100)) {
    out.push_back(c > 0x20 && c < 0x7f ? c : '?');
  }
  return out;
}

template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
 public:
  Session(Stream stream, Shared& shared, std::string clientAddress)
      : stream_(std::move(stream)),
        shared_(shared),
        clientAddress_(std::move(clientAddress)),
        holdBack_(stream_.get_executor()) {}
  ~Session() {
    if (id_ != 0) {
      shared_.table.Remove(id_);
      count(Event::kConnectionClosed);
    }
    shared_.sessionEnded();
  }

  // The table's Close for this session: it ends on its own executor,
  // whatever it waits for.
  ConnectionTable::Close closer() {
    return [weak = this->weak_from_this(), executor = stream_.get_executor()] {
      net::post(executor, [weak] {
        if (auto self = weak.lock()) self->abandon();
      });
    };
  }

  const std::string& clientAddress() const { return clientAddress_; }

  // id: this session's entry in the table.
  void Start(ConnectionTable::Id id) {
    id_ = id;
    count(Event::kConnectionOpened);
    if constexpr (kTls) {
      // The handshake counts toward the time the request's head has.
      lowest().expires_after(shared_.options.headerTimeout);
      stream_.async_handshake(
          ssl::stream_base::server,
          [self = this->shared_from_this()](beast::error_code ec) {
            if (ec) return self->close();
            self->readHeader();
          });
    } else {
      readHeader();
    }
  }

 private:
  static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

  // What the API's connections do; the operator's are not counted.
  void count(Event e) {
    if (shared_.surface == Surface::kApi) shared_.router.metrics().Count(e);
  }

  // Ends the connection at once, without a goodbye: it has nothing in
  // flight that a client waits for.
  void abandon() {
    beast::error_code ignored;
    lowest().socket().close(ignored);
  }

  void readHeader() {
    if (shared_.stopping) return close();
    shared_.table.Idle(id_);
    method_.clear();
    target_.clear();
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    // The route's limit is known only from the request line; until then a
    // declared length must not fail the header itself.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    // From the connection's start or the previous reply: a silent or slow
    // client cannot keep a connection for longer.
    lowest().expires_after(shared_.options.headerTimeout);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = this->shared_from_this()](beast::error_code ec, size_t) {
          self->onHeader(ec);
        });
  }

  void onHeader(beast::error_code ec) {
    if (ec == http::error::end_of_stream ||
        ec == net::error::operation_aborted || ec == beast::error::timeout ||
        ec == net::error::eof || ec == net::error::bad_descriptor) {
      return close();
    }
    // Made to give way to a newer connection while its head was arriving.
    if (!shared_.table.Busy(id_)) return abandon();
    start_ = std::chrono::steady_clock::now();
    if (ec) return refuse(400, "malformed HTTP request");
    auto& req = parser_->get();
    method_ = std::string(req.method_string());
    target_ = std::string(req.target());
    const bool api = shared_.surface == Surface::kApi;
    const size_t limit =
        api ? shared_.router.BodyLimit(method_, target_) : kAnonymousBody;
    if (parser_->content_length() && *parser_->content_length() > limit) {
      return refuse(413, "request body too large");
    }
    parser_->body_limit(limit);
    if (api && shared_.router.ReadsBatch(method_, target_)) {
      req.body().batch = std::make_shared<BatchBody>();
    }
    Request r;
    r.method = method_;
    if (auto a = req.find(http::field::authorization); a != req.end()) {
      r.authorization = std::string(a->value());
    }
    r.clientAddress = clientAddress_;
    // A request without a body (a pull), or with one no larger than anyone
    // may send to the login route, has its token checked with the rest,
    // sparing it a trip to the handler pool: reading it first costs nothing
    // an anonymous client could not already cost.
    const bool small = !parser_->chunked() && parser_->content_length() &&
                       *parser_->content_length() <= kAnonymousBody;
    if (!api || !shared_.router.NeedsToken(method_, target_) ||
        parser_->is_done() || small) {
      return admitBody(std::move(r), limit);
    }
    // Without a good token the body is never read, so a client without an
    // account cannot make the server take in a large one. The check asks
    // the store, so it runs off the I/O threads like a handler.
    offIo(
        [self = this->shared_from_this(), r = std::move(r)]() mutable {
          std::optional<Router::Handled> refused =
              self->shared_.router.CheckToken(self->target_, r);
          return std::make_pair(std::move(r), std::move(refused));
        },
        [self = this->shared_from_this(), limit](auto checked) {
          if (checked.second) {
            return self->refuse(std::move(checked.second->reply),
                                checked.second->route);
          }
          self->admitBody(std::move(checked.first), limit);
        });
  }

  // Reserves the body's bytes in the budget, then reads the body.
  void admitBody(Request r, size_t limit) {
    request_ = std::move(r);
    // A chunked body's size shows only as it arrives: it may take the
    // route's whole limit.
    const uint64_t declared =
        parser_->chunked() ? limit : parser_->content_length().value_or(0);
    std::optional<BodyBudget::Reservation> held =
        shared_.budget.Reserve(declared, {clientAddress_, request_.account});
    if (!held) {
      Reply busy = TextReply(503, "the server is busy; try again later");
      busy.headers.emplace_back("Retry-After", "1");
      return refuse(std::move(busy), "other");
    }
    held_ = std::move(*held);
    bodyStart_ = std::chrono::steady_clock::now();
    bodyRead_ = 0;
    auto& req = parser_->get();
    const auto expect = req.find(http::field::expect);
    if (expect != req.end() &&
        beast::iequals(expect->value(), "100-continue")) {
      auto cont = std::make_shared<http::response<http::empty_body>>(
          http::status::continue_, req.version());
      return http::async_write(stream_, *cont,
                               [self = this->shared_from_this(), cont](
                                   beast::error_code ec, size_t) {
                                 if (ec) return self->close();
                                 self->readBody();
                               });
    }
    readBody();
  }

  // Reads the body as it arrives. Each read has until the body would fall
  // behind the minimum rate, counted from when it was asked for after a
  // grace period; a body that falls behind is dropped with its connection,
  // and its room in the budget is given back.
  void readBody() {
    if (parser_->is_done()) return onBody(beast::error_code());
    const ListenOptions& o = shared_.options;
    const auto now = std::chrono::steady_clock::now();
    const auto due =
        bodyStart_ + o.bodyGrace +
        std::chrono::microseconds(bodyRead_ * 1'000'000 /
                                  std::max<size_t>(1, o.minBodyRate));
    if (due <= now) return dropBody();
    lowest().expires_at(std::min(due, now + kIoTimeout));
    http::async_read_some(
        stream_, buffer_, *parser_,
        [self = this->shared_from_this()](beast::error_code ec, size_t n) {
          self->bodyRead_ += n;
          if (ec == beast::error::timeout) return self->dropBody();
          if (ec) return self->onBody(ec);
          self->readBody();
        });
  }

  void dropBody() {
    count(Event::kBodyTooSlow);
    held_ = BodyBudget::Reservation();
    parser_.reset();
    abandon();
  }

  void onBody(beast::error_code ec) {
    if (ec == http::error::body_limit) {
      return refuse(413, "request body too large");
    }
    if (ec && parser_->get().body().refused) {
      return refuse(400, parser_->get().body().refused.message());
    }
    if (ec) return refuse(400, "malformed HTTP request");
    auto msg = parser_->release();
    keepAlive_ = msg.keep_alive();
    request_.body = std::move(msg.body().text);
    request_.batch = std::move(msg.body().batch);
    // The body's bytes stay reserved until the handler is done with it.
    offIo(
        [self = this->shared_from_this(), r = std::move(request_),
         held = std::move(held_)]() mutable {
          Router::Handled h =
              self->shared_.surface == Surface::kApi
                  ? self->shared_.router.Handle(self->target_, std::move(r))
                  : self->shared_.router.HandleOperator(self->target_,
                                                        std::move(r));
          // Given back before the reply goes out, so a client that sends
          // its next body on reading the reply finds the room it left.
          held = BodyBudget::Reservation();
          if (self->bodyRead_ > kLargeBody) ReturnFreeMemory();
          return h;
        },
        [self = this->shared_from_this()](Router::Handled h) {
          self->send(std::move(h.reply), h.route);
        });
  }

  // Runs work on the handler pool, which may wait on the database, and
  // then `then` with its result back on this connection's executor. The
  // work guard keeps the I/O threads running until then.
  template <class Work, class Then>
  void offIo(Work work, Then then) {
    net::post(shared_.handlers,
              [work = std::move(work), then = std::move(then),
               guard = net::make_work_guard(stream_.get_executor()),
               executor = stream_.get_executor()]() mutable {
                auto result = work();
                net::post(executor, [then = std::move(then),
                                     result = std::move(result)]() mutable {
                  then(std::move(result));
                });
              });
  }

  // Answers without reading the rest of the request, and closes the
  // connection after.
  void refuse(int status, std::string_view sentence) {
    refuse(TextReply(status, sentence), "other");
  }
  void refuse(Reply reply, std::string_view route) {
    keepAlive_ = false;
    parser_.reset();
    held_ = BodyBudget::Reservation();
    send(std::move(reply), route);
  }

  void send(Reply reply, std::string_view route) {
    if (reply.more) return sendPieces(std::move(reply), route);
    auto res = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(reply.status), 11);
    if (!reply.contentType.empty()) {
      res->set(http::field::content_type, reply.contentType);
    }
    for (const auto& [name, value] : reply.headers) res->set(name, value);
    res->body() = std::move(reply.body);
    const bool keep = keepAlive_ && !shared_.stopping;
    res->keep_alive(keep);
    res->prepare_payload();
    const int status = reply.status;
    std::string logged = route == "other" ? loggedPath(RequestPath(target_))
                                          : std::string(route);
    auto write = [self = this->shared_from_this(), res, keep, status,
                  logged = std::move(logged)]() mutable {
      self->lowest().expires_after(kIoTimeout);
      http::async_write(self->stream_, *res,
                        [self, res, keep, status, logged = std::move(logged)](
                            beast::error_code ec, size_t) {
                          self->logRequest(logged, status);
                          if (ec || !keep) return self->close();
                          self->readHeader();
                        });
    };
    if (reply.delay.count() <= 0) return write();
    holdBack_.expires_after(reply.delay);
    holdBack_.async_wait(
        [write = std::move(write)](beast::error_code) mutable { write(); });
  }

  // A reply in pieces: the head, then each piece as a chunk, the next one
  // made only once the one before it has gone out, so the connection holds
  // one piece at a time however large the reply and however slowly the
  // client takes it.
  void sendPieces(Reply reply, std::string_view route) {
    auto res = std::make_shared<http::response<http::empty_body>>(
        static_cast<http::status>(reply.status), 11);
    if (!reply.contentType.empty()) {
      res->set(http::field::content_type, reply.contentType);
    }
    for (const auto& [name, value] : reply.headers) res->set(name, value);
    res->chunked(true);
    res->keep_alive(keepAlive_ && !shared_.stopping);
    pieces_ = std::move(reply.more);
    piecesRoute_ = route == "other" ? loggedPath(RequestPath(target_))
                                    : std::string(route);
    piecesStatus_ = reply.status;
    auto serializer =
        std::make_shared<http::response_serializer<http::empty_body>>(*res);
    lowest().expires_after(kIoTimeout);
    http::async_write_header(
        stream_, *serializer,
        [self = this->shared_from_this(), res, serializer,
         first = std::move(reply.body)](beast::error_code ec, size_t) mutable {
          if (ec) return self->endPieces(Ending::kCut);
          self->writePiece(std::move(first), res->keep_alive());
        });
  }

  void writePiece(std::string text, bool keep) {
    if (text.empty()) {
      lowest().expires_after(kIoTimeout);
      return net::async_write(stream_, http::make_chunk_last(),
                              [self = this->shared_from_this(), keep](
                                  beast::error_code ec, size_t) {
                                self->endPieces(ec     ? Ending::kCut
                                                : keep ? Ending::kKeep
                                                       : Ending::kClose);
                              });
    }
    auto piece = std::make_shared<std::string>(std::move(text));
    lowest().expires_after(kIoTimeout);
    net::async_write(stream_, http::make_chunk(net::buffer(*piece)),
                     [self = this->shared_from_this(), piece, keep](
                         beast::error_code ec, size_t) {
                       if (ec) return self->endPieces(Ending::kCut);
                       piece->clear();
                       piece->shrink_to_fit();
                       self->offIo([self] { return self->pieces_(); },
                                   [self, keep](Result<std::string> next) {
                                     if (!next.ok())
                                       return self->endPieces(Ending::kCut);
                                     self->writePiece(std::move(*next), keep);
                                   });
                     });
  }

  // After the last piece, or when the reply cannot be finished: the
  // connection then ends at once, so the client sees the reply cut short.
  enum class Ending { kKeep, kClose, kCut };
  void endPieces(Ending ending) {
    pieces_ = nullptr;
    logRequest(piecesRoute_, piecesStatus_);
    net::post(shared_.handlers, [] { ReturnFreeMemory(); });
    if (ending == Ending::kCut) return abandon();
    if (ending == Ending::kClose) return close();
    readHeader();
  }

  void logRequest(std::string_view route, int status) {
    const std::chrono::duration<double, std::milli> took =
        std::chrono::steady_clock::now() - start_;
    char ms[32];
    std::snprintf(ms, sizeof ms, "%.3fms", took.count());
    std::string line = TimeFromMicros(NowMicros()).Format();
    line += ' ';
    line += loggedPath(method_.empty() ? "-" : method_);
    line += ' ';
    line += route;
    line += ' ';
    line += std::to_string(status);
    line += ' ';
    line += ms;
    shared_.log(line);
  }

  void close() {
    if constexpr (kTls) {
      lowest().expires_after(std::chrono::seconds(5));
      stream_.async_shutdown(
          [self = this->shared_from_this()](beast::error_code) {
            beast::error_code ignored;
            self->lowest().socket().close(ignored);
          });
    } else {
      beast::error_code ignored;
      lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
      drain(0);
    }
  }

  // Reads and drops what the client still sends, for a short while, before
  // the socket closes: closing with unread bytes makes the system reset the
  // connection, which can destroy a refusal (413) the client has not read
  // yet because it was still sending the body.
  void drain(size_t dropped) {
    constexpr size_t kDrainLimit = 1u << 20;
    if (dropped > kDrainLimit) {
      beast::error_code ignored;
      lowest().socket().close(ignored);
      return;
    }
    if (dropped == 0) lowest().expires_after(std::chrono::seconds(2));
    lowest().async_read_some(net::buffer(drainBuffer_),
                             [self = this->shared_from_this(), dropped](
                                 beast::error_code ec, size_t n) {
                               if (ec) {
                                 beast::error_code ignored;
                                 self->lowest().socket().close(ignored);
                                 return;
                               }
                               self->drain(dropped + n);
                             });
  }

  Stream stream_;
  Shared& shared_;
  const std::string clientAddress_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<RequestBody>> parser_;
  Request request_;               // the request whose body is being read
  BodyBudget::Reservation held_;  // the bytes of that body
  std::string method_;
  std::string target_;
  bool keepAlive_ = false;
  ConnectionTable::Id id_ = 0;
  ReplyPieces pieces_;  // the rest of a reply being sent in pieces
  std::string piecesRoute_;
  int piecesStatus_ = 0;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point bodyStart_;
  uint64_t bodyRead_ = 0;       // bytes of the body (and its framing) read
  net::steady_timer holdBack_;  // for a reply that asks to be held back
  std::array<char, 16384> drainBuffer_;
};

}  // namespace server::httpio
