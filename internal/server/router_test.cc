// The route table's dispatch: which endpoint a request line reaches, and
// what the table itself answers (404, 405, 413) before any endpoint runs.
#include "internal/server/router.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/server/store/testutil.h"

namespace server {
namespace {

TEST(RequestPath, CollapsesLeadingSlashesOnly) {
  struct Case {
    const char* target;
    const char* want;
  };
  for (const Case& c : {
           Case{"/v1/login", "/v1/login"},
           Case{"//v1/login", "/v1/login"},
           Case{"////healthz?next=//x", "/healthz"},
           Case{"/v1//login", "/v1//login"},
           Case{"/v1/login/", "/v1/login/"},
           Case{"/a?b?c", "/a"},
           Case{"v1/login", "v1/login"},
           Case{"/", "/"},
           Case{"//", "/"},
           Case{"?q", ""},
           Case{"", ""},
       }) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(RequestPath(c.target), c.want);
  }
}

class RouterTest : public testing::Test {
 protected:
  void SetUp() override {
    auto s = OpenStore("sqlite::memory:", OpenMode::kServe);
    ASSERT_TRUE(s.ok()) << s.error().message();
    store_ = std::move(*s);
    router_ = std::make_unique<Router>(Context{*store_, Options{}});
  }

  Router::Handled handle(std::string method, std::string_view target,
                         std::string body = "") {
    Request r;
    r.method = std::move(method);
    r.body = std::move(body);
    r.clientAddress = "192.0.2.1";
    return router_->Handle(target, std::move(r));
  }

  std::unique_ptr<Store> store_;
  std::unique_ptr<Router> router_;
};

TEST_F(RouterTest, MethodAndPathPickTheRoute) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* route;  // the label in logs and metrics
    const char* allow;  // the Allow header of a 405, else empty
  };
  const Case cases[] = {
      {"GET", "/healthz", 200, "/healthz", ""},
      {"GET", "//healthz", 200, "/healthz", ""},
      {"GET", "/v1/prelogin?email=a%40b", 200, "/v1/prelogin", ""},
      {"GET", "///v1/prelogin?email=a%40b", 200, "/v1/prelogin", ""},
      // The query reaches the endpoint apart from the path.
      {"GET", "/v1/prelogin", 400, "/v1/prelogin", ""},
      {"GET", "/v1/versions", 401, "/v1/versions", ""},
      {"PUT", "/v1/versions?x=1", 401, "/v1/versions", ""},
      {"POST", "/v1/versions/batch", 401, "/v1/versions/batch", ""},
      {"POST", "/v1/login", 400, "/v1/login", ""},
      // Methods and paths match exactly.
      {"DELETE", "/v1/versions", 405, "other", "GET, PUT"},
      {"GET", "/v1/versions/batch", 405, "other", "POST"},
      {"POST", "/v1/prelogin", 405, "other", "GET"},
      {"GET", "/v1/login?next=/", 405, "other", "POST"},
      {"HEAD", "/healthz", 405, "other", "GET"},
      {"get", "/healthz", 405, "other", "GET"},
      {"GET", "/v1//versions", 404, "other", ""},
      {"GET", "/V1/login", 404, "other", ""},
      {"GET", "/healthz/", 404, "other", ""},
      {"GET", "/v1", 404, "other", ""},
      {"GET", "/", 404, "other", ""},
      {"GET", "", 404, "other", ""},
      {"POST", "/nowhere", 404, "other", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Router::Handled h = handle(c.method, c.target);
    EXPECT_EQ(h.reply.status, c.status) << h.reply.body;
    EXPECT_EQ(h.route, c.route);
    if (c.status == 404) {
      EXPECT_EQ(h.reply.body, "no such endpoint");
    }
    if (c.status == 405) {
      EXPECT_EQ(h.reply.body, "method not allowed");
    }
    std::string allow;
    for (const auto& [name, value] : h.reply.headers) {
      if (name == "Allow") allow = value;
    }
    EXPECT_EQ(allow, c.allow);
  }
}

// The limits and token needs come from the request line alone, for the
// HTTP layer to act on before it reads a body.
TEST_F(RouterTest, LimitsAndTokensFromTheRequestLine) {
  struct Case {
    const char* method;
    const char* target;
    size_t limit;
    bool token;
  };
  const Case cases[] = {
      {"PUT", "/v1/versions", 2u << 20, true},
      {"GET", "/v1/versions?after=x", 64u << 10, true},
      {"POST", "//v1/versions/batch?x", 64u << 20, true},
      {"POST", "/v1/register", 64u << 10, false},
      {"POST", "/v1/login", 64u << 10, false},
      {"POST", "/v1/password", 64u << 10, false},
      {"GET", "/metrics", 64u << 10, false},
      // Unmatched lines get the smallest limit and no token check.
      {"DELETE", "/v1/versions", 64u << 10, false},
      {"PUT", "/v1/versions/batch", 64u << 10, false},
      {"GET", "/nowhere", 64u << 10, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    EXPECT_EQ(router_->BodyLimit(c.method, c.target), c.limit);
    EXPECT_EQ(router_->NeedsToken(c.method, c.target), c.token);
  }
}

// A body over the route's limit is refused before anything else is looked
// at, the token included; one at the limit goes on to the token check.
TEST_F(RouterTest, BodyLimitComesBeforeTheToken) {
  struct Case {
    const char* method;
    const char* target;
    size_t size;
    int status;
  };
  const Case cases[] = {
      {"PUT", "/v1/versions", (2u << 20) + 1, 413},
      {"PUT", "/v1/versions", 2u << 20, 401},
      {"GET", "/v1/versions", (64u << 10) + 1, 413},
      {"POST", "/v1/login", (64u << 10) + 1, 413},
      {"POST", "/v1/login", 64u << 10, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.size));
    Router::Handled h = handle(c.method, c.target, std::string(c.size, ' '));
    EXPECT_EQ(h.reply.status, c.status) << h.reply.body;
    EXPECT_EQ(h.route, RequestPath(c.target));
  }
}

}  // namespace
}  // namespace server
