#include "cmd/ks-mcp/tools.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/ks-mcp/test_support.h"
#include "internal/json/json.h"
#include "internal/sync/client.h"
#include "internal/vault/vault_access_internal.h"

namespace ksmcp {
namespace {

using testing::kReaderTools;
using testing::kWriterTools;
using testing::TempVault;
using vault::Result;
using vault::json::Value;

Value parse(std::string_view text) {
  Result<Value> v = vault::json::Parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : Value();
}

// The text of a successful call; the test fails on an error.
std::string ok(vault::Vault& v, std::string_view name, std::string_view args,
               Access access = Access::kReadWrite, AutoSync sync = {}) {
  Result<std::string> r = call(v, name, parse(args), access, sync);
  EXPECT_TRUE(r.ok()) << name << " " << args << ": " << r.error().message();
  return r.ok() ? *r : "";
}

// The error text of a failed call; the test fails on success.
std::string fails(vault::Vault& v, std::string_view name, std::string_view args,
                  Access access = Access::kReadWrite, AutoSync sync = {}) {
  Result<std::string> r = call(v, name, parse(args), access, sync);
  EXPECT_FALSE(r.ok()) << name << " " << args << " gave " << *r;
  return r.ok() ? "" : r.error().message();
}

// The id of "saved <id> version <n>", checking n.
std::string savedId(const std::string& text, int n) {
  std::smatch m;
  EXPECT_TRUE(std::regex_match(
      text, m, std::regex("saved ([0-9a-f]{24}) version ([0-9]+)")))
      << text;
  if (m.empty()) return "";
  EXPECT_EQ(m[2].str(), std::to_string(n)) << text;
  return m[1].str();
}

std::string describeAll(Access access) {
  vault::json::Writer w = vault::json::Writer::Compact();
  w.BeginArray();
  for (const Value& t : tools(access)) w.WriteValue(t);
  w.EndArray();
  return w.Take();
}

TEST(Tools, CatalogueExactly) {
  EXPECT_EQ(describeAll(Access::kReadOnly),
            "[" + std::string(kReaderTools) + "]");
  EXPECT_EQ(describeAll(Access::kReadWrite),
            "[" + std::string(kReaderTools) + "," + kWriterTools + "]");
}

TEST(Args, TextAndBooleanAccessors) {
  struct Case {
    const char* args;
    std::string text;  // textArg(args, "k")
    bool flag;         // boolArg(args, "k")
  };
  const Case cases[] = {
      {R"({"k":"v"})", "v", false},
      {R"({"k":""})", "", false},
      {R"({"k":true})", "", true},
      {R"({"k":false})", "", false},
      {R"({"k":"true"})", "true", false},
      {R"({"k":1})", "", false},
      {R"({"k":null})", "", false},
      {R"({"k":{"a":"b"}})", "", false},
      {R"({"k":["v"]})", "", false},
      {R"({"K":"v","k ":true})", "", false},  // keys match exactly
      {R"({"k":"a","k":"b"})", "b", false},   // the later duplicate wins
      {R"({"k":true,"k":1})", "", false},
      {R"({})", "", false},
      {R"(null)", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const Value args = parse(c.args);
    EXPECT_EQ(textArg(args, "k"), c.text);
    EXPECT_EQ(boolArg(args, "k"), c.flag);
  }
}

TEST(Call, UnknownToolNamesTheToolQuoted) {
  TempVault tv;
  struct Case {
    const char* name;
    const char* want;
  };
  for (const Case& c :
       {Case{"", R"(unknown tool "")"},
        Case{"List_Entries", R"(unknown tool "List_Entries")"},
        Case{"list_entries ", R"(unknown tool "list_entries ")"},
        Case{"a\"b\\\n", R"(unknown tool "a\"b\\\n")"}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fails(tv.v(), c.name, "null"), c.want);
    EXPECT_EQ(fails(tv.v(), c.name, "null", Access::kReadOnly), c.want);
  }
}

TEST(ListEntries, SummariesFilteredByNameUrlAndUsername) {
  TempVault tv;
  EXPECT_EQ(ok(tv.v(), "list_entries", "null"), "[]");
  const std::string gh = savedId(
      ok(tv.v(), "add_entry",
         R"({"name":"GitHub","password":"p","url":"https://github.com","username":"Bob"})"),
      1);
  const std::string mail = savedId(
      ok(tv.v(), "add_entry",
         R"({"name":"mail","password":"secret-HUBX","notes":"hub notes"})"),
      1);
  const std::string ghSummary =
      R"({"id":")" + gh +
      R"(","name":"GitHub","url":"https://github.com","username":"Bob","version":1})";
  const std::string mailSummary =
      R"({"id":")" + mail +
      R"(","name":"mail","url":"","username":"","version":1})";
  struct Case {
    const char* args;
    std::string want;
  };
  const Case cases[] = {
      {"null", "[" + ghSummary + "," + mailSummary + "]"},
      {R"({"query":"HUB"})", "[" + ghSummary + "]"},
      {R"({"query":"bob"})", "[" + ghSummary + "]"},
      {R"({"query":"hub.COM"})", "[" + ghSummary + "]"},
      {R"({"query":"github https"})",
       "[" + ghSummary + "]"},  // name, space, url
      {R"({"query":" "})", "[" + ghSummary + "," + mailSummary + "]"},
      {R"({"query":42})", "[" + ghSummary + "," + mailSummary + "]"},
      {R"({"query":"secret"})", "[]"},  // passwords are not searched
      {R"({"query":"notes"})", "[]"},   // nor are notes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(ok(tv.v(), "list_entries", c.args), c.want);
  }
}

TEST(ListEntries, LeavesOutDeletedEntriesAndWhatDoesNotDecrypt) {
  vault::testing::WarningCapture warnings;
  TempVault tv("", warnings.into());
  const std::string id =
      savedId(ok(tv.v(), "add_entry", R"({"name":"gone","password":"p"})"), 1);
  vault::Item marker;
  marker.Name = "gone";
  marker.Deleted = true;
  ASSERT_TRUE(tv.v().Put(id, marker).ok());
  EXPECT_EQ(ok(tv.v(), "list_entries", "null"), "[]");
  EXPECT_EQ(fails(tv.v(), "get_entry", R"({"query":"gone"})"),
            R"(no entry matches "gone")");
  EXPECT_EQ(fails(tv.v(), "update_entry", R"({"query":"gone","password":"x"})"),
            R"(no entry matches "gone")");

  // A newest version that does not decrypt hides its entry, with a warning,
  // and the tool still answers.
  const std::string live =
      savedId(ok(tv.v(), "add_entry", R"({"name":"kept","password":"p"})"), 1);
  (*vault::VaultInternal::doc(tv.v()).Versions)[1].Blob = std::string(48, 'x');
  EXPECT_EQ(ok(tv.v(), "list_entries", "null"),
            R"([{"id":")" + live + R"(","name":"kept","url":"","username":"","version":1}])");
  EXPECT_EQ(warnings.lines(),
            std::vector<std::string>{"version 2 of entry " + id +
                                     " does not decrypt; skipped"});
}

TEST(GetEntry, EntryOrHistoryAsJson) {
  TempVault tv;
  const std::string id = savedId(
      ok(tv.v(), "add_entry",
         R"({"name":"bank","password":"a&b<c>","username":"me","notes":"n"})"),
      1);
  ASSERT_EQ(savedId(ok(tv.v(), "update_entry",
                       R"({"query":"BANK","url":"https://b.example"})"),
                    2),
            id);
  const auto& versions = *tv.v().doc().Versions;
  const std::string at1 = versions[0].CreatedAt.Format();
  const std::string at2 = versions[1].CreatedAt.Format();
  const std::string v1 =
      R"({"ID":")" + id + R"(","N":1,"At":")" + at1 +
      R"(","name":"bank","username":"me","password":"a\u0026b\u003cc\u003e","notes":"n"})";
  const std::string v2 =
      R"({"ID":")" + id + R"(","N":2,"At":")" + at2 +
      R"(","name":"bank","username":"me","password":"a\u0026b\u003cc\u003e","url":"https://b.example","notes":"n"})";
  struct Case {
    const char* args;
    std::string want;
  };
  const Case cases[] = {
      {R"({"query":"bank"})", v2},
      {R"({"query":"bank","history":true})", "[" + v1 + "," + v2 + "]"},
      {R"({"query":"bank","history":"true"})", v2},
      {R"({"query":"bank","history":1})", v2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(ok(tv.v(), "get_entry", c.args), c.want);
  }
  EXPECT_EQ(ok(tv.v(), "get_entry", "{\"query\":\"" + id + "\"}"), v2);
  EXPECT_EQ(ok(tv.v(), "get_entry", "{\"query\":\"" + id.substr(0, 4) + "\"}"),
            v2);
  EXPECT_EQ(ok(tv.v(), "get_entry", R"({"query":"bank"})", Access::kReadOnly),
            v2);
}

TEST(GetEntry, LookupErrors) {
  TempVault tv;
  EXPECT_EQ(fails(tv.v(), "get_entry", "null"), R"(no entry matches "")");
  EXPECT_EQ(fails(tv.v(), "get_entry", R"({"query":"x"})"),
            R"(no entry matches "x")");
  ok(tv.v(), "add_entry", R"({"name":"twin","password":"1"})");
  ok(tv.v(), "add_entry", R"({"name":"Twin","password":"2"})");
  EXPECT_EQ(fails(tv.v(), "get_entry", R"({"query":"twin"})"),
            R"("twin" is ambiguous (2 matches); use the id)");
  EXPECT_EQ(fails(tv.v(), "update_entry", R"({"query":"TWIN"})"),
            R"("TWIN" is ambiguous (2 matches); use the id)");
}

TEST(AddEntry, SavesANewEntryToTheFile) {
  TempVault tv;
  const std::string id = savedId(
      ok(tv.v(), "add_entry",
         R"({"name":"site","password":"pw","username":"u","url":"https://s","notes":"n","extra":1})"),
      1);
  vault::Vault again = tv.reopen();
  Result<vault::Entry> e = again.find(id, false);
  ASSERT_TRUE(e.ok()) << e.error().message();
  EXPECT_EQ(e->Name, "site");
  EXPECT_EQ(e->Username, "u");
  EXPECT_EQ(e->Password, "pw");
  EXPECT_EQ(e->URL, "https://s");
  EXPECT_EQ(e->Notes, "n");
  EXPECT_FALSE(e->Deleted);
  // The same name again makes a second entry.
  EXPECT_NE(
      savedId(ok(tv.v(), "add_entry", R"({"name":"site","password":"x"})"), 1),
      id);
}

TEST(AddEntry, Refusals) {
  TempVault tv;
  const char* const missing[] = {
      "null",
      R"({"name":"a"})",
      R"({"name":"a","password":""})",
      R"({"name":"a","password":123})",
      R"({"password":"p"})",
      R"({"name":true,"password":"p"})",
      R"({"Name":"a","Password":"p"})",
  };
  for (const char* args : missing) {
    SCOPED_TRACE(args);
    EXPECT_EQ(fails(tv.v(), "add_entry", args), "name and password required");
  }
  EXPECT_EQ(fails(tv.v(), "add_entry", R"({"name":"a","password":"p"})",
                  Access::kReadOnly),
            "read-only");
  // Read-only refuses before looking at the arguments.
  EXPECT_EQ(fails(tv.v(), "add_entry", "null", Access::kReadOnly), "read-only");
  EXPECT_FALSE(tv.reopen().doc().Versions.has_value());
}

TEST(AddEntry, SaveFailureIsReportedUnchanged) {
  TempVault tv;
  // Every save opens the lock file path.lock; a directory in its place
  // makes it fail.
  ASSERT_EQ(::unlink((tv.path() + ".lock").c_str()), 0);
  ASSERT_TRUE(vault::testing::MakeDir(tv.path() + ".lock"));
  const std::string err =
      fails(tv.v(), "add_entry", R"({"name":"a","password":"p"})");
  EXPECT_EQ(err, "open " + tv.path() + ".lock: is a directory");
}

TEST(UpdateEntry, AppendsAVersionChangingOnlyGivenTexts) {
  TempVault tv;
  const std::string id = savedId(
      ok(tv.v(), "add_entry",
         R"({"name":"mail","password":"old","username":"u","url":"https://m","notes":"n"})"),
      1);
  struct Case {
    const char* args;
    vault::Item want;
  };
  const Case cases[] = {
      // Nothing given: a new version all the same.
      {R"({"query":"mail"})", {"mail", "u", "old", "https://m", "n", false}},
      {R"({"query":"mail","password":""})",
       {"mail", "u", "old", "https://m", "n", false}},
      {R"({"query":"mail","name":"renamed","password":"new"})",
       {"mail", "u", "new", "https://m", "n", false}},
      {R"({"query":"MAIL","username":"v","url":"https://n","notes":"m","password":7})",
       {"mail", "v", "new", "https://n", "m", false}},
  };
  int n = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(savedId(ok(tv.v(), "update_entry", c.args), ++n), id);
    Result<vault::Entry> e = tv.reopen().find(id, false);
    ASSERT_TRUE(e.ok()) << e.error().message();
    EXPECT_EQ(e->N, n);
    EXPECT_EQ(e->Name, c.want.Name);
    EXPECT_EQ(e->Username, c.want.Username);
    EXPECT_EQ(e->Password, c.want.Password);
    EXPECT_EQ(e->URL, c.want.URL);
    EXPECT_EQ(e->Notes, c.want.Notes);
  }
  EXPECT_EQ(fails(tv.v(), "update_entry", R"({"query":"mail","password":"x"})",
                  Access::kReadOnly),
            "read-only");
  EXPECT_EQ(fails(tv.v(), "update_entry", R"({"query":"nope"})"),
            R"(no entry matches "nope")");
  EXPECT_EQ(tv.reopen().doc().Versions->size(), 5u);
}

// A server that refuses connections: the synchronisation around each call
// fails at once and must not change the outcome.
TEST(Call, ServerBackedVaultWorksWhenTheServerIsDown) {
  TempVault tv("http://127.0.0.1:1");
  ASSERT_EQ(tv.v().Server(), "http://127.0.0.1:1");
  const std::shared_ptr<vault::HttpClient> client = vault::NewHttpClient({});
  const AutoSync sync{true, client.get()};
  constexpr Access kRW = Access::kReadWrite;
  const std::string id = savedId(
      ok(tv.v(), "add_entry", R"({"name":"a","password":"p"})", kRW, sync), 1);
  EXPECT_EQ(
      savedId(ok(tv.v(), "update_entry", R"({"query":"a"})", kRW, sync), 2),
      id);
  EXPECT_NE(ok(tv.v(), "list_entries", "null", kRW, sync), "[]");
  EXPECT_EQ(fails(tv.v(), "nope", "null", kRW, sync), R"(unknown tool "nope")");
  EXPECT_EQ(fails(tv.v(), "add_entry", "null", Access::kReadOnly, sync),
            "read-only");
  // Unpushed versions keep the zero server time.
  const vault::Vault onDisk = tv.reopen();
  for (const vault::Version& ver : *onDisk.doc().Versions) {
    EXPECT_TRUE(ver.ServerTime.IsZero());
  }
}

// Another process's saves show up in the next call, and a write keeps
// them; another vault put in the file's place stops every tool and is not
// written to.
TEST(Call, FollowsTheFileOtherProcessesSave) {
  TempVault tv;
  vault::Vault ks = tv.reopen();
  ASSERT_TRUE(ks.Put("", vault::Item{"from-ks", "", "p"}).ok());
  EXPECT_NE(ok(tv.v(), "list_entries", "null").find(R"("name":"from-ks")"),
            std::string::npos);
  ASSERT_TRUE(ks.Put("", vault::Item{"again", "", "p"}).ok());
  savedId(ok(tv.v(), "add_entry", R"({"name":"mcp","password":"p"})"), 1);
  EXPECT_EQ(tv.reopen().latest(false)->size(), 3u);

  TempVault stranger;
  const std::string theirs = testing::readFile(stranger.path());
  std::ofstream(tv.path(), std::ios::binary | std::ios::trunc) << theirs;
  const std::string want =
      tv.path() + ": another vault has taken the place of this one";
  EXPECT_EQ(fails(tv.v(), "list_entries", "null"), want);
  EXPECT_EQ(fails(tv.v(), "add_entry", R"({"name":"x","password":"p"})"), want);
  EXPECT_EQ(testing::readFile(tv.path()), theirs);
}

}  // namespace
}  // namespace ksmcp
