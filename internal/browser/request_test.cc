#include "internal/browser/request.h"

#include <gtest/gtest.h>

namespace vault::browser {
namespace {

TEST(ParseRequest, ReadsEachType) {
  Result<Request> r = ParseRequest(R"({"type":"status","extra":[1]})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->type, RequestType::kStatus);

  r = ParseRequest(R"({"type":"list","origin":"https://GitHub.com"})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->type, RequestType::kList);
  EXPECT_EQ(r->origin.host, "github.com");

  r = ParseRequest(
      R"({"type":"fill","origin":"http://127.0.0.1:8080","id":"abc"})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->id, "abc");
  EXPECT_EQ(r->origin.port, 8080);

  r = ParseRequest(
      R"({"type":"save","origin":"https://a.example","username":"","password":"pw"})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->username, "");
  EXPECT_EQ(r->password.Reveal(), "pw");

  r = ParseRequest(R"({"type":"generate"})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->length, 24);
  r = ParseRequest(R"({"type":"generate","length":128})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->length, 128);
}

TEST(ParseRequest, RefusesWhatIsNotARequest) {
  struct Case {
    const char* body;
    const char* want;
  };
  for (const Case& c : {
           Case{"", "malformed request: "},
           Case{"{", "malformed request: "},
           Case{"[]", "malformed request: request is not an object"},
           Case{R"({"type":7})", "malformed request: type: "},
           Case{"{}", "request has no type"},
           Case{R"({"type":"delete"})", "unknown request type \"delete\""},
           Case{R"({"type":"list"})", "list needs an origin"},
           Case{R"({"type":"list","origin":"chrome-extension://x"})",
                "origin \"chrome-extension://x\" is not http or https"},
           Case{R"({"type":"fill","origin":"https://a.example"})",
                "fill needs an id"},
           Case{
               R"({"type":"save","origin":"https://a.example","username":"u"})",
               "save needs a password"},
           Case{R"({"type":"generate","length":0})",
                "length must be between 1 and 128"},
           Case{R"({"type":"generate","length":129})",
                "length must be between 1 and 128"},
           Case{R"({"type":"generate","length":2.5})",
                "malformed request: length: "},
       }) {
    SCOPED_TRACE(c.body);
    Result<Request> r = ParseRequest(c.body);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().message().starts_with(c.want)) << r.error().message();
  }
}

}  // namespace
}  // namespace vault::browser
