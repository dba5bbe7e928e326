// The HTTP layer over real sockets on 127.0.0.1: what it reads before a
// request's body, and the caps on bodies and connections.
#include "internal/server/http_server.h"

#include <gtest/gtest.h>

#include <charconv>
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

TEST_F(HttpServerTest, ConnectionsBeyondTheCapWaitForOneToClose) {
  ListenOptions o;
  o.maxConnections = 2;
  serve(o);
  const std::string healthz = request("GET", "/healthz", "", false);
  auto first = std::make_unique<TestClient>(port_);
  TestClient second(port_);
  for (TestClient* c : {first.get(), &second}) {
    ASSERT_TRUE(c->Send(healthz));
    ASSERT_EQ(StatusOf(c->Head()), 200);
  }
  // The system completes the third connection, but the server leaves it
  // in the listen queue while two are open.
  TestClient third(port_);
  ASSERT_TRUE(third.connected());
  ASSERT_TRUE(third.Send(healthz));
  EXPECT_FALSE(third.Readable(300));
  first.reset();
  EXPECT_EQ(StatusOf(third.Head()), 200);
}

}  // namespace
}  // namespace server
