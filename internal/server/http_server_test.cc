// The HTTP layer over real sockets on 127.0.0.1: what it reads before a
// request's body, and the caps on bodies and connections.
#include "internal/server/http_server.h"

#include <gtest/gtest.h>

#include <charconv>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/server/router.h"
#include "internal/server/store/store.h"
#include "internal/server/testutil.h"

namespace server {
namespace {

class HttpServerTest : public testing::Test {
 protected:
  void SetUp() override {
    auto s = OpenStore("sqlite::memory:", OpenMode::kServe);
    ASSERT_TRUE(s.ok()) << s.error().message();
    store_ = std::move(*s);
    router_ = std::make_unique<Router>(Context{*store_, Options{true}});
    token_ = TestToken(*router_, "me@example.com");
    ASSERT_FALSE(token_.empty());
  }
  void TearDown() override {
    if (http_ == nullptr) return;
    http_->Stop();
    serving_.join();
  }

  void serve(ListenOptions o) {
    o.host = "127.0.0.1";
    o.ioThreads = 2;
    o.handlerThreads = 4;
    auto h = HttpServer::Listen(*router_, o, [](std::string_view) {});
    ASSERT_TRUE(h.ok()) << h.error().message();
    http_ = std::move(*h);
    const std::string url = http_->Url();
    std::from_chars(url.data() + url.rfind(':') + 1, url.data() + url.size(),
                    port_);
    serving_ = std::thread([this] { IgnoreError(http_->Run()); });
  }

  // A request's head, with the test account's token unless told otherwise.
  std::string request(std::string_view method, std::string_view path,
                      std::string_view more, bool withToken = true) {
    std::string r = std::string(method) + " " + std::string(path) +
                    " HTTP/1.1\r\nHost: x\r\n";
    if (withToken) r += "Authorization: Bearer " + token_ + "\r\n";
    return r + std::string(more) + "\r\n";
  }

  std::unique_ptr<Store> store_;
  std::unique_ptr<Router> router_;
  std::string token_;
  std::unique_ptr<HttpServer> http_;
  std::thread serving_;
  uint16_t port_ = 0;
};

TEST_F(HttpServerTest, TokenIsCheckedBeforeTheBodyIsAskedFor) {
  serve({});
  const std::string expect =
      "Content-Length: 2097152\r\n"
      "Expect: 100-continue\r\n";
  for (const bool withToken : {false, true}) {
    SCOPED_TRACE(withToken);
    TestClient client(port_);
    ASSERT_TRUE(
        client.Send(request("PUT", "/v1/versions", expect, withToken)));
    const std::string head = client.Head();
    if (!withToken) {
      EXPECT_EQ(StatusOf(head), 401);
      EXPECT_EQ(client.Body(head), "missing bearer token");
      EXPECT_TRUE(client.Ended());
      continue;
    }
    ASSERT_EQ(StatusOf(head), 100);
    ASSERT_TRUE(client.Send(std::string(2u << 20, ' ')));
    EXPECT_EQ(StatusOf(client.Head()), 400);
  }
}

TEST_F(HttpServerTest, BodiesShareOneBudget) {
  ListenOptions o;
  o.bodyBudget = 3u << 20;
  o.bodyShare = o.bodyBudget;
  serve(o);
  auto declared = [&](std::string_view length) {
    return request("PUT", "/v1/versions",
                   "Expect: 100-continue\r\n" + std::string(length) + "\r\n");
  };
  // Each request holds its body's room until answered (100: the body is
  // asked for); a chunked body holds its route's whole limit (2 MiB).
  struct Case {
    std::string head;
    int status;
  };
  const Case cases[] = {
      {declared("Content-Length: 2097152"), 100},
      {declared("Content-Length: 1048577"), 503},
      {declared("Transfer-Encoding: chunked"), 503},
      {request("GET", "/healthz", ""), 200},
      {declared("Content-Length: 1048576"), 100},
      {request("POST", "/v1/login", "Content-Length: 1\r\n", false), 503},
  };
  std::vector<std::unique_ptr<TestClient>> held;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    auto client = std::make_unique<TestClient>(port_);
    ASSERT_TRUE(client->Send(c.head));
    const std::string head = client->Head();
    ASSERT_EQ(StatusOf(head), c.status);
    if (c.status == 100) {
      held.push_back(std::move(client));
    } else if (c.status == 503) {
      EXPECT_NE(head.find("Retry-After: 1\r\n"), std::string::npos);
      EXPECT_EQ(client->Body(head), "the server is busy; try again later");
      EXPECT_TRUE(client->Ended());
    }
  }
  // An answered body gives its room back.
  ASSERT_TRUE(held[0]->Send(std::string(2u << 20, ' ')));
  EXPECT_EQ(StatusOf(held[0]->Head()), 400);
  TestClient again(port_);
  ASSERT_TRUE(again.Send(declared("Content-Length: 2097152")));
  EXPECT_EQ(StatusOf(again.Head()), 100);
}

// A batch's body is read as it arrives: one that goes wrong early is
// refused there, without waiting for (or holding) the rest.
TEST_F(HttpServerTest, BatchBodyIsJudgedAsItArrives) {
  serve({});
  struct Case {
    std::string start;
    std::string text;
  };
  for (const Case& c :
       {Case{"{\"a\":", "a batch must be a JSON array of versions"},
        Case{"[{\"entryId\":}", "malformed batch: "}}) {
    SCOPED_TRACE(c.start);
    TestClient client(port_);
    ASSERT_TRUE(client.Send(
        request("POST", "/v1/versions/batch", "Content-Length: 10485760\r\n") +
        c.start));
    const std::string head = client.Head();
    EXPECT_EQ(StatusOf(head), 400);
    EXPECT_EQ(client.Body(head).substr(0, c.text.size()), c.text);
  }
}

// Starts a login whose body has not all arrived: once its head is read
// (the server asks for the body), a busy connection, which never gives way.
testing::AssertionResult startBusyLogin(TestClient& c) {
  if (!c.Send("POST /v1/login HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n"
              "Expect: 100-continue\r\n\r\n{")) {
    return testing::AssertionFailure() << "not sent";
  }
  const int status = StatusOf(c.Head());
  if (status != 100) return testing::AssertionFailure() << status;
  return testing::AssertionSuccess();
}

TEST_F(HttpServerTest, ConnectionsBeyondTheCapWaitForABusyOneToClose) {
  ListenOptions o;
  o.maxConnections = 2;
  serve(o);
  auto first = std::make_unique<TestClient>(port_);
  TestClient second(port_);
  for (TestClient* c : {first.get(), &second}) {
    ASSERT_TRUE(startBusyLogin(*c));
  }
  TestClient probe(port_, "127.0.0.2");
  // The system completes the third connection, but the server leaves it
  // in the listen queue while two are open.
  ASSERT_TRUE(probe.connected());
  ASSERT_TRUE(probe.Send(request("GET", "/healthz", "", false)));
  EXPECT_FALSE(probe.Readable(300));
  first.reset();
  EXPECT_EQ(StatusOf(probe.Head()), 200);
}

// Connections that wait for a request give way to new ones: at the cap,
// and at an address's own limit. A new client is served at once either
// way, while busy connections are left alone.
TEST_F(HttpServerTest, IdleConnectionsGiveWayToNewOnes) {
  ListenOptions o;
  o.maxConnections = 8;
  o.maxPerAddress = 4;
  serve(o);
  const std::string healthz = request("GET", "/healthz", "", false);
  TestClient busy(port_, "127.0.0.2");
  ASSERT_TRUE(startBusyLogin(busy));
  // Silent connections, many more than either limit, from two addresses.
  std::vector<std::unique_ptr<TestClient>> silent;
  for (int i = 0; i < 40; ++i) {
    silent.push_back(std::make_unique<TestClient>(
        port_, i % 4 == 0 ? "127.0.0.3" : "127.0.0.2"));
    ASSERT_TRUE(silent.back()->connected());
  }
  for (const char* from : {"127.0.0.1", "127.0.0.2", "127.0.0.3"}) {
    SCOPED_TRACE(from);
    TestClient client(port_, from);
    ASSERT_TRUE(client.Send(healthz));
    ASSERT_TRUE(client.Readable(5000));
    EXPECT_EQ(StatusOf(client.Head()), 200);
  }
  // The busy one got its answer when its body came.
  ASSERT_TRUE(busy.Send("\"x\":1234}"));
  EXPECT_EQ(StatusOf(busy.Head()), 401);
  // The silent ones that gave way were closed; the last few are waiting.
  int ended = 0;
  for (auto& c : silent) ended += c->Readable(0) && c->Ended();
  EXPECT_GE(ended, 40 - 8);
}

// The head of a request must arrive in time; a body must keep arriving at
// the minimum rate, or it is dropped and its room in the budget freed.
TEST_F(HttpServerTest, SilentHeadsAndStalledBodiesAreDropped) {
  ListenOptions o;
  o.headerTimeout = std::chrono::milliseconds(300);
  o.bodyGrace = std::chrono::milliseconds(300);
  o.minBodyRate = 1u << 20;
  o.bodyBudget = 4u << 20;
  o.bodyShare = 2u << 20;
  serve(o);
  TestClient silent(port_);
  TestClient halfHead(port_);
  ASSERT_TRUE(halfHead.Send("GET /healthz HTTP/1.1\r\n"));
  const std::string twoMiB = request("PUT", "/v1/versions",
                                     "Content-Length: 2097152\r\n"
                                     "Expect: 100-continue\r\n");
  TestClient stalled(port_, "127.0.0.2");
  ASSERT_TRUE(stalled.Send(twoMiB));
  ASSERT_EQ(StatusOf(stalled.Head()), 100);
  // The address holds its share, so its next body waits for that room.
  TestClient next(port_, "127.0.0.2");
  ASSERT_TRUE(next.Send(twoMiB));
  ASSERT_EQ(StatusOf(next.Head()), 503);
  ASSERT_TRUE(stalled.Send(std::string(1000, ' ')));
  for (TestClient* c : {&silent, &halfHead, &stalled}) {
    ASSERT_TRUE(c->Readable(5000));
    EXPECT_TRUE(c->Ended());
  }
  TestClient again(port_, "127.0.0.2");
  ASSERT_TRUE(again.Send(twoMiB));
  EXPECT_EQ(StatusOf(again.Head()), 100);
}

}  // namespace
}  // namespace server
