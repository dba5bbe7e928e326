#include "internal/audit/pwned_range.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/sync/http.h"

namespace vault {
namespace {

// The range API as a test double: canned replies by path.
class FakeRanges : public HttpClient {
 public:
  std::vector<HttpRequest> requests;
  std::optional<HttpResponse> answer;  // instead of the ranges, when set
  std::optional<Error> fail;           // a transport error, when set

  Result<HttpResponse> Do(const Context&, const HttpRequest& req) override {
    requests.push_back(req);
    if (fail) return *fail;
    if (answer) return *answer;
    HttpResponse r;
    r.status = 200;
    if (req.url.ends_with("/range/5BAA6")) {
      // A real range's shape: CR LF lines, padding marked with count 0.
      r.body =
          "003D68EB55068C33ACE09247EE4C639306B:3\r\n"
          "1E4C9B93F3F0682250B6CF8331B7EE68FD8:10434004\r\n"
          "1e4c9b93f3f0682250b6cf8331b7ee68fd9:0\r\n"
          "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF:0";
    }
    return r;
  }
};

TEST(PwnedRange, OnlyTheFirstFiveHexDigitsLeaveTheMachine) {
  FakeRanges fake;
  Context ctx;
  ctx.http = &fake;
  PwnedRange range(ctx, "http://127.0.0.1:9/hibp//");
  const std::string hash = PasswordSha1("password");
  EXPECT_EQ(*range.timesSeen(hash), 10434004);
  EXPECT_EQ(*range.timesSeen("5BAA61E4C9B93F3F0682250B6CF8331B7EE68FD9"), 0);
  EXPECT_EQ(*range.timesSeen("5baa6003d68eb55068c33ace09247ee4c639306b"), 3);
  EXPECT_EQ(*range.timesSeen(PasswordSha1("another")), 0);
  // One request per range, each as the API wants it.
  ASSERT_EQ(fake.requests.size(), 2u);
  EXPECT_EQ(fake.requests[0].url, "http://127.0.0.1:9/hibp/range/5BAA6");
  for (const HttpRequest& r : fake.requests) {
    SCOPED_TRACE(r.url);
    EXPECT_EQ(r.method, "GET");
    EXPECT_TRUE(r.token.empty());
    EXPECT_FALSE(r.body.has_value());
    ASSERT_EQ(r.headers.size(), 1u);
    EXPECT_EQ(r.headers[0],
              (std::pair<std::string, std::string>{"Add-Padding", "true"}));
    const std::string tail = r.url.substr(r.url.rfind('/') + 1);
    EXPECT_EQ(tail.size(), 5u);
    EXPECT_EQ(r.url.find(hash.substr(5, 8)), std::string::npos);
  }
}

TEST(PwnedRange, Errors) {
  const std::string hash = PasswordSha1("password");
  const std::string url = "https://api.test/range/5BAA6";
  struct Case {
    const char* name;
    std::optional<HttpResponse> answer;
    std::optional<Error> fail;
    std::string want;
  };
  const Case cases[] = {
      {"status", HttpResponse{503, "busy\x1b[2J"}, std::nullopt,
       "pwned passwords: GET " + url + ": 503 busy\\x1b[2J"},
      {"not the range form", HttpResponse{200, "ABC:1\r\n"}, std::nullopt,
       "pwned passwords: GET " + url + ": line 1 is not SUFFIX:COUNT"},
      {"a count that is no number",
       HttpResponse{200, "\r\n1E4C9B93F3F0682250B6CF8331B7EE68FD8:x\r\n"},
       std::nullopt,
       "pwned passwords: GET " + url + ": line 2 is not SUFFIX:COUNT"},
      {"transport", std::nullopt, Errorf("Get \"%s\": refused", url),
       "Get \"" + url + "\": refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRanges fake;
    fake.answer = c.answer;
    fake.fail = c.fail;
    Context ctx;
    ctx.http = &fake;
    PwnedRange range(ctx, "https://api.test");
    Result<int64_t> got = range.timesSeen(hash);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.want);
  }
  // Without a client of the program's, nothing is asked.
  PwnedRange unconnected(Context::Background(), "https://api.test");
  Result<int64_t> got = unconnected.timesSeen(hash);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "Get \"" + url + "\": no HTTP client");
}

}  // namespace
}  // namespace vault
