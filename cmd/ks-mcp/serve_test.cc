#include "cmd/ks-mcp/serve.h"

#include <fcntl.h>
#include <unistd.h>
#ifndef O_BINARY
#define O_BINARY 0
#endif

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/ks-mcp/test_support.h"
#include "internal/port/descriptor.h"

namespace ksmcp {
namespace {

using testing::kReaderTools;
using testing::kWriterTools;
using testing::TempVault;

constexpr size_t kMaxLine = LineReader::kBufferSize - 1;
static_assert(kMaxLine == 1048575);

// A reader over fixed input that hands out at most chunk bytes per read and
// counts what it handed out; with fail set, the input ends in a read error.
struct FakeInput {
  std::string data;
  size_t chunk = 1 << 30;
  bool fail = false;
  size_t pos = 0;

  LineReader reader(vault::WarningSink warn = {}) {
    return LineReader(
        [this](char* buf, size_t n) -> ssize_t {
          if (pos == data.size()) return fail ? -1 : 0;
          const size_t k = std::min({n, chunk, data.size() - pos});
          std::copy_n(data.data() + pos, k, buf);
          pos += k;
          return static_cast<ssize_t>(k);
        },
        std::move(warn));
  }
};

std::vector<std::string> allLines(LineReader& r) {
  std::vector<std::string> lines;
  while (std::optional<std::string_view> line = r.next()) {
    lines.emplace_back(*line);
  }
  EXPECT_FALSE(r.next().has_value());  // the end is final
  return lines;
}

TEST(LineReader, SplitsLines) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
    bool fail;
  };
  const Case cases[] = {
      {"", {}, false},
      {"a\nbc\n", {"a", "bc"}, false},
      {"a\r\nbc", {"a", "bc"}, false},      // the last line needs no LF
      {"a\r\r\n\r\n", {"a\r", ""}, false},  // only one CR is dropped
      {"a\rb\n\n\n", {"a\rb", "", ""}, false},
      {"\r", {"\r"}, false},
      {"a\nb", {"a"}, true},  // a line cut short by a read error is dropped
      {"a\n", {"a"}, true},
  };
  for (const Case& c : cases) {
    for (size_t chunk : {size_t{1}, size_t{2}, size_t{1} << 30}) {
      SCOPED_TRACE(::testing::Message() << c.in << " chunk " << chunk);
      FakeInput in{c.in, chunk, c.fail};
      LineReader r = in.reader();
      EXPECT_EQ(allLines(r), c.want);
    }
  }
}

TEST(LineReader, LongestLineFitsTheBuffer) {
  const std::string longest(kMaxLine, 'x');
  struct Case {
    std::string in;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {longest + "\nnext\n", {longest, "next"}},
      {longest, {longest}},
      {std::string(kMaxLine - 1, 'x') + "\r\nnext",
       {longest.substr(1), "next"}},
      {"a\n" + longest + "\nb", {"a", longest, "b"}},
  };
  for (const Case& c : cases) {
    for (size_t chunk : {size_t{4096}, size_t{1} << 30}) {
      FakeInput in{c.in, chunk};
      LineReader r = in.reader();
      EXPECT_TRUE(allLines(r) == c.want) << "input of " << c.in.size();
    }
  }
}

TEST(LineReader, TooLongLineIsDroppedWithAWarningAndReadingGoesOn) {
  const std::string tooLong(kMaxLine + 1, 'x');
  struct Case {
    std::string in;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"a\n" + tooLong + "\nb\n", {"a", "b"}},
      {"a\n" + tooLong, {"a"}},
      {"a\n" + tooLong.substr(1) + "\r\nb\n", {"a", "b"}},
      {"a\n" + tooLong + tooLong + tooLong + "\nb\nc", {"a", "b", "c"}},
  };
  for (const Case& c : cases) {
    for (size_t chunk : {size_t{4096}, size_t{1} << 30}) {
      vault::testing::WarningCapture warnings;
      FakeInput input{c.in, chunk};
      LineReader r = input.reader(warnings.sink());
      EXPECT_EQ(allLines(r), c.want);
      EXPECT_EQ(warnings.lines(), std::vector<std::string>{
                                      "dropped a request line of 1 MiB or more"});
    }
  }
}

std::string reply(vault::Vault& v, std::string_view line,
                  Access access = Access::kReadWrite) {
  std::optional<std::string> r = handleLine(v, access, line);
  EXPECT_TRUE(r.has_value()) << "no reply to " << line;
  return r.value_or("");
}

TEST(HandleLine, ExactReplies) {
  TempVault tv;
  struct Case {
    const char* line;
    const char* want;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})",
       R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"kestrava","version":"0.1.0"}}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"ping"})",
       R"({"id":2,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"ping","params":[1,{"a":2}]})",
       R"({"id":3,"jsonrpc":"2.0","result":{}})"},
      // Neither "jsonrpc" nor its value matters.
      {R"({"id":4,"method":"ping"})",
       R"({"id":4,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"1.0","id":5,"method":"ping"})",
       R"({"id":5,"jsonrpc":"2.0","result":{}})"},
      // Member names match regardless of case.
      {R"({"ID":6,"METHOD":"ping"})",
       R"({"id":6,"jsonrpc":"2.0","result":{}})"},
      {R"({"Id":7,"Method":"ping","id":8})",
       R"({"id":8,"jsonrpc":"2.0","result":{}})"},
      // The id comes back as the same JSON value with its own digits.
      {R"({"id":"a","method":"ping"})",
       R"({"id":"a","jsonrpc":"2.0","result":{}})"},
      {R"({"id":1.50,"method":"ping"})",
       R"({"id":1.50,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":1E99999999999999999999,"method":"ping"})",
       R"({"id":1E99999999999999999999,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":-0,"method":"ping"})",
       R"({"id":-0,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":1e400,"method":"ping"})",
       R"({"id":1e400,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":null,"method":"ping"})",
       R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":{"x":1},"method":"ping"})",
       R"({"id":{"x":1},"jsonrpc":"2.0","result":{}})"},
      {R"({ "id" : [ 1 , "a b" ] , "method" : "ping" })",
       R"({"id":[1,"a b"],"jsonrpc":"2.0","result":{}})"},
      {R"({"id":"<&>\u2028","method":"ping"})",
       R"({"id":"\u003c\u0026\u003e\u2028","jsonrpc":"2.0","result":{}})"},
      {"{\"id\":\"\xe2\x80\xa9\",\"method\":\"ping\"}",
       R"({"id":"\u2029","jsonrpc":"2.0","result":{}})"},
      // Unknown methods, exact comparison.
      {R"({"jsonrpc":"2.0","id":9,"method":"Ping"})",
       R"({"error":{"code":-32601,"message":"method not found"},"id":9,"jsonrpc":"2.0"})"},
      {R"({"id":10,"method":"PING"})",
       R"({"error":{"code":-32601,"message":"method not found"},"id":10,"jsonrpc":"2.0"})"},
      {R"({"id":11,"method":"tools/List"})",
       R"({"error":{"code":-32601,"message":"method not found"},"id":11,"jsonrpc":"2.0"})"},
      {R"({"id":12,"method":"notifications/initialized"})",
       R"({"error":{"code":-32601,"message":"method not found"},"id":12,"jsonrpc":"2.0"})"},
      {R"({"id":13,"method":""})",
       R"({"error":{"code":-32601,"message":"method not found"},"id":13,"jsonrpc":"2.0"})"},
      {R"({"id":14})",
       R"({"error":{"code":-32601,"message":"method not found"},"id":14,"jsonrpc":"2.0"})"},
      {R"({"id":15,"method":null,"result":{}})",
       R"({"error":{"code":-32601,"message":"method not found"},"id":15,"jsonrpc":"2.0"})"},
      // Tool results: success, then failures of the call itself.
      {R"({"id":16,"method":"tools/call","params":{"name":"list_entries"}})",
       R"({"id":16,"jsonrpc":"2.0","result":{"content":[{"text":"[]","type":"text"}]}})"},
      {R"({"id":17,"method":"tools/call","params":{"name":"nope","arguments":{}}})",
       R"({"id":17,"jsonrpc":"2.0","result":{"content":[{"text":"unknown tool \"nope\"","type":"text"}],"isError":true}})"},
      {R"({"id":18,"method":"tools/call"})",
       R"({"id":18,"jsonrpc":"2.0","result":{"content":[{"text":"unknown tool \"\"","type":"text"}],"isError":true}})"},
      {R"({"id":19,"method":"tools/call","params":[1]})",
       R"({"id":19,"jsonrpc":"2.0","result":{"content":[{"text":"unknown tool \"\"","type":"text"}],"isError":true}})"},
      {R"({"id":20,"method":"tools/call","params":{"name":"add_entry","arguments":{"name":"a"}}})",
       R"({"id":20,"jsonrpc":"2.0","result":{"content":[{"text":"name and password required","type":"text"}],"isError":true}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(reply(tv.v(), c.line), c.want);
  }
}

TEST(HandleLine, ToolsListPerAccess) {
  TempVault tv;
  const std::string list = R"({"id":1,"method":"tools/list"})";
  const std::string ro = reply(tv.v(), list, Access::kReadOnly);
  const std::string rw = reply(tv.v(), list);
  const std::string prefix = R"({"id":1,"jsonrpc":"2.0","result":{"tools":[)";
  EXPECT_EQ(ro, prefix + kReaderTools + "]}}");
  EXPECT_EQ(rw, prefix + kReaderTools + "," + kWriterTools + "]}}");
}

TEST(HandleLine, ToolCallParamsDecodeAsFarAsTheyCan) {
  TempVault tv;
  struct Case {
    const char* params;
    const char* text;  // the start of the tool result's text, as written
  };
  const Case cases[] = {
      {R"({"NAME":"add_entry","Arguments":{"name":"a","password":"p"}})",
       "saved"},
      // A name of the wrong kind counts as absent; the arguments still decode.
      {R"({"name":"add_entry","arguments":{"name":"b","password":"p"},"name":7})",
       "saved"},
      {R"({"name":5,"arguments":{"name":"c","password":"p"}})",
       R"(unknown tool \"\")"},
      {R"({"name":"add_entry","arguments":{"name":"d","password":"p"},"arguments":null})",
       "name and password required"},
      {R"({"name":"add_entry","arguments":{"name":"e"},"arguments":{"password":"p"}})",
       "saved"},
      {R"({"name":"add_entry","arguments":{"name":"f","password":"p"},"arguments":"x"})",
       "saved"},
      {R"({"name":"add_entry","arguments":[{"name":"g","password":"p"}]})",
       "name and password required"},
      {R"("add_entry")", R"(unknown tool \"\")"},
      {R"(null)", R"(unknown tool \"\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    const std::string line =
        std::string(R"({"id":1,"method":"tools/call","params":)") + c.params +
        "}";
    const std::string got = reply(tv.v(), line);
    const std::string head =
        R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":")";
    ASSERT_EQ(got.substr(0, head.size()), head);
    EXPECT_EQ(got.substr(head.size(), std::string_view(c.text).size()), c.text)
        << got;
  }
  // a, b, e and f were added; the rest were refused.
  EXPECT_EQ(tv.reopen().doc().Versions->size(), 4u);
}

TEST(HandleLine, DropsLinesWithoutAnIdOrThatDoNotDecode) {
  TempVault tv;
  const char* const dropped[] = {
      "",
      "   \t",
      R"([{"id":1,"method":"ping"}])",
      R"({"id":1,"method":"ping"} {"id":2,"method":"ping"})",
      R"({"id":1,"method":"ping"}x)",
      R"({"id":1,"method":"ping"},)",
      R"({"jsonrpc":"2.0","method":"ping"})",
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
      R"({"method":"tools/call","params":{"name":"add_entry","arguments":{"name":"n","password":"p"}}})",
      "5",
      "\"ping\"",
      "null",
      "true",
      R"({"id":1,"method":5})",
      R"({"id":1,"method":{"a":1}})",
      R"({"id":1,"method":["ping"]})",
      R"({"id":1,"METHOD":true})",
      R"({"id":1,"method":"ping")",
      R"({"id":1 "method":"ping"})",
      R"({'id':1})",
  };
  for (const char* line : dropped) {
    SCOPED_TRACE(line);
    EXPECT_EQ(handleLine(tv.v(), Access::kReadWrite, line), std::nullopt);
  }
  EXPECT_EQ(handleLine(tv.v(), Access::kReadWrite,
                       std::string_view("{\"id\":1}\0", 9)),
            std::nullopt);
  // The notification with a tool call above changed nothing.
  EXPECT_FALSE(tv.reopen().doc().Versions.has_value());
}

// Runs serve over input with replies going to a file; returns the replies.
std::string serveInput(vault::Vault& v, const std::string& input,
                       const std::string& outPath,
                       Access access = Access::kReadWrite,
                       vault::WarningSink warn = {}) {
  const int out =
      ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_BINARY, 0600);
  EXPECT_GE(out, 0);
  FakeInput in{input, 1000};
  LineReader reader = in.reader(std::move(warn));
  ReplyWriter writer(out);
  serve(v, access, reader, writer);
  EXPECT_FALSE(writer.failed());
  ::close(out);
  return testing::readFile(outPath);
}

TEST(Serve, AnswersEachRequestLineInOrder) {
  TempVault tv;
  const std::string input =
      "\n"
      "{\"id\":1,\"method\":\"ping\"}\r\n"
      "[{\"id\":2,\"method\":\"ping\"}]\n"
      "{\"method\":\"ping\"}\n"
      "{\"id\":3,\"method\":\"Ping\"}\n"
      "{\"id\":4,\"method\":\"ping\"}";
  EXPECT_EQ(serveInput(tv.v(), input, tv.dir() + "/out"),
            "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n"
            "{\"error\":{\"code\":-32601,\"message\":\"method not found\"},"
            "\"id\":3,\"jsonrpc\":\"2.0\"}\n"
            "{\"id\":4,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
}

TEST(Serve, LongLineBoundary) {
  TempVault tv;
  const std::string ping = R"({"id":1,"method":"ping"})";
  const std::string answer = "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n";
  // Padded with white space to exactly the longest line.
  const std::string longest = ping + std::string(kMaxLine - ping.size(), ' ');
  ASSERT_EQ(longest.size(), 1048575u);
  EXPECT_EQ(serveInput(tv.v(), longest + "\n" + ping + "\n", tv.dir() + "/out"),
            answer + answer);
  EXPECT_EQ(serveInput(tv.v(), longest, tv.dir() + "/out"), answer);
  // One byte more is dropped, and serving goes on after it.
  vault::testing::WarningCapture warnings;
  EXPECT_EQ(serveInput(tv.v(), ping + "\n" + longest + " \n" + ping + "\n",
                       tv.dir() + "/out", Access::kReadWrite, warnings.sink()),
            answer + answer);
  EXPECT_EQ(warnings.lines().size(), 1u);
}

// The writing end of a pipe whose reading end is already closed, in a
// process that ignores the broken pipe as ks-mcp does; -1 on failure.
int brokenPipe() {
  vault::IgnoreBrokenPipe();
  int p[2];
  if (vault::Error err = vault::MakePipe(p)) {
    ADD_FAILURE() << err.message();
    return -1;
  }
  ::close(p[0]);
  return p[1];
}

TEST(ReplyWriter, StopsWritingAfterTheFirstFailure) {
  TempVault tv;
  const int fd = brokenPipe();
  ASSERT_GE(fd, 0);
  ReplyWriter writer(fd);
  writer.write("{}");
  EXPECT_TRUE(writer.failed());
  // Even once the descriptor would work again, nothing more is written.
  const std::string path = tv.dir() + "/later";
  const int file =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_BINARY, 0600);
  ASSERT_GE(::dup2(file, fd), 0);
  ::close(file);
  writer.write("{}");
  ::close(fd);
  EXPECT_EQ(testing::readFile(path), "");
}

TEST(Serve, CarriesOutRequestsAfterOutputIsClosed) {
  TempVault tv;
  const int fd = brokenPipe();
  ASSERT_GE(fd, 0);
  FakeInput in{
      "{\"id\":1,\"method\":\"ping\"}\n"
      "{\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":\"add_entry\","
      "\"arguments\":{\"name\":\"late\",\"password\":\"p\"}}}\n"};
  LineReader reader = in.reader();
  ReplyWriter writer(fd);
  serve(tv.v(), Access::kReadWrite, reader, writer);
  ::close(fd);
  EXPECT_TRUE(writer.failed());
  EXPECT_EQ(in.pos, in.data.size());
  vault::Result<vault::Entry> e = tv.reopen().find("late", false);
  EXPECT_TRUE(e.ok()) << e.error().message();
}

// A home directory, given in the variables of both systems, and the
// default vault path under it, joined with this system's separator.
constexpr char kHome[] = "/tmp/ks-home";
const char kSep = static_cast<char>(std::filesystem::path::preferred_separator);
const std::string kDefaultPath = std::string(kHome) + kSep + ".config" + kSep +
                                 "kestrava" + kSep + "vault.json";

std::map<std::string, std::string> withHome(
    std::map<std::string, std::string> env) {
  env["HOME"] = kHome;
  env["USERPROFILE"] = kHome;
  return env;
}

TEST(Settings, FromEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string path;
    Access access;
  };
  const Case cases[] = {
      {withHome({}), kDefaultPath, Access::kReadWrite},
      {withHome({{"KS_VAULT", ""}, {"KS_MASTER", ""}}), kDefaultPath,
       Access::kReadWrite},
      {withHome({{"KS_VAULT", "v.json"}, {"KS_MASTER", " pw "}}), "v.json",
       Access::kReadWrite},
      {withHome({{"KS_MCP_READONLY", "1"}}), kDefaultPath, Access::kReadOnly},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Settings s = settingsFrom([&c](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(s.vaultPath, c.path);
    EXPECT_EQ(s.access, c.access);
  }
  for (const char* ro : {"true", "yes", "01", " 1", "1 ", "", "0"}) {
    SCOPED_TRACE(ro);
    const Settings s = settingsFrom([ro](const char* name) -> const char* {
      return std::string_view(name) == "KS_MCP_READONLY" ? ro : "/tmp/ks-home";
    });
    EXPECT_EQ(s.access, Access::kReadWrite);
  }
}

}  // namespace
}  // namespace ksmcp
