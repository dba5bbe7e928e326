/*
 * Checks the line reader, single-line handling and the whole serving loop, from raw bytes in to
 * exact reply bytes out. FakeInput stands in for the input descriptor and controls how the bytes
 * are cut into reads and whether they end in an error. The HandleLine tests go through reply or
 * handleLine against a temporary vault, and reopen it where the effect on the saved file matters.
 * The Serve tests run the full loop and compare what reached a file, or see what happens when the
 * output is a broken pipe.
 */
#include "cmd/ks-mcp/serve.h"

#include <fcntl.h>
#include <unistd.h>
#ifndef O_BINARY
// Some platforms open files in text mode and would turn each LF into CR LF, spoiling the byte
// comparisons. Where the flag does not exist it adds nothing.
#define O_BINARY 0
#endif

#include <algorithm>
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

// The longest line that still leaves one byte of the buffer for its LF, or for the read that finds
// the end of the input.
constexpr size_t kMaxLine = LineReader::kBufferSize - 1;
static_assert(kMaxLine == 1048575);

// A reader over fixed input that hands out at most chunk bytes per read and
// counts what it handed out; with fail set, the input ends in a read error.
struct FakeInput {
  std::string data;
  // Larger than the reader's buffer, so by default a read fills all the room it is given.
  size_t chunk = 1 << 30;
  bool fail = false;
  // Stays readable after the run, so a test can tell how much of the input was consumed.
  size_t pos = 0;

  // The reader keeps a pointer to this object, so the FakeInput must stay where it is and outlive
  // the reader.
  LineReader reader(vault::WarningSink warn = {}) {
    return LineReader(
        [this](char* buf, size_t n) -> ssize_t {
          // Comes after all data has been handed out, so a failing input still delivers every byte
          // before its error.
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
    // Copied, because the view is valid only until the next call to next.
    lines.emplace_back(*line);
  }
  EXPECT_FALSE(r.next().has_value());  // the end is final
  return lines;
}

// Covers where a line ends: at LF, with one CR before it dropped, or at the end of the input. With
// an input of "\r" the CR is kept, since no LF follows it. Empty lines are returned as empty
// strings, but an LF at the very end does not start another line.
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
    // Reads of one byte put a CR and its LF in different reads, and make the reader come back many
    // times to an unfinished line; the huge chunk delivers everything at once.
    for (size_t chunk : {size_t{1}, size_t{2}, size_t{1} << 30}) {
      SCOPED_TRACE(::testing::Message() << c.in << " chunk " << chunk);
      FakeInput in{c.in, chunk, c.fail};
      LineReader r = in.reader();
      EXPECT_EQ(allLines(r), c.want);
    }
  }
}

// Pins the upper edge of what is delivered: 1048575 bytes before the LF fill the buffer of 1048576
// exactly.
TEST(LineReader, LongestLineFitsTheBuffer) {
  const std::string longest(kMaxLine, 'x');
  struct Case {
    std::string in;
    std::vector<std::string> want;
  };
  // In the third case the CR takes a place in the buffer, so only 1048574 bytes of x can go with
  // it. In the last, "a\n" sits in front of the long line, which fits only after the reader has
  // moved it to the start of the buffer.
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
      // Compared as a bool, so a failure prints the input's size and not a megabyte of x.
      EXPECT_TRUE(allLines(r) == c.want) << "input of " << c.in.size();
    }
  }
}

// Pins the other side of the edge: at 1048576 bytes without an LF the buffer is full and the line
// is given up, while the lines around it still arrive.
TEST(LineReader, TooLongLineIsDroppedWithAWarningAndReadingGoesOn) {
  const std::string tooLong(kMaxLine + 1, 'x');
  struct Case {
    std::string in;
    std::vector<std::string> want;
  };
  // The second case ends the input inside the long line, so the warning comes from the
  // end-of-input path. The third is 1048575 bytes plus a CR, which counts towards the limit. The
  // fourth is three buffers long and is emptied out several times, yet must warn only once.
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
      // Exactly one warning per dropped line, however many reads it took.
      EXPECT_EQ(warnings.lines(), std::vector<std::string>{
                                      "dropped a request line of 1 MiB or more"});
    }
  }
}

// For lines that must be answered: a missing reply fails the test and comes back as an empty
// string, so the caller's comparison can still run.
std::string reply(vault::Vault& v, std::string_view line,
                  Access access = Access::kReadWrite) {
  std::optional<vault::SecretString> r = handleLine(v, access, line);
  EXPECT_TRUE(r.has_value()) << "no reply to " << line;
  return r ? std::string(r->Reveal()) : "";
}

// Compares whole replies byte for byte, so member order, spacing and escaping are pinned along
// with the values. Each line gets a session of its own, so the initialize line has no effect on
// those after it.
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
      // Member names match regardless of case.
      {R"({"JSONRPC":"2.0","ID":6,"METHOD":"ping"})",
       R"({"id":6,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","Id":7,"Method":"ping","id":8})",
       R"({"id":8,"jsonrpc":"2.0","result":{}})"},
      // The id comes back as the same JSON value with its own digits.
      {R"({"jsonrpc":"2.0","id":"a","method":"ping"})",
       R"({"id":"a","jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":-0,"method":"ping"})",
       R"({"id":-0,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"method":"ping"})",
       R"({"id":123456789012345678901234567890,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":"<&>\u2028","method":"ping"})",
       R"({"id":"\u003c\u0026\u003e\u2028","jsonrpc":"2.0","result":{}})"},
      {"{\"jsonrpc\":\"2.0\",\"id\":\"\xe2\x80\xa9\",\"method\":\"ping\"}",
       R"({"id":"\u2029","jsonrpc":"2.0","result":{}})"},
      {"{\"jsonrpc\":\"2.0\",\"id\":\"\xc2\x9b\",\"method\":\"ping\"}",
       R"({"id":"\u009b","jsonrpc":"2.0","result":{}})"},
      // Unknown methods, exact comparison.
      {R"({"jsonrpc":"2.0","id":9,"method":"Ping"})",
       R"({"error":{"code":-32601,"message":"method not found"},"id":9,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":10,"method":"PING"})",
       R"({"error":{"code":-32601,"message":"method not found"},"id":10,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":11,"method":"tools/List"})",
       R"({"error":{"code":-32601,"message":"method not found"},"id":11,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":12,"method":"notifications/initialized"})",
       R"({"error":{"code":-32601,"message":"method not found"},"id":12,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":13,"method":""})",
       R"({"error":{"code":-32601,"message":"method not found"},"id":13,"jsonrpc":"2.0"})"},
      // Tool results: success, then failures of the call itself.
      {R"({"jsonrpc":"2.0","id":16,"method":"tools/call","params":{"name":"list_entries"}})",
       R"({"id":16,"jsonrpc":"2.0","result":{"content":[{"text":"[]","type":"text"}]}})"},
      {R"({"jsonrpc":"2.0","id":17,"method":"tools/call","params":{"name":"nope","arguments":{}}})",
       R"({"id":17,"jsonrpc":"2.0","result":{"content":[{"text":"unknown tool \"nope\"","type":"text"}],"isError":true}})"},
      {R"({"jsonrpc":"2.0","id":18,"method":"tools/call"})",
       R"({"id":18,"jsonrpc":"2.0","result":{"content":[{"text":"unknown tool \"\"","type":"text"}],"isError":true}})"},
      {R"({"jsonrpc":"2.0","id":19,"method":"tools/call","params":[1]})",
       R"({"id":19,"jsonrpc":"2.0","result":{"content":[{"text":"unknown tool \"\"","type":"text"}],"isError":true}})"},
      {R"({"jsonrpc":"2.0","id":20,"method":"tools/call","params":{"name":"add_entry","arguments":{"name":"a"}}})",
       R"({"id":20,"jsonrpc":"2.0","result":{"content":[{"text":"name and password required","type":"text"}],"isError":true}})"},
  };
  // All cases share one vault. None of them adds an entry, as the add_entry call lacks a password
  // and is refused, so list_entries finds it empty.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(reply(tv.v(), c.line), c.want);
  }
}

// What JSON-RPC 2.0 asks of lines that are not a valid request: -32700
// when the line is not one JSON value, -32600 (with the id when it can be
// told) when it is no valid request, and one reply per batch.
TEST(HandleLine, ErrorRepliesForWhatIsNoValidRequest) {
  TempVault tv;
  // Builds the expected reply. message and id are JSON text and go in as they are, so a message
  // has to bring its own quotes and escapes.
  auto error = [](int code, std::string_view message, std::string_view id) {
    std::string out = "{\"error\":{\"code\":";
    out += std::to_string(code);
    out += ",\"message\":";
    out += message;
    out += "},\"id\":";
    out += id;
    out += ",\"jsonrpc\":\"2.0\"}";
    return out;
  };
  // Joins replies as a batch answer does. The size test leaves out the comma before the first one,
  // when out is still just the bracket.
  auto batch = [](const std::vector<std::string>& replies) {
    std::string out = "[";
    for (const std::string& r : replies) {
      if (out.size() > 1) out += ',';
      out += r;
    }
    out += ']';
    return out;
  };
  const std::string parse = error(-32700, R"("parse error")", "null");
  const std::string noVersion = R"("\"jsonrpc\" must be \"2.0\"")";
  const std::string badId = R"("\"id\" must be a string or an integer")";
  const std::string badMethod = R"("\"method\" must be a string")";
  const std::string notObject = R"("a message must be a JSON object")";
  struct Case {
    std::string line;
    std::string want;
  };
  // The order of the checks shows in the results: a wrong version is reported with a usable id, an
  // unusable id is echoed as null, and "method":null beside a "result" is a bad request rather
  // than a response. The case built with a length of 25 keeps the NUL that follows the 24 bytes of
  // the object; without the length the string would end before it. In the batch of three, the
  // notification adds nothing to the array.
  const Case cases[] = {
      {R"({"id":4,"method":"ping"})", error(-32600, noVersion, "4")},
      {R"({"jsonrpc":"1.0","id":5,"method":"ping"})",
       error(-32600, noVersion, "5")},
      {R"({"jsonrpc":2,"id":"x","method":"ping"})",
       error(-32600, noVersion, R"("x")")},
      {R"({"method":"notifications/initialized"})",
       error(-32600, noVersion, "null")},
      {R"({"jsonrpc":"2.0","id":1.50,"method":"ping"})",
       error(-32600, badId, "null")},
      {R"({"jsonrpc":"2.0","id":1E99999999999999999999,"method":"ping"})",
       error(-32600, badId, "null")},
      {R"({"jsonrpc":"2.0","id":1e400,"method":"ping"})",
       error(-32600, badId, "null")},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})",
       error(-32600, badId, "null")},
      {R"({"jsonrpc":"2.0","id":true,"method":"ping"})",
       error(-32600, badId, "null")},
      {R"({"jsonrpc":"2.0","id":{"x":1},"method":"ping"})",
       error(-32600, badId, "null")},
      {R"({ "jsonrpc":"2.0", "id" : [ 1 , "a b" ] , "method" : "ping" })",
       error(-32600, badId, "null")},
      {R"({"jsonrpc":"2.0","id":14})", error(-32600, badMethod, "14")},
      {R"({"jsonrpc":"2.0","id":15,"method":null,"result":{}})",
       error(-32600, badMethod, "15")},
      {R"({"jsonrpc":"2.0","id":1,"method":5})", error(-32600, badMethod, "1")},
      {R"({"jsonrpc":"2.0","id":1,"method":{"a":1}})",
       error(-32600, badMethod, "1")},
      {R"({"jsonrpc":"2.0","id":1,"METHOD":true})",
       error(-32600, badMethod, "1")},
      {R"({"jsonrpc":"2.0","method":["ping"]})",
       error(-32600, badMethod, "null")},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":"add_entry"})",
       error(-32600, R"("\"params\" must be an object or an array")", "1")},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":null})",
       error(-32600, R"("\"params\" must be an object or an array")", "1")},
      {"5", error(-32600, notObject, "null")},
      {"\"ping\"", error(-32600, notObject, "null")},
      {"null", error(-32600, notObject, "null")},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"} {"jsonrpc":"2.0","id":2,"method":"ping"})",
       parse},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"}x)", parse},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"},)", parse},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping")", parse},
      {R"({"jsonrpc":"2.0","id":1 "method":"ping"})", parse},
      {R"({'id':1})", parse},
      {std::string("{\"jsonrpc\":\"2.0\",\"id\":1}\0", 25), parse},
      // Batches, for clients that settled on no revision or an early one.
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","method":"x"},{"jsonrpc":"2.0","id":2,"method":"Ping"}])",
       batch({R"({"id":1,"jsonrpc":"2.0","result":{}})",
              error(-32601, R"("method not found")", "2")})},
      {"[1]", batch({error(-32600, notObject, "null")})},
      {"[]", error(-32600, R"("empty batch")", "null")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(reply(tv.v(), c.line), c.want);
  }
}

// Read-only access must list the reader tools alone, while read-write access lists the same ones
// first and the writer tools after them.
TEST(HandleLine, ToolsListPerAccess) {
  TempVault tv;
  const std::string list = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  const std::string ro = reply(tv.v(), list, Access::kReadOnly);
  const std::string rw = reply(tv.v(), list);
  const std::string prefix = R"({"id":1,"jsonrpc":"2.0","result":{"tools":[)";
  EXPECT_EQ(ro, prefix + kReaderTools + "]}}");
  EXPECT_EQ(rw, prefix + kReaderTools + "," + kWriterTools + "]}}");
}

// Pins how repeated and ill-typed members of a tool call combine. Two "arguments" objects are
// merged, so name "e" from the first and the password from the second make a full entry. A later
// null clears what came before, while a later string is passed over and leaves it in place.
TEST(HandleLine, ToolCallParamsDecodeAsFarAsTheyCan) {
  TempVault tv;
  struct Case {
    const char* params;
    const char* text;  // the start of the tool result's text, as written
  };
  // Each case uses its own entry name, so the count at the end shows how many calls were really
  // saved.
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    // Adds the brace that closes the message; each params text closes only its own object.
    const std::string line =
        std::string(
            R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)") +
        c.params + "}";
    const std::string got = reply(tv.v(), line);
    const std::string head =
        R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":")";
    // Must stop the test on a mismatch: a reply shorter than head would make the substr below
    // throw.
    ASSERT_EQ(got.substr(0, head.size()), head);
    // Only the start is compared, so the tool's text may go on after "saved".
    EXPECT_EQ(got.substr(head.size(), std::string_view(c.text).size()), c.text)
        << got;
  }
  // a, b, e and f were added; the rest were refused.
  EXPECT_EQ(tv.reopen().doc().Versions->size(), 4u);
}

// Covers the kinds of line that get silence: blank ones, notifications alone or in a batch, and
// responses. A batch holding nothing but notifications yields no reply at all, not an empty array.
TEST(HandleLine, NoReplyToBlankLinesNotificationsAndResponses) {
  TempVault tv;
  // The tool call without an id is a notification, so it must be neither answered nor carried out;
  // the reopened vault below shows the second half.
  const char* const unanswered[] = {
      "",
      "   \t",
      R"({"jsonrpc":"2.0","method":"ping"})",
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})",
      R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"add_entry","arguments":{"name":"n","password":"p"}}})",
      R"([{"jsonrpc":"2.0","method":"ping"}])",
      // A client's answers to requests of ours: none of them is ours.
      R"({"jsonrpc":"2.0","id":1,"result":{}})",
      R"({"jsonrpc":"2.0","id":"ks-1","error":{"code":-1,"message":"no"}})",
      R"({"id":null,"result":5})",
  };
  for (const char* line : unanswered) {
    SCOPED_TRACE(line);
    // Compared with nullopt, since an empty reply would still be written out as a blank line.
    EXPECT_EQ(handleLine(tv.v(), Access::kReadWrite, line), std::nullopt);
  }
  // The notification with a tool call above changed nothing.
  EXPECT_FALSE(tv.reopen().doc().Versions.has_value());
}

// Runs serve over input with replies going to a file; returns the replies.
std::string serveInput(vault::Vault& v, const std::string& input,
                       const std::string& outPath,
                       Access access = Access::kReadWrite,
                       vault::WarningSink warn = {}) {
  // Truncates, so a test may run several inputs through the same path and see only the latest
  // replies.
  const int out =
      ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_BINARY, 0600);
  EXPECT_GE(out, 0);
  // Reads of 1000 bytes cut long lines into many pieces, so lines are put together across reads
  // here too.
  FakeInput in{input, 1000};
  LineReader reader = in.reader(std::move(warn));
  ReplyWriter writer(out);
  // Returns only after the calls already read are done, so the file is complete when it is closed
  // and read back.
  serve(v, access, reader, writer);
  EXPECT_FALSE(writer.failed());
  ::close(out);
  return testing::readFile(outPath);
}

// Six lines go in and four replies come out: the blank line and the notification leave no trace.
// The input also mixes line ends, with a CR LF after the first ping and nothing after the last.
TEST(Serve, AnswersEachRequestLineInOrder) {
  TempVault tv;
  const std::string input =
      "\n"
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\r\n"
      "[{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"}]\n"
      "{\"jsonrpc\":\"2.0\",\"method\":\"ping\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"Ping\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":4,\"method\":\"ping\"}";
  EXPECT_EQ(serveInput(tv.v(), input, tv.dir() + "/out"),
            "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n"
            "[{\"id\":2,\"jsonrpc\":\"2.0\",\"result\":{}}]\n"
            "{\"error\":{\"code\":-32601,\"message\":\"method not found\"},"
            "\"id\":3,\"jsonrpc\":\"2.0\"}\n"
            "{\"id\":4,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
}

// Takes the reader's limit through the whole loop: the white space after the JSON counts towards
// the length of the line but does not disturb the parse.
TEST(Serve, LongLineBoundary) {
  TempVault tv;
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  const std::string answer = "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n";
  // Padded with white space to exactly the longest line.
  const std::string longest = ping + std::string(kMaxLine - ping.size(), ' ');
  ASSERT_EQ(longest.size(), 1048575u);
  EXPECT_EQ(serveInput(tv.v(), longest + "\n" + ping + "\n", tv.dir() + "/out"),
            answer + answer);
  // The same line without its LF is ended by the end of the input and must still be answered.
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
  // Without this, writing to the pipe would raise SIGPIPE on POSIX systems and end the test
  // process before any error could be returned.
  vault::IgnoreBrokenPipe();
  int p[2];
  if (vault::Error err = vault::MakePipe(p)) {
    ADD_FAILURE() << err.message();
    return -1;
  }
  ::close(p[0]);
  // The caller owns this descriptor and has to close it.
  return p[1];
}

// The failure has to stick: after one failed write the writer must not touch the descriptor again,
// even if it would now accept data.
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
  // Puts the file behind the same descriptor number the writer holds, so a second write would
  // succeed and leave "{}" and an LF in the file.
  ASSERT_GE(::dup2(file, fd), 0);
  ::close(file);
  writer.write("{}");
  ::close(fd);
  // Empty, since the writer returned before writing.
  EXPECT_EQ(testing::readFile(path), "");
}

// A client that stops listening does not undo what it asked for: the ping's reply fails first, and
// the add_entry after it must still reach the vault.
TEST(Serve, CarriesOutRequestsAfterOutputIsClosed) {
  TempVault tv;
  const int fd = brokenPipe();
  ASSERT_GE(fd, 0);
  // The ping comes first so that the output has a reply to fail on before the tool call's own.
  FakeInput in{
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/call\","
      "\"params\":{\"name\":\"add_entry\","
      "\"arguments\":{\"name\":\"late\",\"password\":\"p\"}}}\n"};
  LineReader reader = in.reader();
  ReplyWriter writer(fd);
  serve(tv.v(), Access::kReadWrite, reader, writer);
  ::close(fd);
  EXPECT_TRUE(writer.failed());
  // The loop read to the end of the input instead of stopping at the failed reply.
  EXPECT_EQ(in.pos, in.data.size());
  // Looked up in a reopened vault, so the entry must have been saved and not just held in memory.
  vault::Result<vault::Entry> e = tv.reopen().find("late", false);
  EXPECT_TRUE(e.ok()) << e.error().message();
}

}  // namespace
}  // namespace ksmcp
