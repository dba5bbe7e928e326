#include "cmd/ks-mcp/site_filter.h"

#include <string>

#include <gtest/gtest.h>

#include "cmd/ks-mcp/test_support.h"
#include "cmd/ks-mcp/tools.h"
#include "internal/json/json.h"

namespace ksmcp {
namespace {

constexpr const char* kUnavailable =
    "finding entries by \"url\" needs the Public Suffix List, which this "
    "system does not have; use \"tag\" or list_entries";

// Without the Public Suffix List no site is guessed at: the call says why
// and what works instead, and finding by tag still does.
TEST(Run, FindingBySiteSaysItIsNotAvailable) {
  testing::TempVault tv;
  vault::Item mail{"mail", "me", vault::SecretString("pw"),
                   "https://mail.example.com"};
  mail.Tags = {"work"};
  ASSERT_TRUE(tv.v().Put("", mail).ok());
  CallOptions o;
  o.revision = Revision::k20250618;
  vault::Result<vault::json::Value> bySite =
      vault::json::Parse(R"({"url":"https://mail.example.com","tag":"work"})");
  ToolResult r = ksmcp::Run(tv.v(), "find_entries", *bySite, o);
  EXPECT_EQ(r.kind, ToolResult::Kind::kToolError);
  EXPECT_EQ(r.text, kUnavailable);
  vault::Result<vault::json::Value> byTag =
      vault::json::Parse(R"({"tag":"work"})");
  r = ksmcp::Run(tv.v(), "find_entries", *byTag, o);
  EXPECT_EQ(r.kind, ToolResult::Kind::kDone);
  EXPECT_NE(r.text.Reveal().find("\"name\":\"mail\""), std::string::npos);
}

}  // namespace
}  // namespace ksmcp
