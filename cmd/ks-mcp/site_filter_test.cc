#include "cmd/ks-mcp/site_filter.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/ks-mcp/test_support.h"
#include "cmd/ks-mcp/tools.h"
#include "internal/json/json.h"

namespace ksmcp {
namespace {

using vault::Entry;

struct Saved {
  const char* name;
  const char* url;
};

std::vector<Entry> entriesOf(const std::vector<Saved>& saved) {
  std::vector<Entry> out;
  out.reserve(saved.size());
  for (const Saved& s : saved) {
    out.push_back(Entry{vault::Item{s.name, "", {}, s.url}});
  }
  return out;
}

std::string namesOf(const std::vector<Entry>& entries) {
  std::string out;
  for (const Entry& e : entries) out += (out.empty() ? "" : " ") + e.Name;
  return out;
}

// The page is read as a browser's address bar has it, and only its origin
// counts; the entries of its own host come before the rest of its site.
TEST(EntriesOfSite, PageAddressesAndOrder) {
  const std::vector<Saved> saved = {
      {"e0", "https://www.example.co.uk/login"},
      {"e1", "https://login.example.co.uk"},
      {"e2", "https://example.co.uk.evil.test"},
      {"e3", "http://login.example.co.uk"},
      {"e4", "login.example.co.uk:8443/x"},
      {"e5", "https://other.co.uk"},
  };
  struct Case {
    const char* page;
    const char* want;  // names, or the error
    bool fails;
  };
  const Case cases[] = {
      {"https://login.example.co.uk/path?q=1#top", "e1 e0 e4", false},
      {"  login.example.co.uk  ", "e1 e0 e4", false},
      {"HTTPS://LOGIN.Example.co.uk:443", "e1 e0 e4", false},
      {"https://login.example.co.uk:8443/", "e4 e0 e1", false},
      {"http://login.example.co.uk/", "e3", false},
      {"https://example.co.uk.evil.test/login", "e2", false},
      {"https://co.uk", "", false},
      {"ftp://login.example.co.uk",
       R"(argument "url": origin "ftp://login.example.co.uk" is not http or https)",
       true},
      {"https://me@login.example.co.uk",
       R"(argument "url": origin "https://me@login.example.co.uk" has more than a scheme, host and port)",
       true},
      {"https://",
       R"(argument "url": origin "https://" has no valid host and port)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    vault::Result<std::vector<Entry>> got =
        EntriesOfSite(entriesOf(saved), c.page);
    ASSERT_EQ(got.ok(), !c.fails);
    EXPECT_EQ(got.ok() ? namesOf(*got) : got.error().message(), c.want);
  }
}

TEST(Run, FindsEntriesBySiteAndTag) {
  testing::TempVault tv;
  vault::Item mail{"mail", "me", vault::SecretString("secret-pw"),
                   "https://mail.example.com"};
  mail.Tags = {"work"};
  vault::Item login{"login", "me", vault::SecretString("secret-pw"),
                    "https://login.example.com"};
  vault::Item look{"lookalike", "me", vault::SecretString("secret-pw"),
                   "https://example.com.evil.test"};
  look.Tags = {"work"};
  for (const vault::Item* item : {&mail, &login, &look}) {
    ASSERT_TRUE(tv.v().Put("", *item).ok());
  }
  struct Case {
    const char* args;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {R"({"url":"https://login.example.com/sign-in"})", {"login", "mail"}},
      {R"({"url":"https://login.example.com","tag":"WORK"})", {"mail"}},
      {R"({"url":"example.com.evil.test"})", {"lookalike"}},
  };
  CallOptions o;
  o.revision = Revision::k20250618;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    vault::Result<vault::json::Value> args = vault::json::Parse(c.args);
    ASSERT_TRUE(args.ok());
    ToolResult r = ksmcp::Run(tv.v(), "find_entries", *args, o);
    ASSERT_EQ(r.kind, ToolResult::Kind::kDone) << r.text.Reveal();
    EXPECT_EQ(r.text.Reveal().find("secret-pw"), std::string::npos);
    vault::Result<vault::json::Value> list =
        vault::json::Parse(r.text.Reveal());
    ASSERT_TRUE(list.ok());
    std::vector<std::string> names;
    for (const vault::json::Value& e : list->items()) {
      for (const auto& [key, value] : e.members()) {
        if (key == "name") names.push_back(value.text());
      }
    }
    EXPECT_EQ(names, c.names);
  }
  vault::Result<vault::json::Value> bad =
      vault::json::Parse(R"({"url":"mailto:me@example.com"})");
  ToolResult r = ksmcp::Run(tv.v(), "find_entries", *bad, o);
  EXPECT_EQ(r.kind, ToolResult::Kind::kToolError);
  EXPECT_TRUE(r.text.Reveal().starts_with("argument \"url\": "))
      << r.text.Reveal();
}

}  // namespace
}  // namespace ksmcp
