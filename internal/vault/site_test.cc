#include "internal/vault/site.h"

#include <gtest/gtest.h>

namespace vault {
namespace {

TEST(ParseOrigin, Cases) {
  struct Case {
    const char* in;
    const char* scheme;  // nullptr: an error
    const char* host;
    int port;
  };
  for (const Case& c : {
           Case{"https://github.com", "https", "github.com", 443},
           Case{"HTTP://GitHub.com.:8080/", "http", "github.com", 8080},
           Case{"http://127.0.0.1:41999", "http", "127.0.0.1", 41999},
           Case{"https://[0:0::1]:8443", "https", "[::1]", 8443},
           Case{"https://bücher.example", "https", "bücher.example", 443},
           Case{"null", nullptr, nullptr, 0},
           Case{"chrome-extension://abcdef", nullptr, nullptr, 0},
           Case{"file:///etc/passwd", nullptr, nullptr, 0},
           Case{"https://github.com/login", nullptr, nullptr, 0},
           Case{"https://user@github.com", nullptr, nullptr, 0},
           Case{"https://github.com?x", nullptr, nullptr, 0},
           Case{"https://", nullptr, nullptr, 0},
           Case{"https://a..b", nullptr, nullptr, 0},
           Case{"https://git hub.com", nullptr, nullptr, 0},
           Case{"https://github.com:0", nullptr, nullptr, 0},
           Case{"https://github.com:65536", nullptr, nullptr, 0},
           Case{"https://github.com:80x", nullptr, nullptr, 0},
           Case{"https://[::1", nullptr, nullptr, 0},
           Case{"https://[zz::1]", nullptr, nullptr, 0},
       }) {
    SCOPED_TRACE(c.in);
    Result<Origin> got = ParseOrigin(c.in);
    ASSERT_EQ(got.ok(), c.scheme != nullptr);
    if (!got.ok()) continue;
    EXPECT_EQ(got->scheme, c.scheme);
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->port, c.port);
  }
}

TEST(MatchSite, Cases) {
  constexpr SiteMatch kNone = SiteMatch::kNone;
  constexpr SiteMatch kSite = SiteMatch::kSameSite;
  constexpr SiteMatch kHost = SiteMatch::kSameHost;
  struct Case {
    const char* page;
    const char* url;
    SiteMatch want;
  };
  for (const Case& c : {
           // The same host, however the URL spells it.
           Case{"https://github.com", "https://github.com", kHost},
           Case{"https://github.com", "https://GitHub.com./login?next=/",
                kHost},
           Case{"https://github.com", "  github.com/login ", kHost},
           Case{"https://github.com", "https://me:pw@github.com", kHost},
           Case{"https://github.com:8443", "github.com:8443", kHost},
           // The same registrable domain.
           Case{"https://github.com", "https://gist.github.com", kSite},
           Case{"https://www.github.com", "github.com", kSite},
           Case{"https://github.com", "https://github.com:8443", kSite},
           Case{"https://login.example.co.uk", "www.example.co.uk", kSite},
           // Look-alikes and suffixes.
           Case{"https://github.com", "https://github.com.evil.example", kNone},
           Case{"https://github.com.evil.example", "github.com", kNone},
           Case{"https://github.com", "evilgithub.com", kNone},
           Case{"https://evilgithub.com", "github.com", kNone},
           Case{"https://example.co.uk", "https://other.co.uk", kNone},
           Case{"https://example.co.uk", "co.uk", kNone},
           Case{"https://co.uk", "https://example.co.uk", kNone},
           Case{"https://alice.github.io", "https://bob.github.io", kNone},
           // The list's wildcards and exceptions, and its international
           // suffixes in either spelling.
           Case{"https://a.b.ck", "https://c.b.ck", kNone},
           Case{"https://www.ck", "https://a.www.ck", kSite},
           Case{"https://a.xn--55qx5d.cn", "https://b.xn--55qx5d.cn", kNone},
           Case{"https://a.\u516c\u53f8.cn", "https://b.\u516c\u53f8.cn",
                kNone},
           Case{"https://x.a.xn--55qx5d.cn", "https://a.xn--55qx5d.cn", kSite},
           // Schemes: never from https to a page in clear.
           Case{"http://github.com", "http://github.com/login", kHost},
           Case{"http://github.com", "https://github.com", kNone},
           Case{"http://github.com", "github.com", kNone},
           Case{"https://github.com", "http://github.com", kNone},
           Case{"https://github.com", "ftp://github.com", kNone},
           Case{"https://github.com", "androidapp://github.com", kNone},
           // Addresses and localhost match only themselves.
           Case{"http://127.0.0.1:8080", "http://127.0.0.1:8080/login", kHost},
           Case{"http://127.0.0.1:8080", "http://127.0.0.1:9090", kSite},
           Case{"http://127.0.0.1", "http://10.0.0.1", kNone},
           Case{"http://127.0.0.1", "http://localhost", kNone},
           Case{"http://localhost:3000", "http://localhost:3000/", kHost},
           Case{"http://app.localhost", "http://other.localhost", kNone},
           Case{"https://[::1]:8443", "https://[0:0::1]:8443", kHost},
           Case{"https://[::1]", "https://[::2]", kNone},
           // No host at all.
           Case{"https://github.com", "", kNone},
           Case{"https://github.com", "not a url", kNone},
           Case{"https://github.com", "https://", kNone},
           Case{"https://github.com", "https://github.com:notaport", kNone},
       }) {
    SCOPED_TRACE(std::string(c.page) + " ~ " + c.url);
    Result<Origin> page = ParseOrigin(c.page);
    ASSERT_TRUE(page.ok()) << page.error().message();
    Result<SiteMatch> got = MatchSite(*page, c.url);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

}  // namespace
}  // namespace vault
