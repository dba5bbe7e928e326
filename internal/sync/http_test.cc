// The real HTTP client against a small HTTP/1.1 server on the loopback
// interface, run by the test itself.
#include "internal/sync/http.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/sync/account.h"
#include "internal/sync/curl_api.h"
#include "internal/sync/sync_internal.h"
#include "internal/vault/testutil.h"
#include "internal/vault/vault.h"

namespace vault {
namespace {

using Clock = std::chrono::steady_clock;

// Answers each request with the bytes its responder returns (ending in
// kHang: those before it, then nothing more until the server stops; kDrop: the
// connection closed unanswered). A reply that does not contain "Connection:
// close" keeps the connection open for the next request.
class LoopbackServer {
 public:
  // This marker counts as a suffix of the reply, so text before it still goes out. kDrop below
  // must be the whole reply to count.
  static constexpr const char* kHang = "<hang>";
  static constexpr const char* kDrop = "<drop>";
  using Responder = std::function<std::string(const std::string& request)>;

  // Binding with port 0 lets the kernel pick a free port, which getsockname then reports for
  // url(). The socket listens before the constructor returns, so a client can connect at once,
  // even before the thread reaches accept.
  explicit LoopbackServer(Responder r) : respond_(std::move(r)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr),
              0);
    EXPECT_EQ(::listen(listen_, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The pipe must exist before the thread starts, since run() polls its read end from the first
    // wait.
    EXPECT_EQ(::pipe(stop_), 0);
    thread_ = std::thread([this] { run(); });
  }
  // The byte written here is never read, so the pipe stays readable and every later wait() returns
  // false, which unwinds serve() and run() from wherever they block. The join comes before the
  // closes so that the thread never polls a closed descriptor.
  ~LoopbackServer() {
    EXPECT_EQ(::write(stop_[1], "x", 1), 1);
    thread_.join();
    ::close(listen_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Returns a copy made under the lock, because the server thread may append while the test looks
  // at the result.
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
  }
  int accepted() const { return accepted_; }

 private:
  // Waits for fd to be readable; false once the server is stopping.
  bool wait(int fd) {
    // The poll has no timeout. A stop request wins even when fd is readable too, and a peer that
    // hangs up also ends the wait, leaving recv to report it.
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    return ::poll(fds, 2, -1) > 0 && (fds[1].revents & POLLIN) == 0;
  }
  // Connections are served one after another on this single thread; a further client waits in the
  // listen backlog until serve() returns.
  void run() {
    while (wait(listen_)) {
      int c = ::accept(listen_, nullptr, nullptr);
      if (c < 0) continue;
      ++accepted_;
      serve(c);
      ::close(c);
    }
  }
  // Handles the requests of one connection until the peer closes, the server stops or a reply ends
  // the connection. buf lives across rounds, so bytes read beyond one request become the start of
  // the next.
  void serve(int c) {
    std::string buf;
    for (;;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (!readMore(c, buf)) return;
      }
      size_t length = 0;
      const size_t cl = buf.find("Content-Length: ");
      // The match must lie before the blank line, so the same text inside a body is not taken for
      // the header. The 16 skips "Content-Length: " itself, and without the header the length
      // stays 0.
      if (cl != std::string::npos && cl < end)
        length = std::strtoul(buf.c_str() + cl + 16, nullptr, 10);
      // The 4 is the blank line's "\r\n\r\n". With a 7-byte body the request is complete at end +
      // 11 bytes.
      while (buf.size() < end + 4 + length) {
        if (!readMore(c, buf)) return;
      }
      const std::string request = buf.substr(0, end + 4 + length);
      buf.erase(0, request.size());
      {
        std::lock_guard<std::mutex> g(mu_);
        // Recorded before the responder runs, so a request that is then left hanging or dropped
        // still shows up in requests().
        requests_.push_back(request);
      }
      const std::string reply = respond_(request);
      if (reply.ends_with(kHang)) {
        // What comes before the marker is sent first.
        writeAll(c, std::string_view(reply).substr(
                        0, reply.size() - std::string_view(kHang).size()));
        // Waiting on the stop pipe itself keeps the connection open and silent until the
        // destructor runs, so the client sees neither more data nor a close.
        wait(stop_[0]);
        return;
      }
      if (reply == kDrop) return;
      if (!writeAll(c, reply)) return;
      if (reply.find("Connection: close") != std::string::npos) return;
    }
  }
  // Returns false when the server is stopping, when the peer has closed (recv gives 0) and on a
  // read error; serve() gives up the connection in all three cases.
  bool readMore(int c, std::string& buf) {
    if (!wait(c)) return false;
    char tmp[65536];
    const ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    return true;
  }
  static bool writeAll(int c, std::string_view data) {
    while (!data.empty()) {
      // A client may hang up before the whole reply is out; without MSG_NOSIGNAL that would raise
      // SIGPIPE and could end the test program. send may also take only part of the data, hence
      // the loop.
      const ssize_t n = ::send(c, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  Responder respond_;
  int listen_ = -1;
  int stop_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  // Guarded by mu_: the server thread appends, the test thread copies.
  std::vector<std::string> requests_;
  std::thread thread_;
};

// extra goes straight between two header lines, so it must consist of whole lines, each ending in
// CRLF. With close false the server keeps the connection for another request.
std::string reply(int status, const std::string& body, bool close = true,
                  const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         extra + (close ? "Connection: close\r\n" : "") + "\r\n" + body;
}

// The request line and headers of a raw request, lower-cased names kept.
bool hasHeader(const std::string& request, const std::string& name) {
  // The leading CRLF ties the match to the start of a line, so the request line never counts. The
  // name must match in case as well.
  return request.find("\r\n" + name + ":") != std::string::npos;
}

// A port with nothing listening on it.
int closedPort() {
  // The socket is bound to learn a free port number but never listens, so a connection attempt
  // there is refused.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(s);
  return ntohs(addr.sin_port);
}

// The real client as a program makes it, one for the whole test binary
// like one for a whole run, so that connections are kept between calls.
Context live() {
  // Context holds only a raw pointer, so the static owner is what keeps the client alive through
  // every test.
  static const std::shared_ptr<HttpClient> client = NewHttpClient({});
  Context ctx;
  ctx.http = client.get();
  return ctx;
}
// The deadline runs from this call, not from the send, so the context is built right where it is
// used. A negative timeout gives a deadline that has already passed.
Context live(Clock::duration timeout) {
  Context ctx = live();
  ctx.deadline = Clock::now() + timeout;
  return ctx;
}

// Without got no decoder is passed on, so keep never runs with a null pointer. With it, the body
// is copied out, since the decoder sees only a view.
CallResult send(const std::string& method, const std::string& url,
                const std::string& token, std::optional<std::string> body,
                std::string* got = nullptr, const Context& ctx = live()) {
  const ReplyDecoder keep = [got](std::string_view b) {
    *got = std::string(b);
    return Error();
  };
  return callRaw(ctx, method, url, token, std::move(body),
                 got ? &keep : nullptr);
}

TEST(Http, SendsNoHeadersOfItsOwnBesidesTheToken) {
  LoopbackServer srv([](const std::string&) { return reply(200, "{}"); });
  ASSERT_FALSE(
      send("POST", srv.url("/v1/login"), "", std::string("{\"a\":1}")).err);
  ASSERT_FALSE(
      send("GET", srv.url("/v1/versions?after=x%2B"), "tok", std::nullopt).err);
  const std::string big(5000,
                        'x');  // large enough for libcurl to want 100-continue
  ASSERT_FALSE(send("PUT", srv.url("/v1/versions"), "tok", big).err);
  const std::vector<std::string> reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 3u);

  EXPECT_TRUE(reqs[0].starts_with("POST /v1/login HTTP/1.1\r\n"));
  // Ending on Content-Length, the blank line and the 7 body bytes shows that no header follows the
  // length and that the body is sent unaltered.
  EXPECT_TRUE(reqs[0].ends_with("\r\nContent-Length: 7\r\n\r\n{\"a\":1}"))
      << reqs[0];
  EXPECT_FALSE(hasHeader(reqs[0], "Authorization"));
  EXPECT_TRUE(reqs[1].starts_with("GET /v1/versions?after=x%2B HTTP/1.1\r\n"));
  EXPECT_TRUE(hasHeader(reqs[1], "Authorization"));
  EXPECT_NE(reqs[1].find("\r\nAuthorization: Bearer tok\r\n"),
            std::string::npos);
  EXPECT_FALSE(hasHeader(reqs[1], "Content-Length"));
  EXPECT_TRUE(reqs[2].starts_with("PUT /v1/versions HTTP/1.1\r\n"));
  // The body follows the blank line directly, without chunk framing.
  EXPECT_TRUE(reqs[2].ends_with("\r\n\r\n" + big));
  EXPECT_NE(reqs[2].find("\r\nContent-Length: 5000\r\n"), std::string::npos);
  // libcurl can add several of these by itself, such as Accept, a form Content-Type for a POST, or
  // Expect for a large body, so their absence shows that the client suppresses them.
  for (const std::string& r : reqs) {
    for (const char* h :
         {"Content-Type", "Accept", "Expect", "Cookie", "Transfer-Encoding"}) {
      EXPECT_FALSE(hasHeader(r, h)) << h << " in " << r;
    }
  }
}

TEST(Http, SendsTheCallersHeadersAndRefusesLineBreaksInThem) {
  LoopbackServer srv([](const std::string&) { return reply(200, "ok"); });
  HttpRequest req;
  req.method = "GET";
  req.url = srv.url("/range/ABCDE");
  req.headers = {{"Add-Padding", "true"}};
  const Context ctx = live();
  Result<HttpResponse> got = ctx.http->Do(ctx, req);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->body, "ok");
  // The cases are a line break in the value, a line break in the name, an empty name and a colon
  // in the name.
  for (const auto& bad : std::vector<std::pair<std::string, std::string>>{
           {"X", "a\r\nInjected: 1"}, {"X\n", "a"}, {"", "a"}, {"X:", "a"}}) {
    req.headers = {bad};
    Result<HttpResponse> refused = ctx.http->Do(ctx, req);
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().message().starts_with("Get \"" + req.url +
                                                      "\": malformed header"))
        << refused.error().message();
  }
  const std::vector<std::string> reqs = srv.requests();
  // Only the first, well-formed request arrived; the four refused ones failed before anything was
  // sent.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_NE(reqs[0].find("\r\nAdd-Padding: true\r\n"), std::string::npos);
  EXPECT_FALSE(hasHeader(reqs[0], "Authorization"));
}

TEST(Http, RefusalWithEmptyBodyEndsWithTheStatusAndASpace) {
  LoopbackServer srv([](const std::string&) { return reply(401, ""); });
  const std::string url = srv.url("/v1/login");
  CallResult r = send("POST", url, "", std::string("{}"));
  EXPECT_EQ(r.status, 401);
  // The method in full capitals marks an answer from the server, while a transport failure is
  // worded "Post" with the URL in quotes. The reply text would follow the space.
  EXPECT_EQ(r.err.message(), "POST " + url + ": 401 ");
}

TEST(Http, UnreachableServerGivesTheTransportForm) {
  const std::string url =
      "http://127.0.0.1:" + std::to_string(closedPort()) + "/v1/login";
  CallResult r = send("POST", url, "", std::string("{}"));
  // Status 0 means that no reply was obtained; the cause in the message is libcurl's own wording.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err.message(),
            "Post \"" + url + "\": Couldn't connect to server");
}

TEST(Http, DeadlineEndsAHungExchange) {
  LoopbackServer srv([](const std::string&) { return LoopbackServer::kHang; });
  const std::string url = srv.url("/v1/versions");
  const auto start = Clock::now();
  CallResult r = send("GET", url, "t", std::nullopt, nullptr,
                      live(std::chrono::milliseconds(300)));
  const auto took = Clock::now() - start;
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err.message(), "Get \"" + url + "\": context deadline exceeded");
  // The lower bound shows that the client really waited for the reply, with some slack below 300
  // ms; the upper one shows that the deadline, not a longer limit, ended the wait.
  EXPECT_GE(took, std::chrono::milliseconds(250));
  EXPECT_LT(took, std::chrono::seconds(3));

  // Also when it cuts a reply whose headers had arrived: the part read is
  // not decoded.
  LoopbackServer half([](const std::string&) {
    // The headers promise 100 bytes but only 7 follow, so the client is stopped in the middle of
    // the body.
    return "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n[{\"n\":1" +
           std::string(LoopbackServer::kHang);
  });
  std::vector<Version> pulled;
  r = call(live(std::chrono::milliseconds(300)), "GET",
           half.url("/v1/versions"), "t", std::nullopt, &pulled);
  // The 200 that had already arrived is given up: a deadline hit during the body counts as a
  // transport failure.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err.message(), "Get \"" + half.url("/v1/versions") +
                                 "\": context deadline exceeded");

  // A deadline that has passed already sends nothing.
  const size_t before = srv.requests().size();
  r = send("GET", url, "t", std::nullopt, nullptr,
           live(std::chrono::milliseconds(-1)));
  EXPECT_EQ(r.err.message(), "Get \"" + url + "\": context deadline exceeded");
  EXPECT_EQ(srv.requests().size(), before);
}

TEST(Http, PlainHttpToAnotherHostIsNamedOncePerClient) {
  testing::WarningCapture warnings;
  HttpClientOptions options;
  options.warn = warnings.sink();
  // Two runs of a program, each with its client. The deadline has passed
  // already, so nothing is sent anywhere.
  for (int run = 0; run < 2; ++run) {
    const std::shared_ptr<HttpClient> client = NewHttpClient(options);
    Context ctx = Context::WithTimeout(std::chrono::milliseconds(-1));
    ctx.http = client.get();
    // The loopback address, localhost and the https URL give no warning. Of the two remaining
    // plain http hosts only the first is named, so each client adds one line and two clients give
    // two. The order of the list therefore decides which host the warning shows.
    for (const std::string url :
         {"http://127.0.0.1:9/v1/login", "http://localhost:9/v1/login",
          "https://192.0.2.1:9/v1/login", "http://192.0.2.1:9/v1/login",
          "http://192.0.2.7/v1/login"}) {
      SCOPED_TRACE(url);
      EXPECT_EQ(
          send("POST", url, "", std::string("{}"), nullptr, ctx).err.message(),
          "Post \"" + url + "\": context deadline exceeded");
    }
  }
  EXPECT_EQ(warnings.lines(),
            std::vector<std::string>(2,
                                     "the server http://192.0.2.1:9 is "
                                     "plain http: the auth key travels "
                                     "unencrypted"));
}

// A caller whose own client gave up ends the wait at once, deadline or
// none: the flag is set only once the server holds the request.
TEST(Http, CancellationEndsAHungExchange) {
  // Declared before the server, so it is destroyed after the server's thread, which writes to it,
  // has been joined.
  std::atomic<bool> cancelled{false};
  LoopbackServer srv([&cancelled](const std::string&) {
    cancelled = true;
    return LoopbackServer::kHang;
  });
  const std::string url = srv.url("/v1/versions");
  // No deadline is set, so the flag is what should end the wait here.
  Context ctx = live();
  ctx.cancelled = &cancelled;
  CallResult r = send("GET", url, "t", std::nullopt, nullptr, ctx);
  EXPECT_EQ(r.status, 0);
  // Cancellation is reported in the same words as a passed deadline, so the text does not tell the
  // two apart.
  EXPECT_EQ(r.err.message(), "Get \"" + url + "\": context deadline exceeded");
  // Once cancelled, nothing more is sent.
  const size_t before = srv.requests().size();
  r = send("GET", url, "t", std::nullopt, nullptr, ctx);
  EXPECT_EQ(r.err.message(), "Get \"" + url + "\": context deadline exceeded");
  EXPECT_EQ(srv.requests().size(), before);
}

TEST(Http, ReplyIsReadUpTo64MiB) {
  // One body exactly at the limit and one a single byte over it: both must succeed with the same
  // number of bytes, the extra byte being left out without an error.
  for (const size_t size : {kMaxReplyBytes, kMaxReplyBytes + 1}) {
    SCOPED_TRACE(size);
    LoopbackServer srv([size](const std::string&) {
      return reply(200, std::string(size, 'a'));
    });
    size_t got = 0;
    // Only the size is taken from the view, which saves a second copy of the 64 MiB body.
    const ReplyDecoder measure = [&got](std::string_view b) {
      got = b.size();
      return Error();
    };
    CallResult r = callRaw(live(), "GET", srv.url("/v1/versions"), "",
                           std::nullopt, &measure);
    EXPECT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(got, kMaxReplyBytes);
  }
}

TEST(Http, BodyCutShortCountsAsTheBody) {
  // Written out by hand because reply() would compute a matching length. Here 100 bytes are
  // announced, 9 are sent and the server closes the connection.
  LoopbackServer srv([](const std::string&) {
    return std::string(
        "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: "
        "close\r\n\r\n{\"time\":3");
  });
  std::string got;
  CallResult r =
      send("GET", srv.url("/v1/prelogin?email=x"), "", std::nullopt, &got);
  EXPECT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(got, "{\"time\":3");
  // Decoded into a record it fails as JSON, not as a transport error.
  KDF kdf;
  r = call(live(), "GET", srv.url("/v1/prelogin?email=x"), "", std::nullopt,
           &kdf);
  // The status survives because the reply itself counts as received; only the decoding failed, so
  // the message lacks the "Get " of a transport error.
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.err);
  EXPECT_FALSE(r.err.message().starts_with("Get "));
}

TEST(Http, FollowsRedirectsUpToALimit) {
  LoopbackServer srv([](const std::string& req) {
    // The space after the path keeps this from matching a longer path that begins the same way.
    if (req.starts_with("GET /a "))
      return reply(302, "", true, "Location: /b\r\n");
    if (req.starts_with("GET /b ")) return reply(200, "{\"time\":7}");
    return reply(302, "", true, "Location: /loop\r\n");
  });
  KDF kdf;
  CallResult r = call(live(), "GET", srv.url("/a"), "", std::nullopt, &kdf);
  ASSERT_FALSE(r.err) << r.err.message();
  // The value comes from /b, so the body of the final reply is decoded and not that of the 302.
  EXPECT_EQ(kdf.Time, 7u);

  r = send("GET", srv.url("/loop"), "", std::nullopt);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err.message(),
            "Get \"" + srv.url("/loop") + "\": stopped after 10 redirects");
  // The first chain takes 2 requests, /a and /b. The loop takes 11: the original and ten followed
  // redirects, after which the next 302 is not followed.
  EXPECT_EQ(srv.requests().size(), 2u + 11u);
}

TEST(Http, RedirectsAreRebuiltByTheirStatus) {
  // A redirect to another port is refused: nothing is sent there.
  LoopbackServer other([](const std::string&) { return reply(200, "{}"); });
  // The port of the other server makes it a different origin although the host is the same. The
  // 304 carries a Location too, to show that the header alone does not make a redirect.
  LoopbackServer srv([&other](const std::string& req) {
    if (req.starts_with("POST /see-other "))
      return reply(303, "", true, "Location: /done\r\n");
    if (req.starts_with("PUT /temporary "))
      return reply(307, "", true, "Location: /done\r\n");
    if (req.starts_with("POST /away "))
      return reply(308, "", true, "Location: " + other.url("/there") + "\r\n");
    if (req.starts_with("POST /not-modified "))
      return reply(304, "", true, "Location: /done\r\n");
    return reply(200, "{}");
  });
  const std::string body = "{\"authKey\":\"x\"}";
  ASSERT_FALSE(send("POST", srv.url("/see-other"), "t", body).err);
  ASSERT_FALSE(send("PUT", srv.url("/temporary"), "t", body).err);
  CallResult away = send("POST", srv.url("/away"), "t", body);
  EXPECT_EQ(away.status, 0);
  EXPECT_EQ(away.err.message(), "Post \"" + srv.url("/away") +
                                    "\": refusing redirect from " +
                                    srv.url("/away") + " to " +
                                    other.url("/there"));
  CallResult r = send("POST", srv.url("/not-modified"), "t", body);
  EXPECT_EQ(r.status, 304);
  EXPECT_EQ(r.err.message(), "POST " + srv.url("/not-modified") + ": 304 ");

  const std::vector<std::string> reqs = srv.requests();
  // In order: POST /see-other, GET /done, PUT /temporary, PUT /done, POST /away, POST
  // /not-modified. The indexes below rely on this sequence.
  ASSERT_EQ(reqs.size(), 6u);
  // A 303 turns the POST into a GET without a body; the token still goes along because the target
  // is on the same server.
  EXPECT_TRUE(reqs[1].starts_with("GET /done HTTP/1.1\r\n")) << reqs[1];
  EXPECT_FALSE(hasHeader(reqs[1], "Content-Length"));
  EXPECT_TRUE(hasHeader(reqs[1], "Authorization"));
  // A 307 keeps both the method and the body.
  EXPECT_TRUE(reqs[3].starts_with("PUT /done HTTP/1.1\r\n")) << reqs[3];
  EXPECT_TRUE(reqs[3].ends_with("\r\n\r\n" + body));
  EXPECT_TRUE(reqs[5].starts_with("POST /not-modified ")) << reqs[5];
  EXPECT_TRUE(other.requests().empty());
}

// A change the server may have carried out must not be sent a second time
// just because its reply never came.
TEST(Http, LostReplyOnAReusedConnectionIsNotSentAgain) {
  // The first reply leaves the connection open, so the second request travels on a reused
  // connection, which the server then closes without an answer. libcurl would normally retry in
  // that situation.
  std::atomic<int> seen{0};
  LoopbackServer srv([&seen](const std::string&) {
    return ++seen == 1 ? reply(200, "{}", false)
                       : std::string(LoopbackServer::kDrop);
  });
  ASSERT_FALSE(send("POST", srv.url("/v1/login"), "", std::string("{}")).err);
  const std::string url = srv.url("/v1/password");
  CallResult r = send("POST", url, "t", std::string("{\"authKey\":\"n\"}"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err.message(), "Post \"" + url +
                                 "\": Server returned nothing (no headers, "
                                 "no data)");
  // One login and one password change; a resend would make it three.
  EXPECT_EQ(srv.requests().size(), 2u);
}

TEST(Http, PathIsSentAsWritten) {
  LoopbackServer srv([](const std::string&) { return reply(200, "{}"); });
  ASSERT_FALSE(
      send("POST", srv.url("/a/../b/./v1/login"), "", std::string("{}")).err);
  // libcurl by default removes "." and ".." segments from a path, so finding them in the request
  // line shows that this is turned off.
  EXPECT_TRUE(
      srv.requests().at(0).starts_with("POST /a/../b/./v1/login HTTP/1.1"))
      << srv.requests().at(0);
}

TEST(Http, ReusesTheConnection) {
  // The false keeps "Connection: close" out of the reply, without which the server would end the
  // connection after each request.
  LoopbackServer srv(
      [](const std::string&) { return reply(200, "[]", false); });
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(send("GET", srv.url("/v1/versions"), "t", std::nullopt).err);
  }
  // Three requests over one accepted connection. This depends on live() handing out the same
  // client each time.
  EXPECT_EQ(srv.accepted(), 1);
}

TEST(Http, MissingLibcurlIsNamedWhenItIsNeeded) {
  // The system's library has every function the client calls.
  Result<const CurlApi*> found = LoadCurl();
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_NE((*found)->curl_easy_perform, nullptr);
  // If even an invented library name loads, the functions were found in the program itself, and
  // the missing-library case cannot be produced.
  if (LoadCurl("libks-absent-curl.so.4").ok()) {
    GTEST_SKIP() << "libcurl is linked into the program here";
  }
  Result<const CurlApi*> api = LoadCurl("libks-absent-curl.so.4");
  // Only the part up to the last colon is compared; the reason after it is left open.
  EXPECT_TRUE(api.error().message().starts_with(
      "libcurl is needed to reach the server but libks-absent-curl.so.4: "))
      << api.error().message();
}

TEST(Http, RefusesUrlsItCannotUse) {
  CallResult r = send("GET", "ftp://host/v1/x", "", std::nullopt);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err.message(),
            "Get \"ftp://host/v1/x\": unsupported protocol scheme \"ftp\"");
  // Without a scheme only the start of the message is checked, not the cause that follows.
  r = send("GET", "host.example/v1/x", "", std::nullopt);
  EXPECT_TRUE(r.err.message().starts_with("Get \"host.example/v1/x\": "))
      << r.err.message();

  // Joining with an empty server fails at the prelogin and writes nothing.
  testing::TempDir dir;
  VaultAndError j =
      Join(live(), dir.file("vault.json"), "", "me@example.com", "master");
  EXPECT_TRUE(j.err.message().starts_with(
      "Get \"/v1/prelogin?email=me%40example.com\": "))
      << j.err.message();
  // The failure must come before the vault file is created, so a failed join leaves nothing
  // behind.
  EXPECT_FALSE(std::filesystem::exists(dir.file("vault.json")));
}

}  // namespace
}  // namespace vault
